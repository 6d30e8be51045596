// Graphics output: choice of the Graphics Output instance, the graphics
// request of "video=efifb:...", and the frame-buffer description.
#pragma once

#include "efi/framebuffer_info.h"
#include "efi/uefi/base_types.h"
#include "efi/uefi/guid.h"
#include "efi/uefi/status.h"

namespace efi {

// The listing waits this long for a key, and stalls this long when the
// key cannot be read.
inline constexpr uint32_t GRAPHICS_LIST_WAIT_MICROSECONDS = 10'000'000;

// Chooses an instance of the protocol (the caller's Graphics Output GUID)
// among the handles that LocateHandle finds, in a buffer of
// handle_buffer_size bytes (what the caller's size query answered):
// the first whose current mode is usable and whose handle carries the
// console-out device, else the first usable one.  Applies video_request,
// then describes the instance's mode in info.
//
// Outcomes: EFI_SUCCESS with info filled, whatever became of the request
// (its failures are reported as errors on the console); the status of a
// failing AllocatePool or LocateHandle; EFI_NOT_FOUND when no instance has
// a usable current mode; EFI_UNSUPPORTED when the final mode does not fit
// the record.  On failure info is unchanged; the caller drops it.
[[nodiscard]] EFI_STATUS setup_graphics_output(FramebufferInfo* info, const EFI_GUID* protocol,
                                               UINTN handle_buffer_size);

}  // namespace efi
