// Console output and levelled messages on the firmware console.
//
// A message format may start with a level prefix: the byte 0x01 and a
// level character, '0' to '7' or 'c'.  A levelled message is shown only
// when its level is below message_threshold, after "EFI stub: "; 'c' and
// texts without a prefix are shown without it.
#pragma once

#include <stdint.h>

#include "efi/uefi/simple_text_input.h"
#include "efi/uefi/status.h"

// Level prefixes, to be joined with the message text:
//   stub_print(LEVEL_ERROR "ERROR: Failed to ...\n");
// clang-format off
#define LEVEL_ERROR "\x01" "3"
#define LEVEL_WARNING "\x01" "4"
#define LEVEL_INFO "\x01" "6"
#define LEVEL_DEBUG "\x01" "7"
#define LEVEL_CONTINUE "\x01" "c"
// clang-format on

namespace efi {

// Formats the message into 256 bytes and writes it.  Answers 0 when it is
// suppressed, -1 when the formatted text was longer than 255 bytes (its
// first 255 bytes and "[Message truncated]\n" are written), else the
// formatted length ("EFI stub: " and the level prefix not counted).
int32_t stub_print(const char* format, ...);

// Writes UTF-8 text, a carriage return before every line feed; bytes that
// do not form valid UTF-8 are shown one by one as Latin-1.  Best effort:
// a failing console is not noticed.
void console_write(const char* text);

// Hands a NUL-terminated UTF-16 text to the console: OutputString's status,
// or EFI_UNSUPPORTED when the system table has no console output.
[[nodiscard]] EFI_STATUS console_write_utf16(const CHAR16* text);

// Waits for a key stroke or for timeout microseconds.  Outcomes:
// EFI_SUCCESS with *key filled; EFI_TIMEOUT; EFI_UNSUPPORTED without
// console input; else the status of the failing service call.
[[nodiscard]] EFI_STATUS wait_for_key_with_timeout(uint32_t timeout, EFI_INPUT_KEY* key);

}  // namespace efi
