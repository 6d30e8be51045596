// EFI_SYSTEM_TABLE, as the firmware hands it to the image's entry point.
#pragma once

#include "efi/uefi/boot_services.h"
#include "efi/uefi/configuration_table.h"
#include "efi/uefi/runtime_services.h"
#include "efi/uefi/simple_text_input.h"
#include "efi/uefi/simple_text_output.h"
#include "efi/uefi/table_header.h"

namespace efi {

// Little-endian storage puts the low byte 0x49, 'I', first in memory. uefi_boot_entry compares the
// value before it calls through the table.
inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// Reads and calls rely on the firmware's own layout, so the members must keep their order and
// width.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  const CHAR16* FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Valid only until ExitBootServices succeeds; after that the pointer must not be used.
  EFI_BOOT_SERVICES* BootServices;
  // Counts the entries of the ConfigurationTable array. Installing a table can change both
  // members, so they are to be read afresh together.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
// The 24-byte header and twelve 4-byte members make 24 + 48 = 72, a multiple of the header's
// 8-byte alignment, so no tail padding follows.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 28);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 52);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

}  // namespace efi
