#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/framebuffer_info.h"
#include "efi/graphics_mode.h"
#include "efi/options_state.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_graphics.h"

namespace efi {
namespace {

using fake::FakeFirmware;
using fake::FakeGraphicsOutput;
using fake::gop_bitmask_mode;
using fake::gop_mode;
using fake::Service;
using Modes = std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>;

// --- Pixel helpers: compile-time checks of the bit scans.

constexpr bool mask_is(uint32_t mask, uint8_t position, uint8_t width) {
  // Neither output starts at a value a case expects, so a scan that leaves one unwritten fails,
  // even for the empty mask, where both answers are 0.
  uint8_t p = 0xee;
  uint8_t w = 0xee;
  mask_position_and_width(mask, &p, &w);
  return p == position && w == width;
}
static_assert(mask_is(0, 0, 0));
static_assert(mask_is(0xF800, 11, 5) && mask_is(0x07E0, 5, 6) && mask_is(0x001F, 0, 5));
static_assert(mask_is(0x0F0F, 0, 12));  // a gap counts in the span
// The two ends of the word: bit 31 alone, and all 32 bits, where shifting a 32-bit value by the
// width would be undefined.
static_assert(mask_is(0x80000000u, 31, 1) && mask_is(0xFFFFFFFFu, 0, 32));

static_assert(pixel_depth_of_format(PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}) == 16);
static_assert(pixel_depth_of_format(PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0}) == 24);
static_assert(pixel_depth_of_format(PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}) == 32);
// The masks join to 0xFF00FF, which spans bits 0 to 23 and so counts as 24, though only 16 bits
// are set.
static_assert(pixel_depth_of_format(PixelBitMask, {0xFF0000, 0, 0xFF, 0}) == 24);  // union span
static_assert(pixel_depth_of_format(PixelBitMask, {0, 0, 0, 0}) == 0);
// The masks count only for PixelBitMask. Here 0xF800 would give 5, but the fixed format answers
// 32.
static_assert(pixel_depth_of_format(PixelRedGreenBlueReserved8BitPerColor, {0xF800, 0, 0, 0}) ==
              32);
static_assert(pixel_depth_of_format(PixelBltOnly, {0, 0, 0, 0}) == 32);

// Only the three formats with a frame buffer; large values are not
// negative numbers that pass as "at most 2".
static_assert(is_usable_pixel_format(0) && is_usable_pixel_format(1) && is_usable_pixel_format(2));
static_assert(!is_usable_pixel_format(3) && !is_usable_pixel_format(4) &&
              !is_usable_pixel_format(0x80000000u) && !is_usable_pixel_format(0xFFFFFFFFu));

constexpr EFI_PIXEL_BITMASK rgb565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK rgb888 = {0xFF0000, 0xFF00, 0xFF, 0};

// Reads a little-endian value of up to 4 bytes by offset, so the layout is checked without relying
// on the structure's member names. Going byte by byte also allows offsets that are not aligned,
// such as 0x36. The bytes 02 01 at 0x12 give 0x0102.
uint32_t byte_word(const FramebufferInfo* info, size_t offset, size_t width) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(info);
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t(bytes[offset + i]) << (8 * i);
  return value;
}

// One firmware, Graphics Output instances, and the entry's sequence of
// calls; one Bench per case.  Each ends with no QueryMode block left live
// and the option variables reset.
struct Bench {
  Bench() { system_table = fw.table(); }
  ~Bench() {
    for (const auto& gop : gops) EXPECT_EQ(gop->live_info_blocks(), 0u) << "leaked QueryMode block";
    efi_options_test::reset_options();
    system_table = nullptr;
  }

  // Instances are held by pointer, so a returned reference stays valid when later calls make the
  // vector grow. The order of the calls matters: cases that speak of a first and a second instance
  // mean the order in which they were added.
  FakeGraphicsOutput& add(Modes modes, uint32_t current, bool console_out = false) {
    gops.push_back(std::make_unique<FakeGraphicsOutput>(std::move(modes), current));
    gops.back()->install(console_out);
    return *gops.back();
  }

  // The size query and the record as the entry makes them.
  UINTN prepare(VideoRequest request) {
    video_request = request;
    UINTN size = 0;
    // A size of 0 with no buffer makes LocateHandle answer EFI_BUFFER_TOO_SMALL and store the
    // bytes needed, one handle per instance. At least one instance must therefore be added before
    // prepare, and those added afterwards are not in the returned size.
    EXPECT_EQ(fw.boot_services()->LocateHandle(ByProtocol, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL,
                                               nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    record = create_framebuffer_info_table();
    EXPECT_NE(record, nullptr);
    fw.clear_calls();
    fw.clear_console();
    return size;
  }

  // prepare, then setup_graphics_output; the log and console start empty
  // at the setup call.
  EFI_STATUS run(VideoRequest request = {}) {
    // A statement of its own, because prepare also sets record. Nested in the argument list below,
    // it could run after record had been read, as C++ leaves the order of arguments open.
    const UINTN size = prepare(request);
    return setup_graphics_output(record, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, size);
  }

  // After setup: only the record is left in pool (the handle buffer and
  // every information block are freed).
  void expect_only_record_left() const {
    // The assertion guards the index below: on a mismatch it returns from this helper, while the
    // calling test goes on.
    ASSERT_EQ(fw.pools().size(), 1u);
    EXPECT_EQ(fw.pools()[0].pointer, record);
  }

  // Looks at all bytes of the record, not just the named members, so a stray write between them is
  // caught too.
  bool record_is_zero() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    for (size_t i = 0; i < sizeof(FramebufferInfo); ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  }

  // Mode numbers in the order they were asked for; argument 0 is the protocol itself. A SetMode
  // call that the firmware refused is listed as well.
  std::vector<uint32_t> set_modes() const {
    std::vector<uint32_t> out;
    for (const auto& c : fw.calls(Service::Gop_SetMode)) out.push_back(c.arg<uint32_t>(1));
    return out;
  }

  FakeFirmware fw;
  std::vector<std::unique_ptr<FakeGraphicsOutput>> gops;
  FramebufferInfo* record = nullptr;
};

VideoRequest mode_number(uint32_t n) { return {VIDEO_MODE_NUMBER, n, 0, -1, 0}; }
// The second member holds the width here and the mode number in mode_number. A format of -1
// accepts any usable pixel format, and a depth of 0 any depth.
VideoRequest resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
  return {VIDEO_RESOLUTION, w, h, format, depth};
}
constexpr VideoRequest auto_request = {VIDEO_AUTO, 0, 0, -1, 0};
constexpr VideoRequest list_request = {VIDEO_LIST, 0, 0, -1, 0};

// The cases compare the whole console text, so prefix and line end have to match exactly and an
// extra message makes them fail.
std::string error(const char* text) { return std::string("EFI stub: ERROR: ") + text + "\r\n"; }

// --- The record and its table.

TEST(FramebufferTable, CreateInstallsZeroRecordAndDropRemovesIt) {
  Bench b;
  // Called directly rather than through prepare, whose size query expects at least one instance,
  // and this Bench has none.
  b.record = create_framebuffer_info_table();
  ASSERT_NE(b.record, nullptr);
  EXPECT_EQ(b.fw.find_table(guid::FRAMEBUFFER_INFO_TABLE_GUID), b.record);
  ASSERT_EQ(b.fw.pools().size(), 1u);
  EXPECT_EQ(b.fw.pools()[0].size, 64u);
  // Memory of this type is kept by the operating system after boot services end, so the record can
  // still be read through the configuration table then.
  EXPECT_EQ(b.fw.pools()[0].type, EfiRuntimeServicesData);
  EXPECT_TRUE(b.record_is_zero());  // fresh pool is 0xcc in the fake

  // Table entry and pool have to go together: an entry left behind would point at freed memory.
  drop_framebuffer_info_table(b.record);
  EXPECT_EQ(b.fw.find_table(guid::FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  EXPECT_TRUE(b.fw.pools().empty());
}

TEST(FramebufferTable, CreateFailuresLeaveNothing) {
  // The second failure comes after the pool was allocated, so creation has to give that block back
  // before it answers null.
  for (Service failing : {Service::AllocatePool, Service::InstallConfigurationTable}) {
    Bench b;
    b.fw.fail(failing, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_framebuffer_info_table(), nullptr) << service_name(failing);
    EXPECT_TRUE(b.fw.pools().empty()) << service_name(failing);
    EXPECT_EQ(b.fw.find_table(guid::FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  }
}

TEST(FramebufferTable, DropOfNullCallsNothingAndUninstallFailureStillFrees) {
  Bench b;
  drop_framebuffer_info_table(nullptr);
  EXPECT_TRUE(b.fw.calls().empty());

  FramebufferInfo* info = create_framebuffer_info_table();
  ASSERT_NE(info, nullptr);
  // UEFI removes a table through the same service that installs it, so this makes the removal
  // fail. The pool must be freed all the same.
  b.fw.fail(Service::InstallConfigurationTable, EFI_NOT_FOUND);
  drop_framebuffer_info_table(info);
  EXPECT_TRUE(b.fw.pools().empty());
}

// --- Describing the mode: formats, layout, base, limits.

TEST(FramebufferRecord, FollowsPixelFormat) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION padded = gop_mode(1920, 1080, 0);
  // A scan line longer than the visible width. The line length has to follow it: 2048 pixels of 4
  // bytes are 8192, not the 7680 that 1920 pixels would give.
  padded.PixelsPerScanLine = 2048;
  // The green mask is empty and the red one has a gap. Red spans bits 0 to 11, which is 12, and
  // blue bits 16 to 19, which is 4. The union of the masks would span 20, so the case tells the
  // two ways of computing a depth apart.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gapped = gop_bitmask_mode(640, 480, {0x0F0F, 0, 0xF0000, 0});
  gapped.PixelsPerScanLine = 642;
  const struct {
    const char* name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
    // The line is PixelsPerScanLine * depth / 8 and the buffer is line * height. For 565 at
    // 800x600 that is 800 * 16 / 8 = 1600 and 1600 * 600 = 960000.
    uint16_t depth, line_length;
    uint32_t buffer_size;
    uint8_t channels[8];  // red, green, blue, reserved: size, position
  } cases[] = {
      {"rgb", gop_mode(1920, 1080, 0), 32, 7680, 8294400, {8, 0, 8, 8, 8, 16, 8, 24}},
      {"bgr", gop_mode(1920, 1080, 1), 32, 7680, 8294400, {8, 16, 8, 8, 8, 0, 8, 24}},
      {"rgb padded line", padded, 32, 8192, 8192u * 1080, {8, 0, 8, 8, 8, 16, 8, 24}},
      {"565", gop_bitmask_mode(800, 600, rgb565), 16, 1600, 960000, {5, 11, 6, 5, 5, 0, 0, 0}},
      {"888", gop_bitmask_mode(1024, 768, rgb888), 24, 3072, 2359296, {8, 16, 8, 8, 8, 0, 0, 0}},
      // depth is the sum of the spans (12 + 4), the line 642 * 16 / 8.
      {"gaps", gapped, 16, 1284, 1284u * 480, {12, 0, 0, 0, 4, 16, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.add({c.mode}, 0);
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    const FramebufferInfo* r = b.record;
    EXPECT_EQ(r->display_type, 0x70);
    EXPECT_EQ(r->width, c.mode.HorizontalResolution);
    EXPECT_EQ(r->height, c.mode.VerticalResolution);
    EXPECT_EQ(r->depth, c.depth);
    EXPECT_EQ(r->line_length, c.line_length);
    EXPECT_EQ(r->buffer_size, c.buffer_size);
    const uint8_t got[8] = {r->red_size,  r->red_position,  r->green_size,    r->green_position,
                            r->blue_size, r->blue_position, r->reserved_size, r->reserved_position};
    EXPECT_EQ(0, std::memcmp(got, c.channels, 8));
    EXPECT_EQ(r->base_low, 0x80000000u);
    EXPECT_EQ(r->base_high, 0u);
    EXPECT_EQ(r->capabilities, FB_CAPABILITY_FILLED);
    EXPECT_EQ(r->fixed_one, 1);
    EXPECT_EQ(b.fw.console_text(), "");
    // With no request the current mode is described from what the protocol already publishes, so
    // no mode is queried or set.
    EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), 0u);
    EXPECT_EQ(b.fw.count(Service::Gop_SetMode), 0u);
    b.expect_only_record_left();
  }
}

TEST(FramebufferRecord, BytesAtTheirOffsetsAndOthersZero) {
  Bench b;
  // Width and height have four different bytes, so swapped bytes or swapped fields show up. At 16
  // bits a pixel the line is 0x0102 * 2 = 0x0204 bytes.
  FakeGraphicsOutput& gop = b.add({gop_bitmask_mode(0x0102, 0x0304, rgb565)}, 0);
  // Above 4 GiB, so both halves of the base are nonzero: 0x12345678 goes to offset 0x18 and 0xA to
  // 0x3a, and the capabilities at 0x36 become 3.
  gop.mode.FrameBufferBase = 0x0000000A'12345678ull;
  ASSERT_EQ(b.run(), EFI_SUCCESS);
  const struct {
    size_t offset, width;
    uint32_t value;
  } fields[] = {
      {0x0f, 1, 0x70},   {0x12, 2, 0x0102},     {0x14, 2, 0x0304},
      {0x16, 2, 16},     {0x18, 4, 0x12345678}, {0x1c, 4, 0x0204u * 0x0304},
      {0x24, 2, 0x0204}, {0x26, 1, 5},          {0x27, 1, 11},
      {0x28, 1, 6},      {0x29, 1, 5},          {0x2a, 1, 5},
      {0x2b, 1, 0},      {0x2c, 1, 0},          {0x2d, 1, 0},
      {0x32, 2, 1},      {0x36, 4, 3},          {0x3a, 4, 0xA},
  };
  // Marks each byte covered by a field above; the rest must be zero. A new field in the record
  // needs a line in the table, or its bytes are reported as unnamed.
  std::vector<bool> named(64, false);
  for (const auto& f : fields) {
    EXPECT_EQ(byte_word(b.record, f.offset, f.width), f.value) << "offset " << f.offset;
    for (size_t i = 0; i < f.width; ++i) named[f.offset + i] = true;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(b.record);
  for (size_t i = 0; i < 64; ++i) {
    if (!named[i]) {
      EXPECT_EQ(bytes[i], 0) << "unnamed byte " << i;
    }
  }
}

TEST(FramebufferRecord, BaseAtOrAboveFourGibSetsHighBaseCapability) {
  // Both sides of the boundary: 0xFFFFFFFF still fits base_low and leaves the capabilities at 1,
  // while one more puts 1 in base_high and raises them to 3.
  const struct {
    uint64_t base;
    uint32_t low, high, capabilities;
  } cases[] = {
      {0x1'00000000ull, 0, 1, 3},
      {0xFFFFFFFFull, 0xFFFFFFFF, 0, 1},
      {0xFFFFFFFF'FFFFF000ull, 0xFFFFF000, 0xFFFFFFFF, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Bench b;
    b.add({gop_mode(640, 480, 0)}, 0).mode.FrameBufferBase = c.base;
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    EXPECT_EQ(b.record->base_low, c.low);
    EXPECT_EQ(b.record->base_high, c.high);
    EXPECT_EQ(b.record->capabilities, c.capabilities);
  }
}

// A mode the 16-bit fields cannot hold is not described: truncated it
// would name another frame buffer, or one of size 0.  The largest mode
// that fits is described whole.
TEST(FramebufferRecord, ModeBeyondSixteenBitFieldsIsNotDescribed) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION wide_line = gop_mode(1024, 768, 0);
  wide_line.PixelsPerScanLine = 16384;  // 65536 bytes
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION wrapping_line = gop_mode(1024, 768, 1);
  wrapping_line.PixelsPerScanLine = 0x40000000;  // x 4 is 0 in 32 bits
  // Each rejected mode breaks one limit only. The mode 65536 wide has one byte a pixel, and the
  // one 65536 high has lines of just 64 bytes. The largest mode also uses an 8-bit mask, since
  // with 4 bytes a pixel its line would not fit.
  const struct {
    const char* name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
    EFI_STATUS status;
  } cases[] = {
      {"line of 65536 bytes", wide_line, EFI_UNSUPPORTED},
      {"line wrapping 32 bits", wrapping_line, EFI_UNSUPPORTED},
      {"width 65536", gop_bitmask_mode(65536, 10, {0xFF, 0, 0, 0}), EFI_UNSUPPORTED},
      {"height 65536", gop_mode(16, 65536, 0), EFI_UNSUPPORTED},
      {"largest", gop_bitmask_mode(65535, 65535, {0xFF, 0, 0, 0}), EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.add({c.mode}, 0);
    ASSERT_EQ(b.run(), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(b.record->width, 65535);
      EXPECT_EQ(b.record->height, 65535);
      EXPECT_EQ(b.record->line_length, 65535);
      // The product is 4294836225, just below 2^32, so it fits the 32-bit field. The literals are
      // unsigned because the product would overflow an int.
      EXPECT_EQ(b.record->buffer_size, 65535u * 65535u);
    } else {
      // A refused mode must leave nothing half written: the record stays as it was created.
      EXPECT_TRUE(b.record_is_zero());
    }
    EXPECT_EQ(b.fw.console_text(), "");
    b.expect_only_record_left();
  }
}

// --- Choice of the instance.

TEST(GraphicsInstance, PrefersUsableConsoleOutElseFirstUsable) {
  // Two instances, told apart by their width.
  struct Instance {
    // A plain integer, because some cases use values that are no pixel format at all.
    uint32_t format;
    bool console_out;
  };
  // A usable console-out instance wins over an earlier usable one, and of two such instances the
  // first wins. An unusable one loses its preference, and the first usable instance is taken
  // instead.
  const struct {
    const char* name;
    Instance first, second;
    uint16_t described;
  } cases[] = {
      {"only the second is console-out", {0, false}, {1, true}, 200},
      {"both are console-out", {0, true}, {1, true}, 100},
      {"neither is console-out", {1, false}, {0, false}, 100},
      {"console-out is blt-only", {PixelBltOnly, true}, {0, false}, 200},
      {"console-out format out of range", {0x80000000u, true}, {2, false}, 200},
      {"first unusable, neither console-out", {4, false}, {2, false}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // Built as a bit mask mode so that valid masks are in place when a case asks for format 2.
    // Formats 0 and 1 ignore the masks, and only the format is replaced below.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION first = gop_bitmask_mode(100, 10, rgb565);
    first.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(c.first.format);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION second = gop_bitmask_mode(200, 20, rgb565);
    second.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(c.second.format);
    b.add({first}, 0, c.first.console_out);
    b.add({second}, 0, c.second.console_out);
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    EXPECT_EQ(b.record->width, c.described);
    b.expect_only_record_left();
  }
}

TEST(GraphicsInstance, NoneUsableIsNotFoundWithoutMessage) {
  Bench b;
  b.add({gop_mode(640, 480, PixelBltOnly)}, 0, true);
  b.add({gop_mode(800, 600, 4)}, 0);
  // This mode and the next would be usable by format, so what rules them out is the missing or too
  // short information block.
  b.add({gop_mode(1024, 768, 0)}, 0).mode.Info = nullptr;
  b.add({gop_mode(1024, 768, 0)}, 0).mode.SizeOfInfo = 12;  // not a whole block
  // Asks for the automatic choice, which would query modes if there were an instance to work on;
  // the QueryMode count below shows that it never starts.
  ASSERT_EQ(b.run(auto_request), EFI_NOT_FOUND);
  EXPECT_TRUE(b.record_is_zero());
  EXPECT_EQ(b.fw.console_text(), "");
  EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), 0u);
  b.expect_only_record_left();

  // What the entry then does: table and pool gone.
  drop_framebuffer_info_table(b.record);
  EXPECT_EQ(b.fw.find_table(guid::FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  EXPECT_TRUE(b.fw.pools().empty());
}

TEST(GraphicsInstance, HandleProtocolFailureSkipsThatHandle) {
  Bench b;
  b.add({gop_mode(100, 10, 0)}, 0, true);
  b.add({gop_mode(200, 20, 0)}, 0);
  const UINTN size = b.prepare({});
  // The failure is used up by one call. The first instance would have been preferred as
  // console-out, so a width of 200 shows that it was passed over and the walk went on.
  b.fw.fail(Service::HandleProtocol, EFI_DEVICE_ERROR);  // the first handle's protocol
  ASSERT_EQ(setup_graphics_output(b.record, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, size),
            EFI_SUCCESS);
  EXPECT_EQ(b.record->width, 200);
}

TEST(GraphicsInstance, BufferAndLocateFailuresAnswerTheirStatus) {
  const struct {
    Service failing;
    EFI_STATUS status;
  } cases[] = {
      {Service::AllocatePool, EFI_OUT_OF_RESOURCES},
      {Service::LocateHandle, EFI_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(service_name(c.failing));
    Bench b;
    b.add({gop_mode(640, 480, 0)}, 0);
    const UINTN size = b.prepare({});
    // Set only after prepare, which itself calls LocateHandle and allocates the record from pool;
    // an earlier fault would hit those calls instead.
    b.fw.fail(c.failing, c.status);
    EXPECT_EQ(setup_graphics_output(b.record, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, size), c.status);
    EXPECT_TRUE(b.record_is_zero());
    EXPECT_EQ(b.fw.console_text(), "");
    // When LocateHandle fails, the handle buffer has already been allocated and must be freed on
    // the way out.
    b.expect_only_record_left();
  }
}

TEST(GraphicsInstance, HandleAddedSinceSizeQueryAnswersBufferTooSmall) {
  Bench b;
  b.add({gop_mode(640, 480, 0)}, 0);
  const UINTN size = b.prepare({});
  // Now two handles exist, but size still has room for one. Setup passes the firmware's answer on
  // and does not retry with a larger buffer.
  b.add({gop_mode(800, 600, 0)}, 0);
  EXPECT_EQ(setup_graphics_output(b.record, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, size),
            EFI_BUFFER_TOO_SMALL);
  b.expect_only_record_left();
}

// A firmware answering more bytes than the buffer holds: the walk stays
// inside the buffer (ASan reports a read past it).
TEST(GraphicsInstance, WalkStaysInsideHandleBuffer) {
  Bench b;
  FakeGraphicsOutput& gop = b.add({gop_mode(640, 480, 0)}, 0);
  const UINTN size = b.prepare({});
  // The hook answers in place of the fake service. It stores one valid handle but claims 64 bytes,
  // more than the buffer sized for one handle, so the walk must be bounded by the size that was
  // allocated.
  b.fw.hook(Service::LocateHandle, [&gop](const fake::Call& c) -> std::optional<EFI_STATUS> {
    c.arg<EFI_HANDLE*>(4)[0] = gop.handle;
    *c.arg<UINTN*>(3) = 64;
    return EFI_SUCCESS;
  });
  ASSERT_EQ(setup_graphics_output(b.record, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, size),
            EFI_SUCCESS);
  EXPECT_EQ(b.record->width, 640);
  EXPECT_EQ(b.fw.count(Service::HandleProtocol), 2u);  // one handle: GOP, console-out
}

// --- Requests.

TEST(GraphicsRequest, NoneAndUnknownKindsTouchNoMode) {
  for (uint32_t kind : {VIDEO_NONE, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(kind);
    Bench b;
    b.add({gop_mode(640, 480, 0), gop_mode(1920, 1080, 0)}, 0);
    // The other members would name mode 1 if the kind were a mode number. They must have no effect
    // under these kinds.
    ASSERT_EQ(b.run({kind, 1, 1080, -1, 0}), EFI_SUCCESS);
    EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), 0u);
    EXPECT_EQ(b.fw.count(Service::Gop_SetMode), 0u);
    EXPECT_EQ(b.record->width, 640);
  }
}

TEST(GraphicsRequest, ModeNumber) {
  // Mode 3 is blt-only, mode 2's QueryMode fails; current is 1.
  const Modes modes = {gop_mode(640, 480, 0), gop_mode(800, 600, 1), gop_mode(1024, 768, 0),
                       gop_mode(1280, 1024, PixelBltOnly), gop_bitmask_mode(1600, 1200, rgb565)};
  // A request that cannot be met prints an error but does not fail setup. Mode 1 stays in force
  // and is described, hence the width of 800 in those cases.
  const struct {
    uint32_t requested;
    const char* message;
    std::vector<uint32_t> set;
    uint16_t width;
  } cases[] = {
      {1, nullptr, {}, 800},
      {4, nullptr, {4}, 1600},
      {0, nullptr, {0}, 640},
      {5, "Requested mode is invalid", {}, 800},  // == MaxMode
      {0xFFFFFFFF, "Requested mode is invalid", {}, 800},
      {2, "Couldn't get mode information", {}, 800},
      {3, "Invalid PixelFormat", {}, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Bench b;
    FakeGraphicsOutput& gop = b.add(modes, 1);
    gop.failing_queries = {2};
    ASSERT_EQ(b.run(mode_number(c.requested)), EFI_SUCCESS);
    EXPECT_EQ(b.fw.console_text(), c.message ? error(c.message) : "");
    EXPECT_EQ(b.set_modes(), c.set);
    EXPECT_EQ(b.record->width, c.width);
    // The current mode and numbers from MaxMode up are settled without asking the firmware. The
    // other numbers need a query before the mode may be set.
    if (c.requested == 1 || c.requested >= 5) {
      EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), 0u);
    }
    b.expect_only_record_left();
  }
}

TEST(GraphicsRequest, SetModeFailureDescribesTheModeInForce) {
  Bench b;
  FakeGraphicsOutput& gop = b.add({gop_mode(640, 480, 0), gop_mode(1920, 1080, 0)}, 0);
  // The query for mode 1 succeeds and only the switch fails, so the code holds information on a
  // mode that is not in force. The width of 640 shows that it was not used for the record.
  gop.set_mode_status = EFI_DEVICE_ERROR;
  ASSERT_EQ(b.run(mode_number(1)), EFI_SUCCESS);
  EXPECT_EQ(b.fw.console_text(), error("Failed to set requested mode"));
  EXPECT_EQ(b.set_modes(), std::vector<uint32_t>{1});
  EXPECT_EQ(b.record->width, 640);
}

// A QueryMode answer shorter than the structure is not read (and freed).
TEST(GraphicsRequest, ShortQueryModeBlockCountsAsFailure) {
  Bench b;
  b.add({gop_mode(640, 480, 0), gop_mode(1920, 1080, 0)}, 0);
  // Claims success with 8 bytes, where the structure takes 36. The size has to be checked before
  // the block is read. It comes from the firmware's pool because the caller of QueryMode has to
  // free it.
  b.fw.hook(Service::Gop_QueryMode, [&b](const fake::Call& c) -> std::optional<EFI_STATUS> {
    *c.arg<UINTN*>(2) = 8;
    *c.arg<void**>(3) = b.fw.firmware_pool(8, EfiBootServicesData);
    return EFI_SUCCESS;
  });
  ASSERT_EQ(b.run(mode_number(1)), EFI_SUCCESS);
  EXPECT_EQ(b.fw.console_text(), error("Couldn't get mode information"));
  EXPECT_EQ(b.fw.count(Service::Gop_SetMode), 0u);
  b.expect_only_record_left();  // the short block was freed
}

TEST(GraphicsRequest, Resolution) {
  // Current 0; mode 1 blt-only, mode 5's QueryMode fails.
  const Modes modes = {
      gop_mode(800, 600, 1),
      gop_mode(1024, 768, PixelBltOnly),
      gop_bitmask_mode(1024, 768, rgb888),
      gop_mode(1024, 768, 1),
      gop_mode(1024, 768, 0),
      gop_mode(1280, 1024, 0),
      gop_bitmask_mode(1280, 1024, rgb565),
  };
  // The current mode is tried first, then the others in ascending order. For 1024x768 at depth 32,
  // mode 1 is skipped as blt-only, mode 2 has 24 bits, and mode 3 is taken although mode 4 fits
  // too.
  const struct {
    const char* name;
    VideoRequest request;
    uint32_t current;
    int selected;  // -1: none matches
  } cases[] = {
      {"any format: lowest usable of that size", resolution(1024, 768), 0, 2},
      {"depth 24: only the 24-bit mask mode", resolution(1024, 768, -1, 24), 0, 2},
      {"depth 32: bgr and rgb match, bgr first", resolution(1024, 768, -1, 32), 0, 3},
      {"rgb: only format 0", resolution(1024, 768, 0), 0, 4},
      {"bgr", resolution(1024, 768, 1), 0, 3},
      {"depth 16 of that size: none", resolution(1024, 768, -1, 16), 0, -1},
      {"query fails, next matches", resolution(1280, 1024), 0, 6},
      {"query fails, none else", resolution(1280, 1024, 0), 0, -1},
      {"height differs", resolution(1024, 1024), 0, -1},
      {"current meets it", resolution(800, 600, 1, 32), 0, 0},
      {"current kept over lower match", resolution(1024, 768), 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    FakeGraphicsOutput& gop = b.add(modes, c.current);
    gop.failing_queries = {5};
    ASSERT_EQ(b.run(c.request), EFI_SUCCESS);
    const uint32_t expected = c.selected < 0 ? c.current : uint32_t(c.selected);
    EXPECT_EQ(gop.mode.Mode, expected);
    // Staying in the current mode, by match or for want of one, must not call SetMode.
    EXPECT_EQ(b.set_modes(),
              expected == c.current ? std::vector<uint32_t>{} : std::vector<uint32_t>{expected});
    EXPECT_EQ(b.fw.console_text(), c.selected < 0 ? error("Couldn't find requested mode") : "");
    EXPECT_EQ(b.record->width, modes[expected].HorizontalResolution);
    // For cases without a match, -1 converts to 0xFFFFFFFF, which equals no current mode here, so
    // they skip this check.
    if (uint32_t(c.selected) == c.current) {
      EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), 0u);
    }
    if (c.selected < 0) {  // every mode but the current one was looked at
      EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), modes.size() - 1);
    }
  }
}

TEST(GraphicsRequest, AutoTakesLargestAreaThenDepthWithEarlierOnTie) {
  // Area counts first: 1280x1024 is 1310720 pixels against 786432 for 1024x768. Depth breaks a
  // tie, then the current mode is kept, then the lower number wins. Shape plays no part: 2048x512
  // and 1024x1024 are both 1048576 pixels.
  const struct {
    const char* name;
    Modes modes;
    uint32_t current;
    uint32_t selected;
  } cases[] = {
      // Mode 5 has mode 3's area and a lower depth; blt-only and failing
      // modes (2 and 4) are larger but not candidates.
      {"area then depth",
       {gop_mode(640, 480, 1), gop_mode(1024, 768, 1), gop_mode(1920, 1080, PixelBltOnly),
        gop_mode(1280, 1024, 1), gop_mode(2560, 1600, 0), gop_bitmask_mode(1280, 1024, rgb565)},
       1,
       3},
      {"equal area and depth keeps current",
       {gop_mode(1024, 768, 0), gop_mode(1024, 768, 1), gop_bitmask_mode(768, 1024, rgb565)},
       1,
       1},
      {"equal area, higher depth than current",
       {gop_mode(1024, 768, 0), gop_bitmask_mode(1024, 768, rgb565)},
       1,
       0},
      {"tie between others: lower number",
       {gop_mode(640, 480, 0), gop_mode(1280, 1024, 1), gop_mode(1280, 1024, 0)},
       0,
       1},
      {"same area by other shape: lower number",
       {gop_mode(640, 480, 0), gop_mode(2048, 512, 1), gop_mode(1024, 1024, 0)},
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    FakeGraphicsOutput& gop = b.add(c.modes, c.current);
    // Applies to every case, but only the first one has a mode 4.
    gop.failing_queries = {4};
    ASSERT_EQ(b.run(auto_request), EFI_SUCCESS);
    EXPECT_EQ(gop.mode.Mode, c.selected);
    EXPECT_EQ(b.set_modes(), c.selected == c.current ? std::vector<uint32_t>{}
                                                     : std::vector<uint32_t>{c.selected});
    EXPECT_EQ(b.record->width, c.modes[c.selected].HorizontalResolution);
    EXPECT_EQ(b.fw.console_text(), "");
    // Every mode but the current one is queried once.
    EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), c.modes.size() - 1);
  }
}

// --- The listing.

const char* const listing_head =
    "Available graphics modes are 0-5\r\n"
    "  * = current mode\r\n  - = unusable mode\r\n";
// Mode 4 has no line because its query fails, though the range in the heading still counts it. Bit
// mask modes show their depth as a number, and a format outside the known ones shows as xxx.
const char* const listing_lines =
    "Mode   0   : Resolution 640x480-rgb\r\n"
    "Mode   1 * : Resolution 800x600-bgr\r\n"
    "Mode   2   : Resolution 800x600-16\r\n"
    "Mode   3  -: Resolution 1024x768-blt\r\n"
    "Mode   5  -: Resolution 1x1-xxx\r\n";
const char* const listing_tail = "\r\nPress any key to continue (or wait 10 seconds)\r\n";

Modes listing_modes() {
  return {gop_mode(640, 480, 0),
          gop_mode(800, 600, 1),
          gop_bitmask_mode(800, 600, rgb565),
          gop_mode(1024, 768, PixelBltOnly),
          gop_mode(1280, 1024, 0),
          gop_mode(1, 1, 7)};
}

TEST(GraphicsListing, LinesThenKeyKeepsMode) {
  Bench b;
  FakeGraphicsOutput& gop = b.add(listing_modes(), 1);
  gop.failing_queries = {4};
  // The key arrives 3 seconds into the fake clock. The clock standing at exactly that time
  // afterwards shows that the wait ended with the key and not with the timeout.
  b.fw.queue_key({0, u'x'}, 3'000'000 * fake::ticks_per_microsecond);
  ASSERT_EQ(b.run(list_request), EFI_SUCCESS);
  EXPECT_EQ(b.fw.console_text(), std::string(listing_head) + listing_lines + listing_tail);
  EXPECT_EQ(b.fw.count(Service::Gop_QueryMode), 6u);  // the current one included
  EXPECT_EQ(b.fw.count(Service::Gop_SetMode), 0u);
  EXPECT_EQ(b.fw.count(Service::Stall), 0u);
  EXPECT_EQ(b.fw.now(), 3'000'000 * fake::ticks_per_microsecond);
  EXPECT_EQ(b.record->width, 800);
  // The wait uses a timer event, which has to be closed however the wait ends.
  EXPECT_EQ(b.fw.open_events(), 0u);
  b.expect_only_record_left();
}

TEST(GraphicsListing, BitMaskLineShowsSpanOfMaskUnion) {
  Bench b;
  // Masks with a gap: the span is 24 bits, the record's depth 16.
  b.add({gop_bitmask_mode(1024, 768, {0xFF0000, 0, 0xFF, 0})}, 0);
  b.fw.queue_key({0, u'x'});
  ASSERT_EQ(b.run(list_request), EFI_SUCCESS);
  EXPECT_NE(b.fw.console_text().find("Mode   0 * : Resolution 1024x768-24\r\n"), std::string::npos)
      << b.fw.console_text();
  EXPECT_EQ(b.record->depth, 16);
}

TEST(GraphicsListing, TimeoutOrUnreadableKeyGoesOn) {
  const struct {
    const char* name;
    Service failing;  // count: none
    const char* message;
    size_t stalls;
  } cases[] = {
      {"timeout", Service::count, nullptr, 0},
      {"no timer event", Service::CreateEvent, "Unable to read key, continuing in 10 seconds", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.add(listing_modes(), 1).failing_queries = {4};
    // Prepared separately so that the fault hits setup and not the creation of the record.
    const UINTN size = b.prepare(list_request);
    if (c.failing != Service::count) b.fw.fail(c.failing, EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(setup_graphics_output(b.record, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, size),
              EFI_SUCCESS);
    std::string expected = std::string(listing_head) + listing_lines + listing_tail;
    if (c.message) expected += error(c.message);
    EXPECT_EQ(b.fw.console_text(), expected);
    const auto stalls = b.fw.calls(Service::Stall);
    ASSERT_EQ(stalls.size(), c.stalls);
    if (c.stalls) {
      // Stall counts in microseconds, so this is the 10 seconds the message announces.
      EXPECT_EQ(stalls[0].arg<UINTN>(0), 10'000'000u);
    }
    // Both cases end at the same time: one waits for the timer event, the other falls back to a
    // single stall.
    EXPECT_EQ(b.fw.now(), 10'000'000ull * fake::ticks_per_microsecond);
    EXPECT_EQ(b.fw.count(Service::Gop_SetMode), 0u);
    EXPECT_EQ(b.record->width, 800);
  }
}

TEST(GraphicsListing, ShowsWithoutPrefixUnderQuiet) {
  Bench b;
  message_threshold = 4;
  b.add({gop_mode(640, 480, 0)}, 0);
  b.fw.queue_key({0, u'x'});
  const EFI_STATUS status = b.run(list_request);
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(b.fw.console_text(),
            "Available graphics modes are 0-0\r\n  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0 * : Resolution 640x480-rgb\r\n" +
                std::string(listing_tail));
}

}  // namespace
}  // namespace efi
