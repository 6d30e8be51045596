// The frame-buffer description for the kernel: a 64-byte record installed
// as a configuration table under FRAMEBUFFER_INFO_TABLE_GUID, and the pixel
// helpers that fill it from a graphics mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/uefi/graphics_output.h"
#include "efi/uefi/status.h"

namespace efi {

inline constexpr uint8_t FB_DISPLAY_TYPE = 0x70;
inline constexpr uint32_t FB_CAPABILITY_FILLED = 1u << 0;
inline constexpr uint32_t FB_CAPABILITY_HIGH_BASE = 1u << 1;

// Pool memory of type EfiRuntimeServicesData, little-endian, packed: the
// 32-bit fields at 0x36 and 0x3a are not 4-byte aligned, so the compiler
// must access them byte-wise.  Bytes without a name stay zero.
struct [[gnu::packed]] FramebufferInfo {
  uint8_t zero_00[15];
  uint8_t display_type;  // FB_DISPLAY_TYPE
  uint8_t zero_10[2];
  uint16_t width;
  uint16_t height;
  uint16_t depth;  // sum of the four colour sizes
  uint32_t base_low;
  uint32_t buffer_size;  // line_length * height
  uint8_t zero_20[4];
  uint16_t line_length;  // bytes per scan line
  uint8_t red_size;
  uint8_t red_position;
  uint8_t green_size;
  uint8_t green_position;
  uint8_t blue_size;
  uint8_t blue_position;
  uint8_t reserved_size;
  uint8_t reserved_position;
  uint8_t zero_2e[4];
  uint16_t fixed_one;  // 1
  uint8_t zero_34[2];
  uint32_t capabilities;  // FB_CAPABILITY_*
  uint32_t base_high;
  uint8_t zero_3e[2];
};
static_assert(sizeof(FramebufferInfo) == 64);
static_assert(offsetof(FramebufferInfo, display_type) == 0x0f);
static_assert(offsetof(FramebufferInfo, width) == 0x12);
static_assert(offsetof(FramebufferInfo, height) == 0x14);
static_assert(offsetof(FramebufferInfo, depth) == 0x16);
static_assert(offsetof(FramebufferInfo, base_low) == 0x18);
static_assert(offsetof(FramebufferInfo, buffer_size) == 0x1c);
static_assert(offsetof(FramebufferInfo, line_length) == 0x24);
static_assert(offsetof(FramebufferInfo, red_size) == 0x26);
static_assert(offsetof(FramebufferInfo, red_position) == 0x27);
static_assert(offsetof(FramebufferInfo, green_size) == 0x28);
static_assert(offsetof(FramebufferInfo, green_position) == 0x29);
static_assert(offsetof(FramebufferInfo, blue_size) == 0x2a);
static_assert(offsetof(FramebufferInfo, blue_position) == 0x2b);
static_assert(offsetof(FramebufferInfo, reserved_size) == 0x2c);
static_assert(offsetof(FramebufferInfo, reserved_position) == 0x2d);
static_assert(offsetof(FramebufferInfo, fixed_one) == 0x32);
static_assert(offsetof(FramebufferInfo, capabilities) == 0x36);
static_assert(offsetof(FramebufferInfo, base_high) == 0x3a);

// Position of the lowest set bit and the span up to the highest set bit,
// gaps included; 0 and 0 for a zero mask.
constexpr void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width) {
  if (mask == 0) {
    *position = 0;
    *width = 0;
    return;
  }
  const int low = __builtin_ctz(mask);
  const int high = 31 - __builtin_clz(mask);
  *position = uint8_t(low);
  *width = uint8_t(high + 1 - low);
}

// Bits per pixel: 32 unless the format is PixelBitMask; for that, the span
// of the union of the four masks (0 when all are zero).
constexpr uint32_t pixel_depth_of_format(uint32_t pixel_format, EFI_PIXEL_BITMASK masks) {
  if (pixel_format != PixelBitMask) return 32;
  const uint32_t all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
  uint8_t position = 0;
  uint8_t width = 0;
  mask_position_and_width(all, &position, &width);
  return width;
}

// A mode can be described only in one of the three formats with a frame
// buffer: RGB, BGR or bit masks.  Blt-only and out-of-range values cannot.
constexpr bool is_usable_pixel_format(uint32_t pixel_format) {
  return pixel_format <= PixelBitMask;
}

// Allocates the record (EfiRuntimeServicesData), clears it and installs it
// under FRAMEBUFFER_INFO_TABLE_GUID.  Answers the record, or null when the
// allocation or the installation failed (nothing is left behind then).
FramebufferInfo* create_framebuffer_info_table();

// Uninstalls the table and frees the record; nothing for null.
void drop_framebuffer_info_table(FramebufferInfo* info);

// The mode's information block, or null when the firmware gave none, or
// one smaller than the structure (a null mode counts as none).
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode_information(
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode);

// Describes the mode in info.  Outcomes: EFI_SUCCESS with every field set;
// EFI_UNSUPPORTED, info unchanged, when the mode has no information, is
// not usable, or its width, height or line length does not fit the
// record's 16 bits (truncated, they would describe another frame buffer).
[[nodiscard]] EFI_STATUS describe_graphics_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode,
                                                FramebufferInfo* info);

}  // namespace efi
