// Graphics Output protocol of the fake firmware, for the graphics tests:
// an instance with a chosen list of modes and a current mode.  Each
// instance is installed on a handle of its own with install() while a
// FakeFirmware is alive.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/uefi/graphics_output.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

// A mode of format, width x height, PixelsPerScanLine = width, masks zero.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height, uint32_t format);
// A PixelBitMask mode with the four masks.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_bitmask_mode(uint32_t width, uint32_t height,
                                                      EFI_PIXEL_BITMASK masks);

// QueryMode hands out a copy of modes[n] in firmware pool memory that the
// caller frees with FreePool; a number not below modes.size(), or one in
// failing_queries, answers EFI_INVALID_PARAMETER or EFI_DEVICE_ERROR.
// SetMode answers set_mode_status and switches Mode (Mode, Info, SizeOfInfo)
// only when that is EFI_SUCCESS and the number is below modes.size().  Mode
// starts with MaxMode = modes.size() and FrameBufferBase = 0x80000000; a
// test may change mode afterwards.  Blt fails the test.  Other answers
// come through fail() and hook() on Service::Gop_*.
struct FakeGraphicsOutput {
  FakeGraphicsOutput(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, uint32_t current);
  // Installs the protocol on a new handle, which also carries the
  // console-out device when console_out is set.
  EFI_HANDLE install(bool console_out = false);
  // Makes number the current mode, as a successful SetMode does.
  void select(uint32_t number);
  // Live pool blocks that QueryMode handed out (none once the stub freed them).
  size_t live_info_blocks() const;

  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  EFI_HANDLE handle = nullptr;  // set by install()
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info;
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
  std::vector<uint32_t> failing_queries;
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  std::vector<void*> info_blocks;  // every block QueryMode handed out
};

}  // namespace fake
