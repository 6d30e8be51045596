// Files named in the load options (for "dtb="), read from the volume the
// image was loaded from into one page block.
#pragma once

#include <stdint.h>

#include "efi/uefi/loaded_image.h"
#include "efi/uefi/status.h"

namespace efi {

// Finds every occurrence of prefix (prefix_length bytes, compared byte by
// byte, anywhere in the LoadOptionsSize / 2 units of the image's load
// options, with at least one unit after it) and reads the file named after
// it ('/' and '\' first skipped; up to a NUL, space or line feed, at most
// 255 units, '/' read as '\') from the root of the image's device.  The
// files lie back to back in one block of EfiLoaderData pages, below
// soft_limit first when that is below hard_limit, else below hard_limit.
// On success *address is the block (0 when nothing was read) and *size the
// total bytes; on failure neither is written and everything taken is given
// back.  Outcomes: EFI_SUCCESS, also when no name is found;
// EFI_INVALID_PARAMETER for a null output; EFI_BAD_BUFFER_SIZE for a file
// of 4 GiB or more, or a total past 0xfffff000 bytes; EFI_DEVICE_ERROR for
// a Read that reports no progress or more than was asked; else the status
// of the first firmware call or page allocation that failed.
[[nodiscard]] EFI_STATUS load_files_from_option(const EFI_LOADED_IMAGE_PROTOCOL* image,
                                                const CHAR16* prefix, uint32_t prefix_length,
                                                uint32_t soft_limit, uint32_t hard_limit,
                                                uint32_t* address, uint32_t* size);

}  // namespace efi
