#include "efi/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/options_state.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace efi {
namespace {

using fake::FakeFirmware;
using fake::Service;

class Console : public ::testing::Test {
 protected:
  explicit Console(fake::Options options = {}) : fw_(options) { system_table = fw_.table(); }
  ~Console() override {
    system_table = nullptr;
    efi_options_test::reset_options();
  }

  const std::vector<std::u16string>& chunks() { return fw_.console_out().chunks; }
  // Raw UTF-16 units, so carriage returns and surrogate halves can be compared exactly.
  const std::u16string& units() { return fw_.console_out().written; }

  FakeFirmware fw_;
};

struct LevelCase {
  int32_t threshold;
  const char* format;
  const char* shown;
  // Counts the formatted bytes without the prefix or the added carriage returns: "hello\n" gives 6
  // although 17 characters are shown. A hidden message gives 0.
  int32_t result;
};

// A numbered level is shown only when it is below the threshold: level 0 is hidden at 0 and shown
// at 1. Plain and continued text gets no prefix and passes at threshold 4 or 7, but a threshold of
// -1 silences it too.
TEST_F(Console, LevelsAgainstThreshold) {
  const LevelCase cases[] = {
      {7, LEVEL_DEBUG "DEBUG: hidden\n", "", 0},
      {7, LEVEL_INFO "hello\n", "EFI stub: hello\r\n", 6},
      {7, "plain\n", "plain\r\n", 6},
      {7, LEVEL_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
      {4, LEVEL_WARNING "WARNING: w\n", "", 0},
      {4, LEVEL_INFO "info\n", "", 0},
      {4, LEVEL_ERROR "ERROR: e", "EFI stub: ERROR: e", 8},
      {4, "plain", "plain", 5},
      {10, LEVEL_DEBUG "DEBUG: d", "EFI stub: DEBUG: d", 8},
      {0,
       "\x01"
       "0zero",
       "", 0},
      {1,
       "\x01"
       "0zero",
       "EFI stub: zero", 4},
      {7, LEVEL_CONTINUE "more", "more", 4},
      {-1, LEVEL_CONTINUE "more", "", 0},
      {-1, "plain", "", 0},
      // Not a level: the 0x01 byte is printed like any other.
      {7,
       "\x01"
       "8x",
       "\x01"
       "8x",
       3},
      {7,
       "\x01"
       "Ax",
       "\x01"
       "Ax",
       3},
  };
  for (const LevelCase& c : cases) {
    fw_.clear_console();
    message_threshold = c.threshold;
    EXPECT_EQ(stub_print(c.format), c.result) << "threshold " << c.threshold << " " << c.format;
    EXPECT_EQ(fw_.console_text(), c.shown) << "threshold " << c.threshold << " " << c.format;
  }
}

TEST_F(Console, PrefixTextAndNoticeAreSeparateWrites) {
  EXPECT_EQ(stub_print(LEVEL_INFO "n=%d %s\n", 42, "ok"), 8);
  EXPECT_EQ(chunks(), (std::vector<std::u16string>{u"EFI stub: ", u"n=42 ok\r\n"}));

  fw_.clear_console();
  const std::string long_text(300, 'x');
  EXPECT_EQ(stub_print(LEVEL_ERROR "%s", long_text.c_str()), -1);
  // The 255 kept characters exceed one output chunk, so only the first and last writes are pinned
  // here; the joined text is checked below.
  ASSERT_GE(chunks().size(), 3u);
  EXPECT_EQ(chunks().front(), u"EFI stub: ");
  EXPECT_EQ(chunks().back(), u"[Message truncated]\r\n");
  EXPECT_EQ(fw_.console_text(),
            "EFI stub: " + long_text.substr(0, 255) + "[Message truncated]\r\n");
}

// The limit is inclusive: 255 bytes print whole and return 255, while 256 bytes return -1 and
// print the first 255 followed by the notice.
TEST_F(Console, TruncationAt255Bytes) {
  for (const size_t length : {254u, 255u, 256u, 1000u}) {
    fw_.clear_console();
    const std::string text(length, 'a');
    const int32_t result = stub_print("%s", text.c_str());
    if (length <= 255) {
      EXPECT_EQ(result, int32_t(length));
      EXPECT_EQ(fw_.console_text(), text);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(fw_.console_text(), text.substr(0, 255) + "[Message truncated]\r\n");
    }
  }
}

// The whole character is dropped: 254 + 3 = 257 exceeds 255, so the output keeps 254 bytes and
// leaves the last one unused.
TEST_F(Console, TruncationNeverSplitsAWideCharacter) {
  // 254 bytes, then a 3-byte character that would end past byte 255.
  const std::string text(254, 'b');
  EXPECT_EQ(stub_print("%s%ls", text.c_str(), u"\u20ac"), -1);
  EXPECT_EQ(fw_.console_text(), text + "[Message truncated]\r\n");
}

TEST_F(Console, LineFeedGetsCarriageReturn) {
  console_write("a\nb");
  EXPECT_EQ(units(), u"a\r\nb");
}

// Bytes that do not form a valid sequence each become the unit of the same value, so nothing is
// lost: c0 80 yields U+00C0 and U+0080. Literals such as "\xc3" "A" are split because the hex
// escape would otherwise swallow the letter.
TEST_F(Console, Utf8Decoding) {
  const std::pair<const char*, std::u16string> cases[] = {
      {"\xc3\xa9", u"\u00e9"},
      {"\xc3"
       "A",
       u"\u00c3"
       "A"},
      {"\xc0\x80", u"\u00c0\u0080"},                      // overlong
      {"\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},            // overlong 3-byte
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},            // encoded surrogate
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},  // U+10FFFF
      {"\xe2\x82", u"\u00e2\u0082"},          // cut by the NUL
      {"\x80"
       "a",
       u"\u0080"
       "a"},  // stray continuation
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
  };
  for (const auto& [text, expected] : cases) {
    fw_.clear_console();
    console_write(text);
    EXPECT_EQ(units(), expected) << fake::to_utf8(expected);
  }
}

// A chunk is sent once it holds at least 126 units. One step can add two, so 125 letters plus CR
// LF reach 127, the largest chunk, and neither a CR LF nor a surrogate pair is split. The 300
// letters go out as 126 + 126 + 48.
TEST_F(Console, ChunksOfAtMost127Units) {
  console_write(std::string(300, 'a').c_str());
  ASSERT_EQ(chunks().size(), 3u);
  EXPECT_EQ(chunks()[0].size(), 126u);
  EXPECT_EQ(chunks()[1].size(), 126u);
  EXPECT_EQ(chunks()[2].size(), 48u);

  // Two units at once: a line feed, then a surrogate pair, straddling the
  // flush point.
  fw_.clear_console();
  console_write(
      (std::string(125, 'a') + "\n" + std::string(124, 'a') + "\xf0\x9f\x98\x80z").c_str());
  ASSERT_EQ(chunks().size(), 3u);
  EXPECT_EQ(chunks()[0].size(), 127u);
  EXPECT_EQ(chunks()[0].substr(125), u"\r\n");
  EXPECT_EQ(chunks()[1].size(), 126u);
  EXPECT_EQ(chunks()[2], u"z");
}

TEST_F(Console, EmptyTextWritesNothing) {
  console_write("");
  EXPECT_EQ(fw_.count(Service::ConOut_OutputString), 0u);
}

TEST_F(Console, FailingOutputIsIgnored) {
  fw_.fail(Service::ConOut_OutputString, EFI_DEVICE_ERROR, 1, 0);
  EXPECT_EQ(console_write_utf16(u"x"), EFI_DEVICE_ERROR);
  // The result is still 14, the length of "still counted\n", rather than a status. The three calls
  // counted next are the direct write, the prefix and the text.
  EXPECT_EQ(stub_print(LEVEL_INFO "still %s\n", "counted"), 14);
  EXPECT_EQ(fw_.count(Service::ConOut_OutputString), 3u);
}

// The timeout is in microseconds.
constexpr uint32_t ten_seconds = 10'000'000;

TEST_F(Console, KeyArrivesBeforeTimeout) {
  fw_.queue_key({0, u'y'}, 5'000'000 * fake::ticks_per_microsecond);
  // The key event is waited on first, the timer second.
  std::vector<EFI_EVENT> waited;
  // Copies the event list during the call, since the array belongs to the caller and may not
  // outlive it. Returning nullopt supplies no status, leaving the fake to carry out the wait.
  fw_.hook(Service::WaitForEvent, [&](const fake::Call& call) -> std::optional<EFI_STATUS> {
    EFI_EVENT* events = call.arg<EFI_EVENT*>(1);
    waited.assign(events, events + call.arg<UINTN>(0));
    return std::nullopt;
  });
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_with_timeout(ten_seconds, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  ASSERT_EQ(waited.size(), 2u);
  EXPECT_EQ(waited[0], fw_.table()->ConIn->WaitForKey);
  EXPECT_EQ(fw_.now(), 5'000'000 * fake::ticks_per_microsecond);
  EXPECT_EQ(fw_.open_events(), 0u);
}

TEST_F(Console, TimeoutWithoutKey) {
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_with_timeout(ten_seconds, &key), EFI_TIMEOUT);
  // The clock stops exactly at the deadline, and no keystroke is read once the timer has won.
  EXPECT_EQ(fw_.now(), uint64_t(ten_seconds) * fake::ticks_per_microsecond);
  EXPECT_EQ(fw_.count(Service::ConIn_ReadKeyStroke), 0u);
  EXPECT_EQ(fw_.open_events(), 0u);

  const auto create = fw_.calls(Service::CreateEvent);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].args[0], EVT_TIMER);
  EXPECT_EQ(create[0].args[1], 0u);  // notification level
  EXPECT_EQ(create[0].args[2], 0u);  // no notification function
  EXPECT_EQ(create[0].args[3], 0u);  // no context
}

TEST_F(Console, TriggerTimeIsComputedIn64Bits) {
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_with_timeout(0xffffffffu, &key), EFI_TIMEOUT);
  const auto timer = fw_.calls(Service::SetTimer);
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0].args[1], TimerRelative);
  // Timer units are 100 ns, ten per microsecond. The product 42,949,672,950 does not fit in 32
  // bits, so a narrower multiplication would shorten the wait.
  EXPECT_EQ(timer[0].args[2], 0xffffffffull * 10);
}

TEST_F(Console, ServiceFailuresAreAnsweredAndTheTimerClosed) {
  struct FailCase {
    Service service;
    // False only for CreateEvent, whose failure leaves no timer to close.
    bool closes;
  };
  const FailCase cases[] = {
      {Service::CreateEvent, false},
      {Service::SetTimer, true},
      {Service::WaitForEvent, true},
      {Service::ConIn_ReadKeyStroke, true},
  };
  for (const FailCase& c : cases) {
    // Resets the call record so that the CloseEvent count covers this case alone.
    fw_.clear_calls();
    // With a key ready the wait can end by key, which the ReadKeyStroke case needs to reach its
    // failing call.
    fw_.queue_key({0, u'k'});
    fw_.fail(c.service, EFI_DEVICE_ERROR);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_with_timeout(ten_seconds, &key), EFI_DEVICE_ERROR)
        << fake::service_name(c.service);
    EXPECT_EQ(fw_.count(Service::CloseEvent), c.closes ? 1u : 0u) << fake::service_name(c.service);
    EXPECT_EQ(fw_.open_events(), 0u) << fake::service_name(c.service);
  }
}

class ConsoleWithoutInput : public Console {
 protected:
  ConsoleWithoutInput() : Console(fake::Options{.console_input = false}) {}
};

TEST_F(ConsoleWithoutInput, WaitIsUnsupported) {
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_with_timeout(ten_seconds, &key), EFI_UNSUPPORTED);
  // The missing input is noticed before any firmware call, so no timer is created that would need
  // closing.
  EXPECT_TRUE(fw_.calls().empty());
}

}  // namespace
}  // namespace efi
