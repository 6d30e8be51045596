#include "efi/command_line.h"

#include <string.h>

#include "efi/console.h"
#include "efi/format.h"
#include "efi/options.h"
#include "efi/system_table.h"

namespace efi {
namespace {

// Room for the command line, its terminating NUL included.
constexpr uint32_t command_line_limit = 1024;

// Bytes of UTF-8 that the "%ls" conversion makes of the options, at most
// units UTF-16 units, cut to fit command_line_limit.
uint32_t command_line_length(const CHAR16* options, uint32_t units) {
  uint32_t count = 0;
  uint32_t cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < units; ++i) {
    const uint32_t unit = options[i];
    if (unit == 0 || unit == '\n') break;
    if (unit <= 0x7f) {
      if (unit == '"') {
        quoted = !quoted;
      } else if (!quoted && is_white_space(uint8_t(unit))) {
        cut = count;
      }
      count += 1;
    } else if (unit <= 0x7ff) {
      count += 2;
    } else if (is_high_surrogate(unit)) {
      // A high surrogate as the last unit is left out; one without its
      // low half becomes U+FFFD.
      if (i + 1 == units) break;
      if (is_low_surrogate(options[i + 1])) {
        count += 4;
        ++i;
      } else {
        count += 3;
      }
    } else {
      count += 3;
    }
    if (count >= command_line_limit) {
      stub_print(LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", int32_t(cut));
      return cut;
    }
  }
  return count;
}

}  // namespace

char* build_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  const CHAR16* options = image->LoadOptions;
  const uint32_t units = options != nullptr ? image->LoadOptionsSize / 2 : 0;
  const uint32_t length = command_line_length(options, units);

  void* pool = nullptr;
  if (system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &pool) != EFI_SUCCESS) {
    return nullptr;
  }
  if (pool == nullptr) return nullptr;
  char* const text = static_cast<char*>(pool);
  // The conversion may stop short of length; keep what follows it defined.
  memset(text, 0, length + 1);
  stub_snprintf(text, length + 1, "%.*ls", int32_t(length), options);
  *size = length + 1;
  return text;
}

}  // namespace efi
