/*
 * Turns the 8-bit command line into settings held in shared option variables. parse_stub_options
 * copies the text into a pool buffer, cuts words off it one at a time with split_next_option and
 * acts on the names it knows. Comma lists go on to apply_efi_list or parse_video_option, whose
 * matchers rest on the number reader and a character class table built at compile time. Names and
 * values point into the copy, so they are good only until it is freed; what outlasts the parse is
 * numbers and flags.
 */
#include "efi/options.h"

#include <string.h>

#include "efi/options_state.h"
#include "efi/system_table.h"

namespace efi {
namespace {

// Gives each byte at most one class. NUL has none, so loops that run while a class matches stop at
// the terminator without testing for it.
constexpr uint8_t char_class(uint32_t byte) {
  if ((byte >= 0x09 && byte <= 0x0d) || byte == 0x20 || byte == 0xa0) return CHAR_WHITE_SPACE;
  if (byte >= '0' && byte <= '9') return CHAR_DIGIT;
  if ((byte >= 'A' && byte <= 'F') || (byte >= 'a' && byte <= 'f')) return CHAR_HEX_LETTER;
  return 0;
}

constexpr CharClassTable make_char_class_table() {
  CharClassTable table{};
  for (uint32_t byte = 0; byte < 256; ++byte) table.entries[byte] = char_class(byte);
  return table;
}

}  // namespace

// Defined here, not inline in the header: a shared inline variable would be
// reached through the GOT.
constexpr CharClassTable char_class_table = make_char_class_table();

namespace {

// Text beyond this many bytes of the command line is not looked at.
constexpr uint32_t max_parsed_length = 1023;

constexpr bool is_digit(char c) {
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  return (char_class_table.entries[uint8_t(c)] & CHAR_DIGIT) != 0;
}

constexpr bool is_digit_or_hex_letter(char c) {
  return (char_class_table.entries[uint8_t(c)] & (CHAR_DIGIT | CHAR_HEX_LETTER)) != 0;
}

// The value of a digit or hex letter: 0-9, then 10-15 for 'A'-'F'/'a'-'f'.
constexpr uint32_t digit_value(char c) {
  // Only meaningful for bytes that pass is_digit_or_hex_letter. Setting bit 0x20 folds case: 'F'
  // (0x46) becomes 'f' (0x66), giving 5 + 10 = 15.
  if (is_digit(c)) return uint32_t(c - '0');
  return uint32_t((c | 0x20) - 'a' + 10);
}

constexpr bool ends_item(char c) { return c == ',' || c == 0; }

// "mode=N", N in any base.  Answers the item's end, or nullptr.
const char* match_mode(const char* item, uint32_t* mode) {
  if (!starts_with(item, "mode=")) return nullptr;
  const char* end;
  *mode = uint32_t(parse_unsigned_number(item + 5, &end, 0));
  // *mode is already written even when the item is refused, so callers may use it only after a
  // non-null answer.
  return ends_item(*end) ? end : nullptr;
}

// "WxH", optionally "-rgb", "-bgr" or "-DEPTH".  Answers the item's end,
// or nullptr.
const char* match_resolution(const char* item, VideoRequest* request) {
  if (!is_digit(*item)) return nullptr;
  const char* p;
  const uint64_t width = parse_unsigned_number(item, &p, 10);
  // Testing 'x' first keeps p[1] within the text, at worst on its NUL. "1024x768-32" gives width
  // 1024, height 768 and depth 32.
  if (*p != 'x' || !is_digit(p[1])) return nullptr;
  const uint64_t height = parse_unsigned_number(p + 1, &p, 10);
  // Format -1 and depth 0 stand for a suffix that was not given.
  int32_t format = -1;
  uint8_t depth = 0;
  if (*p == '-') {
    ++p;
    if (starts_with(p, "rgb")) {
      format = 0;
      p += 3;
    } else if (starts_with(p, "bgr")) {
      format = 1;
      p += 3;
    } else if (is_digit(*p)) {
      depth = uint8_t(parse_unsigned_number(p, &p, 10));
    } else {
      return nullptr;
    }
  }
  // Nothing is stored before the whole item has matched, so a bad tail such as "800x600-foo"
  // leaves *request untouched.
  if (!ends_item(*p)) return nullptr;
  *request = {VIDEO_RESOLUTION, uint32_t(width), uint32_t(height), format, depth};
  return p;
}

// A word with no value: name followed by ',' or the end.
const char* match_word(const char* item, const char* word) {
  const uint32_t length = uint32_t(strlen(word));
  return starts_with(item, word) && ends_item(item[length]) ? item + length : nullptr;
}

void apply_efi_list(const char* list) {
  // Assigned either way, so a later efi= list without novamap clears it; the other settings change
  // only when their token is present. With both DMA tokens in one list, the "no_" form wins
  // whatever their order.
  opt_novamap = list_has_option(list, "novamap") ? 1 : 0;
  if (list_has_option(list, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
  if (list_has_option(list, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
  if (list_has_option(list, "debug")) message_threshold = 10;
}

}  // namespace

const char* skip_white_space(const char* text) {
  while (is_white_space(uint8_t(*text))) ++text;
  return text;
}

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool list_has_option(const char* list, const char* token) {
  const uint32_t length = uint32_t(strlen(token));
  const char* item = list;
  while (*item != 0) {
    // Comparing only at item starts keeps "disable_early_pci_dma" from matching inside
    // "no_disable_early_pci_dma". item[length] is read only after a match, so it lies within the
    // text.
    if (strncmp(item, token, length) == 0 && ends_item(item[length])) return true;
    const char* comma = strchr(item, ',');
    if (comma == nullptr) return false;
    item = comma + 1;
  }
  return false;
}

uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base) {
  const char* p = text;
  if (base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_digit_or_hex_letter(p[2])) {
      base = 16;
      p += 2;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  }
  uint64_t value = 0;
  // The class test must come first, as digit_value needs a digit or hex letter. With base 0,
  // "0x1F" gives 1 * 16 + 15 = 31, while "08" is read as octal and stops at the '8' with value 0.
  for (; is_digit_or_hex_letter(*p) && digit_value(*p) < base; ++p) {
    value = value * base + digit_value(*p);
  }
  if (end != nullptr) *end = p;
  return value;
}

char* split_next_option(char* text, char** name, char** value) {
  const bool began_quoted = *text == '"';
  if (began_quoted) ++text;
  bool quoted = began_quoted;
  char* split = nullptr;
  char* end = text;
  for (; *end != 0; ++end) {
    if (!quoted && is_white_space(uint8_t(*end))) break;
    if (*end == '"') {
      quoted = !quoted;
    } else if (*end == '=' && split == nullptr && end != text) {
      split = end;
    }
  }

  *name = text;
  *value = nullptr;
  if (split != nullptr) {
    *split = 0;
    char* v = split + 1;
    if (*v == '"') {
      ++v;
      if (end[-1] == '"') end[-1] = 0;
    }
    *value = v;
  }
  // Handles a quote around the whole word: "a=b c" in quotes yields name a and value b c, the
  // space kept because the scan was inside quotes.
  if (began_quoted && end > text && end[-1] == '"') end[-1] = 0;
  // The last word ends at the text's own NUL, which must not be stepped over; answering it ends
  // the caller's loop.
  if (*end == 0) return end;
  *end = 0;
  return skip_white_space(end + 1);
}

void parse_video_option(const char* list) {
  const char* item = list;
  while (*item != 0) {
    VideoRequest resolution;
    uint32_t mode;
    const char* end;
    // Each matcher answers the item's end, a ',' or the NUL, and the last valid item decides the
    // kind. An item none accepts only moves end to the next comma, so "bad,auto" still selects
    // auto.
    if ((end = match_mode(item, &mode)) != nullptr) {
      video_request.kind = VIDEO_MODE_NUMBER;
      video_request.mode_or_width = mode;
    } else if ((end = match_resolution(item, &resolution)) != nullptr) {
      video_request = resolution;
    } else if ((end = match_word(item, "auto")) != nullptr) {
      video_request.kind = VIDEO_AUTO;
    } else if ((end = match_word(item, "list")) != nullptr) {
      video_request.kind = VIDEO_LIST;
    } else if ((end = strchr(item, ',')) == nullptr) {
      return;
    }
    if (*end == 0) return;
    item = end + 1;
  }
}

EFI_STATUS parse_stub_options(const char* command_line) {
  if (command_line == nullptr) return EFI_SUCCESS;
  // A word that crosses the limit is cut there and parsed as the shorter word.
  const uint32_t length = uint32_t(strnlen(command_line, max_parsed_length));
  void* pool = nullptr;
  const EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &pool);
  if (status != EFI_SUCCESS) return status;
  if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
  char* const copy = static_cast<char*>(pool);
  memcpy(copy, command_line, length);
  copy[length] = 0;

  char* word = skip_white_space(copy);
  while (*word != 0) {
    char* name;
    char* value;
    word = split_next_option(word, &name, &value);
    // "--=x" has a value and so does not end parsing. Leaving by break still reaches the FreePool
    // below.
    if (strcmp(name, "--") == 0 && value == nullptr) break;
    if (strcmp(name, "quiet") == 0) {
      message_threshold = 4;
    } else if (strcmp(name, "noinitrd") == 0) {
      opt_noinitrd = 1;
    } else if (strcmp(name, "efi") == 0 && value != nullptr) {
      apply_efi_list(value);
    } else if (strcmp(name, "video") == 0 && value != nullptr && starts_with(value, "efifb:")) {
      parse_video_option(value + 6);
    }
  }
  (void)system_table->BootServices->FreePool(copy);
  return EFI_SUCCESS;
}

}  // namespace efi
