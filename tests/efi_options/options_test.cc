// The option parser and its text toolkit: pure helpers by tables, and
// parse_stub_options against the fake firmware's pool and console.
#include "efi/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efi/options_state.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

using namespace efi;

TEST(CharClassTable, Boundaries) {
  // Digits and hex letters have separate bits, so a hex digit is a byte with either of them.
  constexpr uint8_t hex = CHAR_DIGIT | CHAR_HEX_LETTER;
  struct Case {
    uint8_t byte;
    bool white_space;
    bool digit_or_hex_letter;
  };
  // The rows sit on both sides of each range edge, such as 0x08/0x09 and 0x0d/0x0e. 0xc1 and 0xe6
  // are 'A' and 'f' with the top bit set, and would match if the table were looked up by seven
  // bits only.
  const Case cases[] = {
      {0x00, false, false}, {0x08, false, false}, {0x09, true, false},  {0x0a, true, false},
      {0x0d, true, false},  {0x0e, false, false}, {0x1f, false, false}, {0x20, true, false},
      {0x21, false, false}, {0x85, false, false}, {0x9f, false, false}, {0xa0, true, false},
      {0xa1, false, false}, {0xff, false, false}, {'/', false, false},  {'0', false, true},
      {'9', false, true},   {':', false, false},  {'@', false, false},  {'A', false, true},
      {'F', false, true},   {'G', false, false},  {'`', false, false},  {'a', false, true},
      {'f', false, true},   {'g', false, false},  {0xc1, false, false}, {0xe6, false, false},
  };
  for (const Case& c : cases) {
    const uint8_t bits = char_class_table.entries[c.byte];
    EXPECT_EQ((bits & CHAR_WHITE_SPACE) != 0, c.white_space) << int(c.byte);
    EXPECT_EQ((bits & hex) != 0, c.digit_or_hex_letter) << int(c.byte);
  }
  EXPECT_EQ(char_class_table.entries['a'] & CHAR_DIGIT, 0);
  EXPECT_NE(char_class_table.entries['7'] & CHAR_DIGIT, 0);
}

TEST(SkipWhiteSpace, StopsAtFirstOtherByte) {
  // Seven white-space bytes come before the x. A hex escape takes in all hex digits that follow
  // it, so the stopping letter must not be one of a to f.
  const char* text = "\t\n\v\f\r \xa0x";
  EXPECT_EQ(skip_white_space(text), text + 7);
  const char* empty = "";
  EXPECT_EQ(skip_white_space(empty), empty);
  // 0x85 is not white space here, so the pointer stays put although a space follows.
  const char* nel = "\x85 ";
  EXPECT_EQ(skip_white_space(nel), nel);
}

// An empty prefix matches any text, a text shorter than the prefix never matches, and case counts.
TEST(StartsWith, ComparesWholePrefix) {
  EXPECT_TRUE(starts_with("quiet", "quiet"));
  EXPECT_TRUE(starts_with("quietly", "quiet"));
  EXPECT_TRUE(starts_with("x", ""));
  EXPECT_FALSE(starts_with("qui", "quiet"));
  EXPECT_FALSE(starts_with("Quiet", "quiet"));
}

TEST(ListHasOption, ExactItemsOnly) {
  struct Case {
    const char* list;
    const char* token;
    bool has;
  };
  // An item matches only as a whole between commas or the ends of the list, and empty items are
  // passed over. The "no_" rows matter because one PCI token is the tail of the other: a plain
  // substring search would find both in "no_disable_early_pci_dma".
  const Case cases[] = {
      {"novamap", "novamap", true},
      {",novamap", "novamap", true},
      {"debug,,novamap,", "novamap", true},
      {"debug,novamap", "novamap", true},
      {"novamapx", "novamap", false},
      {"novamapx,debug", "novamap", false},
      {"xnovamap", "novamap", false},
      {"nova", "novamap", false},
      {"", "novamap", false},
      {",", "novamap", false},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
      {"disable_early_pci_dma,no_disable_early_pci_dma", "no_disable_early_pci_dma", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_has_option(c.list, c.token), c.has) << c.list << " / " << c.token;
  }
}

TEST(ParseUnsignedNumber, BasesAndEnds) {
  struct Case {
    const char* text;
    // Base 0 picks the base from the text: 16 after 0x or 0X with a hex digit behind it, 8 after
    // another leading 0, otherwise 10.
    uint32_t base;
    uint64_t value;
    // Bytes read. A text without digits gives value 0 and 0 bytes, so only the end pointer tells
    // it from a real "0".
    size_t consumed;
  };
  // "0x1F" gives 1 * 16 + 15 = 31 over four bytes, and "017" gives 1 * 8 + 7 = 15. No sign or
  // leading space is accepted. Too many digits keep the low 64 bits, and reading goes on to the
  // last digit.
  const Case cases[] = {
      {"123abc", 10, 123, 3},
      {"", 10, 0, 0},
      {"abc", 10, 0, 0},
      {"-1", 10, 0, 0},
      {" 1", 10, 0, 0},
      {"ff,", 16, 255, 2},
      {"0x1F", 0, 31, 4},
      {"0XaB,", 0, 171, 4},
      {"0x", 0, 0, 1},   // no hex digit after it: octal 0, then 'x'
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"018", 0, 1, 2},  // 8 is no octal digit
      {"09", 0, 0, 1},
      {"12", 0, 12, 2},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},  // wraps, no overflow check
      {"0x1ffffffffffffffff", 0, UINT64_MAX, 19},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.consumed) << c.text;
  }
  // The end pointer is optional.
  EXPECT_EQ(parse_unsigned_number("42", nullptr, 10), 42u);
}

TEST(SplitNextOption, Words) {
  struct Case {
    const char* text;
    const char* name;
    // No '=' gives null, while '=' with nothing behind it gives an empty string. The parser
    // depends on the difference: "efi" is ignored but "efi=" clears novamap.
    const char* value;  // nullptr: no value
    const char* rest;
  };
  // White space inside quotes does not end a word. The first '=' after the first byte splits it,
  // so "a==b" has the value "=b". Quotes are dropped where they open the word or the value, so
  // a="x y" gives x y, while b"c d" keeps its quotes.
  const Case cases[] = {
      {"quiet rest", "quiet", nullptr, "rest"},
      {"a=b \t c", "a", "b", "c"},
      {"a= c", "a", "", "c"},
      {"a", "a", nullptr, ""},
      {"a==b", "a", "=b", ""},
      {"=a=b", "=a", "b", ""},        // '=' as first byte does not split
      {"\"quiet\" x", "quiet", nullptr, "x"},
      {"\"=a\"", "=a", nullptr, ""},
      {"a=\"x y\" z", "a", "x y", "z"},
      {"a=\"\"", "a", "", ""},
      {"a=\"", "a", "", ""},
      {"\"a=b\"", "a", "b", ""},
      {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},  // inner quotes stay
      {"a=b\"c d\"", "a", "b\"c d\"", ""},
      {"x=\"a=b\"", "x", "a=b", ""},
      {"\"", "", nullptr, ""},
      {"\" quiet", " quiet", nullptr, ""},  // the quote never closes
      // A quoted name with a space: the word splits at '=', and only a
      // quote that is the word's last byte is dropped, so the closing
      // quote of the name stays.
      {"\"a b\"=c rest", "a b\"", "c", "rest"},
      {"\"a b\"=\"c\"", "a b\"", "c", ""},
      // 0xa0 is white space, also as the second byte of U+00A0 and U+0120.
      {"x\xc2\xa0y", "x\xc2", nullptr, "y"},
      {"x=\xc4\xa0y", "x", "\xc4", "y"},
  };
  for (const Case& c : cases) {
    // The splitter ends name and value with NULs inside the text it is given, so it needs a
    // writable copy, and that copy must outlive the returned pointers.
    std::string buffer(c.text);
    char* name = nullptr;
    // Starts as a non-null pointer, so the null check below passes only if the call stored null
    // itself.
    char* value = reinterpret_cast<char*>(1);
    const char* rest = split_next_option(buffer.data(), &name, &value);
    EXPECT_STREQ(name, c.name) << c.text;
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.text;
    } else {
      EXPECT_STREQ(value, c.value) << c.text;
    }
    EXPECT_STREQ(rest, c.rest) << c.text;
    EXPECT_GE(rest, buffer.data());
    // The rest may point at the terminating NUL but not past it, which is what lets a caller loop
    // until it reads an empty string.
    EXPECT_LE(rest, buffer.data() + buffer.size());
  }
}

// The scalar options after a parse. The video request is compared separately, in VideoRequests.
struct OptionState {
  int32_t threshold;
  uint8_t noinitrd;
  uint8_t novamap;
  uint8_t pci_dma;
};

using efi_options_test::reset_options;

// Gives each test a fresh firmware and default options. Tests that parse more than once must reset
// the options themselves.
class ParseStubOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    system_table = firmware_.table();
    reset_options();
  }
  void TearDown() override {
    reset_options();
    system_table = nullptr;
  }
  fake::FakeFirmware firmware_;
};

TEST_F(ParseStubOptions, Effects) {
  struct Case {
    const char* line;
    OptionState expect;
  };
  // The threshold starts at 7, "quiet" makes it 4 and "debug" in an efi list makes it 10. Names
  // match whole and by case, and a value on "quiet" or "noinitrd" is ignored, so "noinitrd=0"
  // still sets the flag. Words inside a quoted value are not options: a="b quiet" changes nothing.
  const Case cases[] = {
      {"", {7, 0, 0, 0}},
      {" \t\xa0 ", {7, 0, 0, 0}},
      {"quiet", {4, 0, 0, 0}},
      {"\t quiet", {4, 0, 0, 0}},
      {"quiet=1", {4, 0, 0, 0}},
      {"\"quiet\"", {4, 0, 0, 0}},
      {"Quiet QUIET quiet2", {7, 0, 0, 0}},
      {"noinitrd=0", {7, 1, 0, 0}},
      {"root=/dev/vda noinitrd console=ttyAMA0", {7, 1, 0, 0}},
      // Order: the last of "quiet" and "efi=debug" wins.
      {"quiet efi=debug", {10, 0, 0, 0}},
      {"efi=debug quiet", {4, 0, 0, 0}},
      // Every "efi" list rewrites novamap.
      {"efi=novamap", {7, 0, 1, 0}},
      {"efi=novamap efi=debug", {10, 0, 0, 0}},
      {"efi=novamap efi=", {7, 0, 0, 0}},
      {"efi=novamap efi", {7, 0, 1, 0}},  // no value: ignored
      {"efi=,novamap", {7, 0, 1, 0}},
      {"efi=novamapx", {7, 0, 0, 0}},
      {"efi=\"novamap,debug\"", {10, 0, 1, 0}},
      {"\"efi=novamap\"", {7, 0, 1, 0}},
      // The PCI tokens: "no_" wins within one list; a list naming neither
      // leaves the flag alone.
      {"efi=disable_early_pci_dma", {7, 0, 0, 1}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {7, 0, 0, 0}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {7, 0, 0, 0}},
      {"efi=disable_early_pci_dma efi=debug", {10, 0, 0, 1}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {7, 0, 0, 0}},
      {"efi=nochunk,bogus", {7, 0, 0, 0}},
      // "--" ends parsing only without a value.
      {"-- quiet", {7, 0, 0, 0}},
      {"noinitrd -- quiet", {7, 1, 0, 0}},
      {"--=x quiet", {4, 0, 0, 0}},
      {"--= quiet", {4, 0, 0, 0}},
      {"\"--\" quiet", {7, 0, 0, 0}},
      {"x=\"a -- b\" quiet", {4, 0, 0, 0}},
      {"a=\"b quiet\"", {7, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Parsing changes only the options a line names, so without the reset a row would inherit the
    // results of the one before.
    reset_options();
    // The parser splits a text by writing into it, so this copy shows that it worked on a
    // duplicate and left the caller's line alone.
    const std::string before(c.line);
    ASSERT_EQ(parse_stub_options(c.line), EFI_SUCCESS) << c.line;
    EXPECT_EQ(message_threshold, c.expect.threshold) << c.line;
    EXPECT_EQ(opt_noinitrd, c.expect.noinitrd) << c.line;
    EXPECT_EQ(opt_novamap, c.expect.novamap) << c.line;
    EXPECT_EQ(opt_disable_early_pci_dma, c.expect.pci_dma) << c.line;
    EXPECT_EQ(before, c.line) << "the command line was modified";
  }
  EXPECT_EQ(firmware_.console_text(), "") << "options print nothing";
}

TEST_F(ParseStubOptions, WorkingCopyIsOnePoolBlockFreedAfter) {
  const char* line = "root=/dev/vda quiet";
  ASSERT_EQ(parse_stub_options(line), EFI_SUCCESS);
  const auto allocations = firmware_.calls(fake::Service::AllocatePool);
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].arg<EFI_MEMORY_TYPE>(0), EfiLoaderData);
  // The 19 bytes of the line and its NUL, 20 in all.
  EXPECT_EQ(allocations[0].arg<UINTN>(1), strlen(line) + 1);
  EXPECT_EQ(firmware_.count(fake::Service::FreePool), 1u);
  EXPECT_TRUE(firmware_.pools().empty());
}

TEST_F(ParseStubOptions, LooksAtFirst1023BytesOnly) {
  // " quiet" ends at byte 1023 in the first line and at 1024 in the second.
  const std::string whole = std::string(1017, 'a') + " quiet";
  // 1018 + 6 = 1024 bytes, one too many: the copy ends in "quie", which names no option, so the
  // threshold stays at 7.
  const std::string over = std::string(1018, 'a') + " quiet";
  ASSERT_EQ(parse_stub_options(whole.c_str()), EFI_SUCCESS);
  EXPECT_EQ(message_threshold, 4);
  // The first parse left the threshold at 4, which would hide whether the second one changed it.
  reset_options();
  // Drops the first parse's allocation from the record, so the count below covers the second parse
  // alone.
  firmware_.clear_calls();
  ASSERT_EQ(parse_stub_options(over.c_str()), EFI_SUCCESS);
  EXPECT_EQ(message_threshold, 7);
  const auto allocations = firmware_.calls(fake::Service::AllocatePool);
  ASSERT_EQ(allocations.size(), 1u);
  // The block is capped at 1023 bytes of text plus the NUL, however long the line is.
  EXPECT_EQ(allocations[0].arg<UINTN>(1), 1024u);
}

// A null line counts as success and returns before any pool call.
TEST_F(ParseStubOptions, NullLineDoesNothing) {
  EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(firmware_.count(fake::Service::AllocatePool), 0u);
}

TEST_F(ParseStubOptions, AllocationFailureAppliesNothing) {
  firmware_.fail(fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  // The line names an option for each variable checked below, so a parser that applied some of
  // them before allocating would be noticed.
  EXPECT_EQ(parse_stub_options("quiet noinitrd efi=novamap,disable_early_pci_dma video=efifb:auto"),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(message_threshold, 7);
  EXPECT_EQ(opt_noinitrd, 0);
  EXPECT_EQ(opt_novamap, 0);
  EXPECT_EQ(opt_disable_early_pci_dma, 0);
  EXPECT_EQ(video_request.kind, VIDEO_NONE);
  EXPECT_EQ(firmware_.console_text(), "");
  // A failed allocation leaves nothing to free, so FreePool must not be called.
  EXPECT_EQ(firmware_.count(fake::Service::FreePool), 0u);
}

// Compares field by field, so any padding bytes in the structure have no say in the result.
bool same_request(const VideoRequest& a, const VideoRequest& b) {
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.format == b.format && a.depth == b.depth;
}

TEST_F(ParseStubOptions, VideoRequests) {
  struct Case {
    const char* line;
    VideoRequest expect;
  };
  // The value reset_options() sets. A row expecting it says that the line was rejected or ignored
  // without touching the request.
  constexpr VideoRequest none = {VIDEO_NONE, 0, 0, 0, 0};
  // Numbers are cut to the width of their field: 4294967298 is 2^32 + 2 and gives mode 2, and
  // depth 264 is 256 + 8 and gives 8. Format is -1 when none is named, 0 for rgb and 1 for bgr. An
  // item with bytes left over is dropped whole: "mode=09" reads octal 0 and stops at the 9. Mode
  // number and width share a field, so "1024x768-bgr,mode=2" replaces 1024 by 2 and leaves height
  // and format.
  const Case cases[] = {
      {"video=efifb:mode=7", {VIDEO_MODE_NUMBER, 7, 0, 0, 0}},
      {"video=efifb:mode=0x10", {VIDEO_MODE_NUMBER, 16, 0, 0, 0}},
      {"video=efifb:mode=0X1f", {VIDEO_MODE_NUMBER, 31, 0, 0, 0}},
      {"video=efifb:mode=010", {VIDEO_MODE_NUMBER, 8, 0, 0, 0}},
      {"video=efifb:mode=", {VIDEO_MODE_NUMBER, 0, 0, 0, 0}},
      {"video=efifb:mode=,auto", {VIDEO_AUTO, 0, 0, 0, 0}},
      {"video=efifb:mode=4294967298", {VIDEO_MODE_NUMBER, 2, 0, 0, 0}},
      {"video=efifb:mode=12a", none},
      {"video=efifb:mode=0x", none},
      {"video=efifb:mode=09", none},
      {"video=efifb:mode 1", none},
      {"video=efifb:1024x768", {VIDEO_RESOLUTION, 1024, 768, -1, 0}},
      {"video=efifb:1024x768-rgb", {VIDEO_RESOLUTION, 1024, 768, 0, 0}},
      {"video=efifb:1024x768-bgr", {VIDEO_RESOLUTION, 1024, 768, 1, 0}},
      {"video=efifb:1024x768-16", {VIDEO_RESOLUTION, 1024, 768, -1, 16}},
      {"video=efifb:1024x768-264", {VIDEO_RESOLUTION, 1024, 768, -1, 8}},
      {"video=efifb:4294967297x2", {VIDEO_RESOLUTION, 1, 2, -1, 0}},
      {"video=efifb:0x0", {VIDEO_RESOLUTION, 0, 0, -1, 0}},
      {"video=efifb:1024X768", none},
      {"video=efifb:1024x768-rgbx", none},
      {"video=efifb:1024x768-rgb-16", none},
      {"video=efifb:1024x768-", none},
      {"video=efifb:1024x768-x", none},
      {"video=efifb:1024x", none},
      {"video=efifb:1024x-5", none},
      {"video=efifb:1024", none},
      {"video=efifb:1024x768x", none},
      // Later items overwrite; auto and list write only the kind.
      {"video=efifb:1024x768,auto", {VIDEO_AUTO, 1024, 768, -1, 0}},
      {"video=efifb:list,bogus", {VIDEO_LIST, 0, 0, 0, 0}},
      {"video=efifb:auto,list", {VIDEO_LIST, 0, 0, 0, 0}},
      {"video=efifb:1024x768-bgr,mode=2", {VIDEO_MODE_NUMBER, 2, 768, 1, 0}},
      {"video=efifb:,auto", {VIDEO_AUTO, 0, 0, 0, 0}},
      {"video=efifb:autox,800x600", {VIDEO_RESOLUTION, 800, 600, -1, 0}},
      {"video=efifb:mode=1,listx", {VIDEO_MODE_NUMBER, 1, 0, 0, 0}},
      {"video=efifb:auto,", {VIDEO_AUTO, 0, 0, 0, 0}},
      {"video=efifb:", none},
      // A later "video" continues on the same request.
      {"video=efifb:800x600-32 video=efifb:mode=3", {VIDEO_MODE_NUMBER, 3, 600, -1, 32}},
      {"video=efifb:800x600 video=efifb:list", {VIDEO_LIST, 800, 600, -1, 0}},
      {"video=efifb:mode=3 video=vesafb:list", {VIDEO_MODE_NUMBER, 3, 0, 0, 0}},
      {"video=efifb:auto -- video=efifb:list", {VIDEO_AUTO, 0, 0, 0, 0}},
      {"video=\"efifb:auto\"", {VIDEO_AUTO, 0, 0, 0, 0}},
      {"video=efifb", none},
      {"video=efifbx:auto", none},
      {"video=vesafb:auto", none},
      {"video=foo,efifb:auto", none},
      {"video", none},
      {"Video=efifb:auto", none},
  };
  for (const Case& c : cases) {
    // A later request keeps the fields it does not write, so leftovers from the previous row would
    // show up in this one.
    reset_options();
    ASSERT_EQ(parse_stub_options(c.line), EFI_SUCCESS) << c.line;
    // One check covers the whole request, so the message spells out the fields. The cast prints
    // depth as a number even if its type is a character type.
    EXPECT_TRUE(same_request(video_request, c.expect))
        << c.line << ": kind " << video_request.kind << " " << video_request.mode_or_width << "x"
        << video_request.height << " format " << video_request.format << " depth "
        << int(video_request.depth);
  }
}

}  // namespace
