// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: the console the stub writes to.
#pragma once

#include "efi/uefi/base_types.h"

namespace efi {

// The firmware owns and updates this record; the stub reaches it through the Mode pointer of the
// protocol below.
struct SIMPLE_TEXT_OUTPUT_MODE {
  int32_t MaxMode;
  int32_t Mode;
  int32_t Attribute;
  int32_t CursorColumn;
  int32_t CursorRow;
  BOOLEAN CursorVisible;
};
// The five 4-byte fields end at offset 20, and the flag with its tail padding fills the last word.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

// The firmware fills this table, so the order of the members is binary interface: a member added
// or moved would send calls to the wrong function.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS (*QueryMode)
  (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number, UINTN* columns, UINTN* rows);
  EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number);
  EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column, UINTN row);
  EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
// Nine function pointers and the Mode pointer, 4 bytes each on this 32-bit target, make 40 bytes
// with Mode at 9 * 4 = 36.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);

}  // namespace efi
