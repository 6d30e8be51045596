// The image's memory and string routines (built here into namespace
// quelm_lib) against the host C library as the oracle.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lib/fatal_reports.h"
#include "lib/include/string.h"

namespace quelm_lib {
// The last argument is the size of the object s points into; a max above it must end in
// report_buffer_overflow, defined below.
size_t __strnlen_chk(const char* s, size_t max, size_t object_size);
}

namespace {

using Buffer = std::vector<unsigned char>;

// The comparison routines promise only the sign of their result, so both sides are reduced to -1,
// 0 or 1 before they are compared.
int sign(int x) { return (x > 0) - (x < 0); }

// A buffer whose bytes all differ from their neighbours, so a byte copied
// from the wrong place shows.
Buffer pattern(size_t size, unsigned seed) {
  Buffer b(size);
  // i * 7 alone repeats every 256 bytes; adding i >> 8 makes byte 256 equal seed + 1 instead of
  // seed, so a copy displaced by 256 shows too.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 8));
  return b;
}

constexpr size_t kArena = 160;
constexpr size_t kMaxLength = 72;  // several word blocks plus a tail
const size_t kLongLengths[] = {255, 256, 257, 1021};

std::vector<size_t> lengths() {
  std::vector<size_t> all;
  for (size_t n = 0; n <= kMaxLength; ++n) all.push_back(n);
  all.insert(all.end(), std::begin(kLongLengths), std::end(kLongLengths));
  return all;
}

TEST(Memcpy, EveryAlignmentAndLength) {
  for (size_t n : lengths()) {
    for (size_t d = 0; d < 4; ++d) {
      for (size_t s = 0; s < 4; ++s) {
        const Buffer src = pattern(n + 8, 3);
        // At the largest offset the copy ends at n + 7, leaving 9 bytes behind it and at least 4
        // in front; comparing whole buffers therefore also catches writes outside the range.
        Buffer mine = pattern(n + 16, 200), oracle = mine;
        void* answer = quelm_lib::memcpy(mine.data() + 4 + d, src.data() + s, n);
        ::memcpy(oracle.data() + 4 + d, src.data() + s, n);
        ASSERT_EQ(answer, mine.data() + 4 + d);
        ASSERT_EQ(mine, oracle) << "n=" << n << " dst+" << d << " src+" << s;
      }
    }
  }
}

TEST(Memmove, OverlapBothWays) {
  for (size_t n : lengths()) {
    const size_t arena = n + 2 * 24;
    for (size_t s = 0; s < 24; s += 1) {
      // With d below s an ascending copy is right; above it, a descending one. For s = 10, d = 12,
      // n = 5, copying upwards would overwrite byte 12 before reading it.
      for (size_t d = 0; d < 2 * 24 && d + n <= arena; ++d) {
        Buffer mine = pattern(arena, 11), oracle = mine;
        void* answer = quelm_lib::memmove(mine.data() + d, mine.data() + s, n);
        ::memmove(oracle.data() + d, oracle.data() + s, n);
        ASSERT_EQ(answer, mine.data() + d);
        ASSERT_EQ(mine, oracle) << "n=" << n << " dst+" << d << " src+" << s;
      }
    }
  }
}

TEST(Memset, EveryAlignmentLengthAndValue) {
  // Only the low byte counts: 0x180 must fill with 0x80 and -1 with 0xff. A word fill built from
  // the unmasked value would spill into neighbouring bytes.
  for (int value : {0, 0x5a, 0xff, 0x180, -1}) {
    for (size_t n : lengths()) {
      for (size_t d = 0; d < 4; ++d) {
        Buffer mine = pattern(n + 12, 1), oracle = mine;
        void* answer = quelm_lib::memset(mine.data() + 4 + d, value, n);
        ::memset(oracle.data() + 4 + d, value, n);
        ASSERT_EQ(answer, mine.data() + 4 + d);
        ASSERT_EQ(mine, oracle) << "n=" << n << " dst+" << d << " value " << value;
      }
    }
  }
}

TEST(Memcmp, OrderAndLength) {
  const Buffer a = pattern(kArena, 5);
  for (size_t n = 0; n < 40; ++n) {
    for (size_t at = 0; at < n; ++at) {
      // 0x7f and 0x80 straddle the sign bit, so comparing bytes as signed char would give the
      // wrong order.
      for (unsigned char other : {0x00, 0x7f, 0x80, 0xff}) {
        Buffer b = a;
        b[at] = other;
        ASSERT_EQ(sign(quelm_lib::memcmp(a.data(), b.data(), n)),
                  sign(::memcmp(a.data(), b.data(), n)))
            << "n=" << n << " differs at " << at;
      }
    }
    // Also the only check of n = 0, for which the loop above does not run.
    ASSERT_EQ(quelm_lib::memcmp(a.data(), a.data(), n), 0);
  }
}

TEST(Memchr, FoundNotFoundAndBounded) {
  const char text[] = "abc\0abcXdef";  // an embedded NUL
  const size_t size = sizeof(text);
  // 'X' + 0x100 must be found as 'X', at index 7: null up to n = 7, a match from n = 8.
  for (int c : std::initializer_list<int>{'a', 'X', 'f', 0, 'z', 'X' + 0x100, 0x80}) {
    for (size_t n = 0; n <= size; ++n) {
      ASSERT_EQ(quelm_lib::memchr(text, c, n), ::memchr(text, c, n)) << "c=" << c << " n=" << n;
    }
  }
}

// "ab\0cd" ends at its embedded NUL, so it must compare equal to "ab" although the bytes behind
// differ.
const char* const kStrings[] = {"", "a", "ab", "abc", "abd", "abcd", "b", "\x80", "\xff", "a\x80",
                                "hello world", "hello", "hellp", "aaaab", "ab\0cd"};

TEST(StringLength, StrlenAndStrnlen) {
  for (const char* s : kStrings) {
    EXPECT_EQ(quelm_lib::strlen(s), ::strlen(s)) << s;
    for (size_t max = 0; max <= 14; ++max) {
      EXPECT_EQ(quelm_lib::strnlen(s, max), ::strnlen(s, max)) << s << " max " << max;
    }
  }
}

TEST(StringCompare, StrcmpAndStrncmp) {
  for (const char* a : kStrings) {
    for (const char* b : kStrings) {
      EXPECT_EQ(sign(quelm_lib::strcmp(a, b)), sign(::strcmp(a, b))) << a << " / " << b;
      for (size_t n = 0; n <= 12; ++n) {
        EXPECT_EQ(sign(quelm_lib::strncmp(a, b, n)), sign(::strncmp(a, b, n)))
            << a << " / " << b << " n " << n;
      }
    }
  }
}

TEST(StringSearch, StrchrAndStrrchr) {
  for (const char* s : kStrings) {
    // Searching for 0 must return the address of the terminator, not null.
    for (int c : std::initializer_list<int>{'a', 'b', 'd', 'l', 'o', 0, 0x80, 0xff, 'z', 'a' + 0x100}) {
      EXPECT_EQ(quelm_lib::strchr(s, c), ::strchr(s, c)) << s << " c=" << c;
      EXPECT_EQ(quelm_lib::strrchr(s, c), ::strrchr(s, c)) << s << " c=" << c;
    }
  }
}

TEST(StringSearch, Strstr) {
  // "aaab" in "aaaab" fails on its fourth character at index 0 and must be retried from index 1;
  // "worlds" runs out of haystack after "world".
  const char* const needles[] = {"", "a", "ab", "aab", "aaab", "aaaab", "aaaaab", "b", "lo w",
                                 "world", "worlds", "\x80", "d"};
  for (const char* haystack : kStrings) {
    for (const char* needle : needles) {
      EXPECT_EQ(quelm_lib::strstr(haystack, needle), ::strstr(haystack, needle))
          << haystack << " / " << needle;
    }
  }
}

// Thrown by the report functions below, which must not return, so that a test can regain control
// and see which one was called.
struct Halted {
  std::string message;
};

TEST(StrnlenChk, ChecksTheBoundAgainstTheObject) {
  const char text[8] = "abcdef";
  // A bound equal to the object size is still allowed; 9 is the first one refused.
  EXPECT_EQ(quelm_lib::__strnlen_chk(text, 8, sizeof(text)), 6u);
  EXPECT_EQ(quelm_lib::__strnlen_chk(text, 3, sizeof(text)), 3u);
  try {
    quelm_lib::__strnlen_chk(text, 9, sizeof(text));
    FAIL() << "a bound past the object was accepted";
  } catch (const Halted& halted) {
    EXPECT_EQ(halted.message, "strnlen");
  }
}

}  // namespace

extern "C" [[noreturn]] void report_buffer_overflow(const char* routine) {
  throw Halted{routine};
}
// No test expects this report or the next, so a throw from either fails the running test.
extern "C" [[noreturn]] void report_division_by_zero() { throw Halted{"division"}; }
extern "C" [[noreturn]] void report_stack_corruption() { throw Halted{"stack"}; }
