// The stub's own options, read from the 8-bit command line, and the small
// text toolkit that reads them.
//
// Words are separated by white space outside double quotes; a word splits
// at its first '=' (not its first byte) into name and value.  Recognised:
//   --                 ends option parsing
//   quiet              message_threshold = 4
//   noinitrd           opt_noinitrd = 1
//   efi=LIST           novamap, disable_early_pci_dma,
//                      no_disable_early_pci_dma, debug (threshold 10)
//   video=efifb:LIST   the graphics request, see parse_video_option
// Everything else is ignored.  Options act in the order they stand.
#pragma once

#include <stdint.h>

#include "efi/uefi/status.h"

namespace efi {

// Character classes of char_class_table (Latin-1).
inline constexpr uint8_t CHAR_WHITE_SPACE = 1u << 0;  // 0x09-0x0d, 0x20, 0xa0
inline constexpr uint8_t CHAR_DIGIT = 1u << 1;        // '0'-'9'
inline constexpr uint8_t CHAR_HEX_LETTER = 1u << 2;   // 'A'-'F', 'a'-'f'

// Class bits of each byte value.
struct CharClassTable {
  uint8_t entries[256];
};
extern const CharClassTable char_class_table;

inline bool is_white_space(uint8_t byte) {
  return (char_class_table.entries[byte] & CHAR_WHITE_SPACE) != 0;
}

// Parses the stub's options out of a NUL-terminated command line (only its
// first 1023 bytes are looked at) into the option variables; the text
// itself is not modified.  Outcomes: EFI_SUCCESS (also for nullptr); the
// status of the failed pool allocation for its working copy, with no
// option applied.
[[nodiscard]] EFI_STATUS parse_stub_options(const char* command_line);

// Splits the next word of a writable NUL-terminated text in place.  Writes
// the word's name and its value (nullptr when the word holds no '=' after
// its first byte; "" when it ends in '=').  A double quote at the start of
// the word or of the value is dropped, and so is one at the word's end
// then.  Answers the start of the following word, or the terminating NUL.
char* split_next_option(char* text, char** name, char** value);

// Whether the comma-separated list holds an item that is exactly token.
[[nodiscard]] bool list_has_option(const char* list, const char* token);

// The first byte of text that is not white space (the NUL is not).
[[nodiscard]] const char* skip_white_space(const char* text);
[[nodiscard]] inline char* skip_white_space(char* text) {
  return const_cast<char*>(skip_white_space(static_cast<const char*>(text)));
}

// Whether text begins with the whole of prefix.
[[nodiscard]] bool starts_with(const char* text, const char* prefix);

// Reads an unsigned number: no white space, no sign, 64 bits wrapping.
// base 2 to 16, or 0: "0x"/"0X" before a hex digit gives 16, another
// leading '0' gives 8, else 10.  No digit gives 0 with nothing consumed.
// When end is given it receives the first byte not consumed.
[[nodiscard]] uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base);

// Applies the comma list after "video=efifb:" to video_request, item by
// item: "mode=N" (N in any base), "WxH" with an optional "-rgb", "-bgr"
// or "-DEPTH", "auto", "list".  Malformed items are skipped.
void parse_video_option(const char* list);

}  // namespace efi
