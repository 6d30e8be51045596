// build_command_line against the fake firmware: the load options live in a
// heap block of exactly LoadOptionsSize bytes, so AddressSanitizer catches
// any read past them.
#include "efi/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "efi/options.h"
#include "efi/options_state.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

using namespace efi;

// The message up to its number. LengthLimit appends the kept byte count and " bytes\r\n" to get
// the exact console text it expects.
constexpr char truncated_message[] = "EFI stub: ERROR: Command line is too long: truncated to ";

// A copy of one call's outcome, taken before the pool block is freed so that a test can compare it
// afterwards. When ok is false, text and bytes stay empty and size is whatever the call left
// there.
struct Built {
  bool ok;
  std::string text;   // up to the first NUL
  std::string bytes;  // the whole buffer, size bytes
  uint32_t size;
};

class BuildCommandLine : public ::testing::Test {
 protected:
  // The code under test reaches pool and console through the global system_table, so it must point
  // at the fake before the first build.
  void SetUp() override {
    system_table = firmware_.table();
    efi_options_test::reset_options();
  }
  // The option variables are globals and outlive the fixture. TruncationMessageIsLevelled, for
  // one, leaves the threshold at 3, which would silence messages in a later test.
  void TearDown() override {
    efi_options_test::reset_options();
    free(options_);
    system_table = nullptr;
  }

  // Builds from the units, given in a block of size_bytes (default: all
  // units, no terminator); bytes past the units are 0x55.
  Built build(const std::u16string& units, int64_t size_bytes = -1) {
    // Sizes are in bytes, two per unit. The default is negative so that 0 can still be asked for
    // explicitly.
    const uint32_t size = size_bytes < 0 ? uint32_t(units.size() * 2) : uint32_t(size_bytes);
    free(options_);
    options_ = nullptr;
    // With a size of 0 no block is made and the options pointer stays null.
    if (size != 0) {
      options_ = malloc(size);
      // The filler reads as non-zero units of 0x5555, so a conversion that ran past a NUL would
      // put extra text in the line instead of stopping unnoticed.
      memset(options_, 0x55, size);
      // The smaller length wins: u"ab" with size 3 copies three of its four bytes, u"ab\0" with
      // size 100 copies six and leaves 94 filler bytes.
      memcpy(options_, units.data(), std::min<size_t>(size, units.size() * 2));
    }
    return build_from(static_cast<const CHAR16*>(options_), size);
  }

  // Takes pointer and size as given, so a test can pair values that build() never produces, such
  // as a null pointer with size 12.
  Built build_from(const CHAR16* options, uint32_t size_bytes) {
    EFI_LOADED_IMAGE_PROTOCOL* image = firmware_.loaded_image();
    image->LoadOptions = options;
    image->LoadOptionsSize = size_bytes;
    // A marker no real line size would equal, so a size that was never stored shows up in the
    // comparison.
    uint32_t size = 0xdeadbeef;
    char* line = build_command_line(image, &size);
    Built built{line != nullptr, {}, {}, size};
    if (line == nullptr) return built;
    built.text = line;
    // Assigning by length keeps the NULs after the text. The assignment to text above stops at the
    // first one and cannot show them.
    built.bytes.assign(line, size);
    // The line must be the one live pool block, and the reported size must be the allocated size.
    // This holds over repeated builds because the block is freed below before the next one starts.
    EXPECT_EQ(firmware_.pools().size(), 1u);
    EXPECT_EQ(firmware_.pools()[0].pointer, line);
    EXPECT_EQ(firmware_.pools()[0].size, size);
    EXPECT_EQ(firmware_.pools()[0].type, EfiLoaderData);
    (void)firmware_.boot_services()->FreePool(line);
    return built;
  }

  fake::FakeFirmware firmware_;
  // Owned by the fixture: the block must stay alive while build_command_line reads it, and the
  // next build or TearDown frees it.
  void* options_ = nullptr;
};

TEST_F(BuildCommandLine, AbsentOptionsGiveEmptyLine) {
  static const CHAR16 text[] = u"quiet";
  struct Case {
    const CHAR16* options;
    uint32_t size;
  };
  // A size without a pointer is ignored, and one byte holds no whole unit (1 / 2 = 0). Both end
  // like a size of 0, with a block that is just the NUL.
  const Case cases[] = {{nullptr, 0}, {nullptr, 12}, {text, 0}, {text, 1}};
  for (const Case& c : cases) {
    const Built built = build_from(c.options, c.size);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.size, 1u);
    EXPECT_EQ(built.bytes, std::string(1, '\0'));
  }
  EXPECT_EQ(firmware_.console_text(), "");
}

TEST_F(BuildCommandLine, ReadsOnlyWithinTheOptions) {
  struct Case {
    std::u16string units;
    int64_t size;
    std::string text;
  };
  // A line feed ends the text, but a carriage return before it is kept. Quotes and outer spaces
  // pass through unchanged, since splitting words is left to the parser.
  const Case cases[] = {
      {u"ab", 3, "a"},  // odd size: the half unit is not read
      {u"abc", 6, "abc"},
      {u"root=x", -1, "root=x"},
      {u"root=x\nquiet", -1, "root=x"},
      {u"root=x\r\nquiet", -1, "root=x\r"},
      {std::u16string(u"ab\0cd", 5), -1, "ab"},
      {std::u16string(u"ab\0", 3), 100, "ab"},  // NUL before the size says
      {u"\n", -1, ""},
      {u"  quiet \"a b\" ", -1, "  quiet \"a b\" "},
  };
  for (const Case& c : cases) {
    const Built built = build(c.units, c.size);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.text, c.text);
    EXPECT_EQ(built.size, c.text.size() + 1) << c.text;
  }
  EXPECT_EQ(firmware_.console_text(), "");
}

TEST_F(BuildCommandLine, ConvertsToUtf8) {
  struct Case {
    std::u16string units;
    std::string text;
    uint32_t size;
  };
  // Sizes are UTF-8 bytes plus the NUL. U+07FF is the last two-byte character and U+0800 the first
  // three-byte one, so that row needs 2 + 3 + 1 = 6. A lone surrogate becomes U+FFFD in three
  // bytes. In 0xd800 0xd800 0xdc00 the first unit is lone and the other two form a pair, giving 3
  // + 4 + 1 = 8.
  const Case cases[] = {
      {u"\u00e9", "\xc3\xa9", 3},
      {u"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80", 6},
      {u"\u20ac", "\xe2\x82\xac", 4},
      {u"\U0001F600", "\xf0\x9f\x98\x80", 5},
      {std::u16string{0xdc00, u'A'}, "\xef\xbf\xbd" "A", 5},   // lone low
      {std::u16string{0xd800, u'A'}, "\xef\xbf\xbd" "A", 5},   // lone high
      {std::u16string{0xd800, 0xd800, 0xdc00}, "\xef\xbf\xbd\xf0\x90\x80\x80", 8},
      // A high surrogate as the last unit is dropped from count and text.
      {std::u16string{u'a', 0xd800}, "a", 2},
      {std::u16string{0xd83d}, "", 1},
      // Counted before a line feed or NUL, but not written: the size is 3
      // more than the text needs.
      {std::u16string{u'a', 0xd800, u'\n', u'b'}, "a", 5},
      {std::u16string{u'a', 0xd800, 0}, "a", 5},
  };
  for (const Case& c : cases) {
    const Built built = build(c.units);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.text, c.text);
    EXPECT_EQ(built.size, c.size) << c.text;
    // Whatever the conversion left unwritten is NUL.
    EXPECT_EQ(built.bytes.substr(c.text.size()), std::string(c.size - c.text.size(), '\0'));
  }
}

// At most 1023 bytes of text fit beside the NUL. A longer line is cut at the last white space
// outside quotes within that limit, and the white space itself goes too. Without such a place
// nothing is kept.
TEST_F(BuildCommandLine, LengthLimit) {
  const std::u16string a1000(1000, u'a');
  // White space sits at bytes 1 and 503, but the quote opens at byte 2, so only byte 1 can be the
  // cut.
  const std::u16string quoted = u"x \"" + std::u16string(500, u'a') + u" " + std::u16string(600, u'a') + u"\"";
  struct Case {
    const char* what;
    std::u16string units;
    uint32_t length;  // kept
    // A cut to 0 bytes still prints a message, so 0 cannot stand for silence.
    int32_t cut;      // the message's number, -1: no message
  };
  // The limit counts UTF-8 bytes, not units: 1020 + 3 = 1023 fits, while 2 + 1019 + 3 = 1024 does
  // not and falls back to the space at byte 1. A character is never split to fill the remaining
  // room.
  const Case cases[] = {
      {"1023 bytes", std::u16string(1023, u'a'), 1023, -1},
      {"1023 bytes, then a line feed", std::u16string(1023, u'a') + u"\nquiet", 1023, -1},
      {"1023 bytes with spaces", a1000 + u" " + std::u16string(22, u'b'), 1023, -1},
      {"1024 bytes, no space", std::u16string(1024, u'a'), 0, 0},
      {"1024 bytes", a1000 + u" " + std::u16string(23, u'b'), 1000, 1000},
      {"last space at byte 1022", std::u16string(1022, u'a') + u" b", 1022, 1022},
      {"1023 bytes and a space", std::u16string(1023, u'a') + u" ", 1023, 1023},
      {"tab as the cut", a1000 + u"\t" + std::u16string(100, u'b'), 1000, 1000},
      {"space near the start", u"a b" + std::u16string(1100, u'c'), 1, 1},
      {"white space inside quotes", quoted, 1, 1},
      {"quotes count one byte", u"\"" + std::u16string(1021, u'a') + u"\"", 1023, -1},
      {"U+00A0 is no cut point", u"a" + std::u16string(600, u'\u00a0'), 0, 0},
      {"3-byte unit ends at 1023", std::u16string(1020, u'a') + u"\u20ac", 1023, -1},
      {"3-byte unit reaches 1024", u"a " + std::u16string(1019, u'a') + u"\u20ac", 1, 1},
      {"pair reaches 1024", u"a " + std::u16string(1018, u'a') + u"\U0001F600", 1, 1},
      {"pair ends at 1023", std::u16string(1019, u'a') + u"\U0001F600", 1023, -1},
  };
  for (const Case& c : cases) {
    // Console text accumulates, so without this a later row would also see the messages of earlier
    // ones.
    firmware_.clear_console();
    const Built built = build(c.units);
    ASSERT_TRUE(built.ok) << c.what;
    EXPECT_EQ(built.size, c.length + 1) << c.what;
    EXPECT_EQ(built.text.size(), c.length) << c.what;
    // Converting the full units and taking the first length bytes shows that truncation only
    // shortens the line and alters nothing before the cut.
    EXPECT_EQ(built.text, fake::to_utf8(c.units).substr(0, c.length)) << c.what;
    const std::string console = firmware_.console_text();
    if (c.cut < 0) {
      EXPECT_EQ(console, "") << c.what;
    } else {
      EXPECT_EQ(console, truncated_message + std::to_string(c.cut) + " bytes\r\n") << c.what;
    }
  }
}

TEST_F(BuildCommandLine, TruncationMessageIsLevelled) {
  message_threshold = 3;  // errors suppressed
  const Built built = build(std::u16string(2000, u'a'));
  ASSERT_TRUE(built.ok);
  // The threshold silences only the message: with no white space in 2000 bytes the line is still
  // cut down to its NUL.
  EXPECT_EQ(built.size, 1u);
  EXPECT_EQ(firmware_.console_text(), "");
}

TEST_F(BuildCommandLine, FeedsTheParser) {
  // U+00A0 is no cut point for the length, but its second UTF-8 byte ends
  // a word for the parser; nothing after the line feed is parsed.
  const Built built = build(u"root=/dev/vda\u00a0quiet efi=\"novamap\"\nnoinitrd");
  ASSERT_TRUE(built.ok);
  EXPECT_EQ(built.text, "root=/dev/vda\xc2\xa0quiet efi=\"novamap\"");
  ASSERT_EQ(parse_stub_options(built.text.c_str()), EFI_SUCCESS);
  EXPECT_EQ(message_threshold, 4);
  // The builder leaves the quotes around novamap in the line, and the parser removes them before
  // it looks at the list.
  EXPECT_EQ(opt_novamap, 1);
  EXPECT_EQ(opt_noinitrd, 0);
}

TEST_F(BuildCommandLine, AllocationFailure) {
  firmware_.fail(fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  EFI_LOADED_IMAGE_PROTOCOL* image = firmware_.loaded_image();
  static const CHAR16 text[] = u"root=/dev/vda quiet";
  image->LoadOptions = text;
  // sizeof includes the terminator, so the options are 20 units in 40 bytes.
  image->LoadOptionsSize = sizeof text;
  uint32_t size = 0xdeadbeef;
  EXPECT_EQ(build_command_line(image, &size), nullptr);
  // On failure the caller's size keeps its old value, so callers must test the pointer before
  // using it.
  EXPECT_EQ(size, 0xdeadbeefu);
  EXPECT_EQ(firmware_.console_text(), "");
  const auto calls = firmware_.calls(fake::Service::AllocatePool);
  ASSERT_EQ(calls.size(), 1u);
  // 19 bytes of text and the NUL: the terminator among the options is not counted a second time.
  EXPECT_EQ(calls[0].arg<UINTN>(1), 20u);
  EXPECT_TRUE(firmware_.pools().empty());
}

}  // namespace
