// The kernel's command line, built from the running image's UTF-16 load
// options as 8-bit UTF-8 text.
#pragma once

#include <stdint.h>

#include "efi/uefi/loaded_image.h"

namespace efi {

// Converts image's load options, read only within LoadOptionsSize, into
// a pool buffer (EfiLoaderData) that passes to the caller.  A 0 or
// line-feed unit ends the options.  Text that would reach 1024 bytes is
// cut at the last white space outside double quotes (to nothing without
// one), with an error message.
// Outcomes: the buffer, with *size = length + 1 (at least 1); nullptr when
// the pool allocation fails, *size not written.  A lone high surrogate
// just before the end is counted but not written: the text then ends 3
// bytes early, and the bytes after it are NUL.
[[nodiscard]] char* build_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);

}  // namespace efi
