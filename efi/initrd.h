// The initial RAM disk, offered by a boot loader through LoadFile2 on a
// vendor media device path of its own.
#pragma once

#include "efi/uefi/device_path.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/status.h"

namespace efi {

// The device path a boot loader installs LoadFile2 on to offer the initrd:
// one vendor media node with QUELM_EFI_INITRD_MEDIA_GUID, then the end node.
struct InitrdDevicePath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(InitrdDevicePath) == 24);
static_assert(offsetof(InitrdDevicePath, end) == 20);

// One object, so that what LocateDevicePath answers points into it; not
// inline, as -fpie code reaches a weak symbol through a GOT.
extern const InitrdDevicePath initrd_device_path;

// Loads the initrd into EfiLoaderData pages that end at or below
// hard_limit.  On success *load_addr and *load_size describe it, both 0
// when none is offered (no handle on the path, no LoadFile2 on it, or no
// memory below the limit: EFI_NOT_FOUND from any of these), and
// *pages_size is the size the pages were allocated for (the size query's
// figure; 0 when none is offered).  The pages are released with
// free_pages_by_size(*pages_size, *load_addr), whatever the transfer
// reported in *load_size.  Outcomes: EFI_SUCCESS; EFI_INVALID_PARAMETER
// for a null result pointer; EFI_LOAD_ERROR when the size query does not
// answer EFI_BUFFER_TOO_SMALL, answers more than 0xfffff000 bytes, or the
// transfer fails or reports more bytes than it was given room for (its
// pages are freed); else the failing status of LocateDevicePath,
// HandleProtocol or the page allocation.  The results are written only on
// success.
[[nodiscard]] EFI_STATUS load_initrd_via_device_path(UINTN* load_addr, UINTN* load_size,
                                                     UINTN hard_limit, UINTN* pages_size);

}  // namespace efi
