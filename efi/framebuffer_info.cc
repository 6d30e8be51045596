/*
 * Publishes a frame-buffer record to the kernel through a UEFI configuration table and fills it
 * from a graphics mode. The record is created zeroed and installed, then described, and dropped if
 * no description can be given. Describing builds on a copy of the record's present contents, so
 * the record must have been cleared before, and a refused mode leaves it as it was.
 */
#include "efi/framebuffer_info.h"

#include <string.h>

#include "efi/system_table.h"
#include "efi/uefi/guids.h"

namespace efi {
namespace {

constexpr uint32_t field_limit = 0xffff;

// Green and the reserved byte sit at bits 8 and 24 in both layouts; only red and blue trade
// places.
void set_eight_bit_channels(FramebufferInfo* info, uint8_t red_position, uint8_t blue_position) {
  info->red_size = 8;
  info->red_position = red_position;
  info->green_size = 8;
  info->green_position = 8;
  info->blue_size = 8;
  info->blue_position = blue_position;
  info->reserved_size = 8;
  info->reserved_position = 24;
}

}  // namespace

FramebufferInfo* create_framebuffer_info_table() {
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  FramebufferInfo* info = nullptr;
  if (bs->AllocatePool(EfiRuntimeServicesData, sizeof(FramebufferInfo),
                       reinterpret_cast<void**>(&info)) != EFI_SUCCESS) {
    return nullptr;
  }
  // AllocatePool does not clear memory, and describe_graphics_mode never writes the zero_ fields,
  // so they get their zeros here.
  memset(info, 0, sizeof(FramebufferInfo));
  if (bs->InstallConfigurationTable(&guid::FRAMEBUFFER_INFO_TABLE_GUID, info) != EFI_SUCCESS) {
    (void)bs->FreePool(info);
    return nullptr;
  }
  return info;
}

void drop_framebuffer_info_table(FramebufferInfo* info) {
  if (info == nullptr) return;
  // The table entry goes before the memory: installing a null pointer removes it, so it never
  // points at a freed record.
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  // A table that is already gone is no reason to keep the record.
  (void)bs->InstallConfigurationTable(&guid::FRAMEBUFFER_INFO_TABLE_GUID, nullptr);
  (void)bs->FreePool(info);
}

const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode_information(
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  if (mode == nullptr || mode->Info == nullptr) return nullptr;
  if (mode->SizeOfInfo < sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) return nullptr;
  return mode->Info;
}

EFI_STATUS describe_graphics_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode,
                                  FramebufferInfo* info) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* block = mode_information(mode);
  if (block == nullptr || !is_usable_pixel_format(block->PixelFormat)) return EFI_UNSUPPORTED;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& mi = *block;

  // Work out the colour layout first, in a copy: the record changes only
  // once the mode is known to fit it.
  FramebufferInfo out = *info;
  // In 64 bits the limit check sees the true product: 0x40000000 pixels times 4 would wrap to 0 in
  // 32 bits and pass.
  uint64_t line_length = 0;
  if (mi.PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK& m = mi.PixelInformation;
    mask_position_and_width(m.RedMask, &out.red_position, &out.red_size);
    mask_position_and_width(m.GreenMask, &out.green_position, &out.green_size);
    mask_position_and_width(m.BlueMask, &out.blue_position, &out.blue_size);
    mask_position_and_width(m.ReservedMask, &out.reserved_position, &out.reserved_size);
    out.depth = uint16_t(out.red_size + out.green_size + out.blue_size + out.reserved_size);
    // Multiplying before dividing keeps depths that are not whole bytes: 1000 pixels at depth 15
    // give 1875 bytes.
    line_length = uint64_t(mi.PixelsPerScanLine) * out.depth / 8;
  } else {
    // RGB, and BGR (the only other usable format).
    if (mi.PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
      set_eight_bit_channels(&out, 0, 16);
    } else {
      set_eight_bit_channels(&out, 16, 0);
    }
    out.depth = 32;
    line_length = uint64_t(mi.PixelsPerScanLine) * 4;
  }

  // Truncated to 16 bits these would describe another frame buffer, or
  // one of size 0.
  if (mi.HorizontalResolution > field_limit || mi.VerticalResolution > field_limit ||
      line_length > field_limit) {
    // At 4 bytes per pixel, 16383 pixels per scan line (65532 bytes) still fit; 16384 are refused.
    return EFI_UNSUPPORTED;
  }

  out.display_type = FB_DISPLAY_TYPE;
  out.width = uint16_t(mi.HorizontalResolution);
  out.height = uint16_t(mi.VerticalResolution);
  out.line_length = uint16_t(line_length);
  // The cast avoids signed int arithmetic; even 65535 * 65535 fits in 32 unsigned bits.
  out.buffer_size = uint32_t(out.line_length) * out.height;
  out.base_low = uint32_t(mode->FrameBufferBase);
  out.base_high = uint32_t(mode->FrameBufferBase >> 32);
  out.fixed_one = 1;
  // A base of 0x400000000 gives base_low 0, base_high 4 and both capability bits.
  out.capabilities = FB_CAPABILITY_FILLED | (out.base_high != 0 ? FB_CAPABILITY_HIGH_BASE : 0);
  *info = out;
  return EFI_SUCCESS;
}

}  // namespace efi
