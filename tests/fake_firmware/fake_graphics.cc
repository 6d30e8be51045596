/*
 * Models a graphics output protocol over a list of modes that the test supplies. The constructor
 * fills the protocol structure and selects a starting mode, and install() puts it on a new handle,
 * from where calls arrive through the function pointers. Mode queries and changes pass through
 * enter() first, so logging, injected failures and hooks come before the model. Each successful
 * query hands out a new pool block, and live_info_blocks() tells how many are still unfreed.
 * Everything but construction and the mode helpers needs a live FakeFirmware.
 */
#include "tests/fake_firmware/fake_graphics.h"

#include <algorithm>
#include <cstring>

namespace fake {
namespace {

EFI_STATUS gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number, UINTN* size,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  if (auto status = firmware().enter(Service::Gop_QueryMode, self, number, size, info)) {
    return *status;
  }
  FakeGraphicsOutput& gop = protocol_owner<FakeGraphicsOutput>(self);
  if (size == nullptr || info == nullptr || number >= gop.modes.size()) {
    return EFI_INVALID_PARAMETER;
  }
  const auto& failing = gop.failing_queries;
  // Lets a test make a mode fail its query although its number is in range.
  if (std::find(failing.begin(), failing.end(), number) != failing.end()) return EFI_DEVICE_ERROR;
  // The block must come from the firmware's pool, since the caller is the one to release it with
  // FreePool.
  auto* block = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
      firmware().firmware_pool(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), EfiBootServicesData));
  std::memcpy(block, &gop.modes[number], sizeof *block);
  gop.info_blocks.push_back(block);
  *size = sizeof *block;
  *info = block;
  return EFI_SUCCESS;
}

EFI_STATUS gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number) {
  if (auto status = firmware().enter(Service::Gop_SetMode, self, number)) return *status;
  FakeGraphicsOutput& gop = protocol_owner<FakeGraphicsOutput>(self);
  // A forced status wins over the range check and leaves the current mode as it was.
  if (gop.set_mode_status != EFI_SUCCESS) return gop.set_mode_status;
  if (number >= gop.modes.size()) return EFI_UNSUPPORTED;
  gop.select(number);
  return EFI_SUCCESS;
}

EFI_STATUS gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                   EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                   UINTN) {
  // Bypasses enter(), so the log gets the service without its arguments.
  firmware().unexpected(Service::Gop_Blt);
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height, uint32_t format) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(format);
  // No padding at the end of a line; a test that wants a longer stride changes the returned value.
  info.PixelsPerScanLine = width;
  return info;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_bitmask_mode(uint32_t width, uint32_t height,
                                                      EFI_PIXEL_BITMASK masks) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = gop_mode(width, height, PixelBitMask);
  info.PixelInformation = masks;
  return info;
}

FakeGraphicsOutput::FakeGraphicsOutput(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> list,
                                       uint32_t current)
    : protocol{}, mode{}, current_info{}, modes(std::move(list)) {
  protocol.QueryMode = &gop_query_mode;
  protocol.SetMode = &gop_set_mode;
  protocol.Blt = &gop_blt;
  // Mode, like mode.Info in select(), points into this object, so the object must stay at its
  // address while in use.
  protocol.Mode = &mode;
  mode.MaxMode = uint32_t(modes.size());
  mode.FrameBufferBase = 0x80000000u;
  select(current);
}

EFI_HANDLE FakeGraphicsOutput::install(bool console_out) {
  // protocol_owner() casts the protocol pointer straight to the owner, which holds only at offset
  // zero.
  static_assert(offsetof(FakeGraphicsOutput, protocol) == 0);
  handle = firmware().add_handle();
  firmware().install(handle, guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, &protocol);
  // A bare marker: the GUID's presence on the handle is the information, so the interface is null.
  if (console_out) firmware().install(handle, guid::EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  return handle;
}

// A number past the list is still stored in mode.Mode, but current_info keeps its previous
// contents.
void FakeGraphicsOutput::select(uint32_t number) {
  mode.Mode = number;
  if (number < modes.size()) current_info = modes[number];
  mode.Info = &current_info;
  mode.SizeOfInfo = sizeof current_info;
}

// Zero means that every block handed out was freed. If a second query reuses a freed address,
// info_blocks holds it twice, yet the single live pool counts once.
size_t FakeGraphicsOutput::live_info_blocks() const {
  // Walks the live pools, not the blocks: a freed block's address may
  // have been handed out again.
  const auto& pools = firmware().pools();
  return size_t(std::count_if(pools.begin(), pools.end(), [this](const FakeFirmware::Pool& p) {
    return std::find(info_blocks.begin(), info_blocks.end(), p.pointer) != info_blocks.end();
  }));
}

}  // namespace fake
