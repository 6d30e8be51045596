/*
 * Tests the stub's formatter and the small number helpers beside it. Hand-written rows pass
 * through expect_cases and run, which call the formatter on a guarded buffer and check both the
 * stored bytes and the returned length. A generated table and a spread of 64-bit values go through
 * expect_like_libc instead, which takes the host's snprintf as the reference. The two ways
 * complete each other: the rows pin down where the formatter departs from C, and the generated
 * test skips those combinations. The last tests call the digit writers and the number reader
 * directly.
 */
#include "efi/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace efi {
namespace {

// No format or argument in the tables contains this byte, so one that survives marks a position
// the formatter did not write. A new case that prints it would weaken the overrun check.
constexpr char sentinel = '~';

// Runs call into a buffer of size bytes inside a larger one filled with the
// sentinel, and checks that nothing past size was touched.  Answers the
// bytes up to the terminator (which may hold NULs or untouched sentinels)
// and the result.
struct Formatted {
  // Built with an explicit length, so bytes behind an embedded NUL take part in the comparison
  // too.
  std::string stored;
  int32_t result;
};
Formatted run(uint32_t size, const std::function<int32_t(char*, uint32_t)>& call) {
  // The 16 extra bytes are the guard: for size 4 the vector has 20 bytes, and indices 4 to 19 must
  // still hold the sentinel afterwards.
  std::vector<char> buffer(size + 16, sentinel);
  const int32_t result = call(buffer.data(), size);
  for (size_t i = size; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], sentinel) << "byte " << i << " past the size " << size << " was written";
  }
  // With no room there is no terminator to look for, and size - 1 below would wrap around to the
  // largest uint32_t.
  if (size == 0) return {"", result};
  // The terminator follows the text if the text fits, else it takes the last byte. For "abc" with
  // result 3, size 64 gives end 3, while size 2 gives end 1 and "a" is stored. The cast turns a
  // negative result into a huge number, so it falls into the size - 1 branch and never indexes
  // before the buffer.
  const uint32_t end = uint32_t(result) < size ? uint32_t(result) : size - 1;
  EXPECT_EQ(buffer[end], '\0') << "no terminator at " << end;
  return {std::string(buffer.data(), end), result};
}

struct Case {
  const char* what;
  // Counts the terminator. 64 holds every text in the tables, so a smaller number marks a case
  // about the end of the buffer.
  uint32_t size;
  std::function<int32_t(char*, uint32_t)> call;
  std::string stored;
  // The length of the whole text without its terminator, even if it was cut: "%10d" at size 4
  // stores three spaces and gives 10.
  int32_t result;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Formatted f = run(c.size, c.call);
    // EXPECT and not ASSERT, so that one failing row does not hide the rows after it; what names
    // the row in the message.
    EXPECT_EQ(f.stored, c.stored) << c.what;
    EXPECT_EQ(f.result, c.result) << c.what;
  }
}

// The lambda captures nothing, so the arguments must be literals, constants or objects with static
// storage; an ordinary local would not compile. They are evaluated anew at each call, which lets
// one entry run at many sizes.
#define FORMAT(...) [](char* b, uint32_t n) { return stub_snprintf(b, n, __VA_ARGS__); }

// Typed nulls, so that %s and %ls get the pointer type they read from the variable arguments.
const char* const null_text = nullptr;
const char16_t* const null_wide = nullptr;

// Cases chosen where an implementation is easy to get wrong, several of
// them where this formatter deliberately differs from the C library.
TEST(StubSnprintf, EdgeCases) {
  // A conversion the formatter does not accept ends the output at its percent sign: "a%zub" gives
  // "a" and 1, and the b after it is dropped as well. A null %s gives "(null)" only if the
  // precision has room for all six characters, so %.5s prints nothing and %.6s prints it whole.
  // The width still applies to the empty text, hence ten spaces for "%10.2s".
  const std::vector<Case> cases = {
      {"plain", 64, FORMAT("abc"), "abc", 3},
      {"plain cut", 2, FORMAT("abc"), "a", 3},
      {"size 1 keeps only the terminator", 1, FORMAT("abc"), "", 3},
      {"percent", 64, FORMAT("100%%"), "100%", 4},
      {"width on % ends", 64, FORMAT("a%5%b"), "a", 1},
      {"unknown qualifier ends", 64, FORMAT("a%zub", 5), "a", 1},
      {"lone %", 64, FORMAT("%"), "", 0},
      {"trailing %", 64, FORMAT("ab%"), "ab", 2},
      {"third l ends", 64, FORMAT("a%llld", 1LL), "a", 1},
      {"third h ends", 64, FORMAT("a%hhhd", 1), "a", 1},
      {"h then l ends", 64, FORMAT("a%hld", 1), "a", 1},
      {"floating point ends", 64, FORMAT("a%fb", 1.0), "a", 1},
      {"positional ends", 64, FORMAT("[%1$d]", 5), "[", 1},
      {"null s", 64, FORMAT("[%s]", null_text), "[(null)]", 8},
      {"null s precision 3", 64, FORMAT("[%.3s]", null_text), "[]", 2},
      {"null s precision 5", 64, FORMAT("[%.5s]", null_text), "[]", 2},
      {"null s precision 6", 64, FORMAT("[%.6s]", null_text), "[(null)]", 8},
      {"null ls", 64, FORMAT("[%ls]", null_wide), "[(null)]", 8},
      {"null s width", 64, FORMAT("[%10.2s]", null_text), "[          ]", 12},
      {"#x of 0", 64, FORMAT("[%#x]", 0), "[0x0]", 5},
      {"#.0x of 0", 64, FORMAT("[%#.0x]", 0), "[]", 2},
      {"#o of 8", 64, FORMAT("[%#o]", 8), "[010]", 5},
      {"#o of 0", 64, FORMAT("[%#o]", 0), "[0]", 3},
      {"#.0o of 0", 64, FORMAT("[%#.0o]", 0), "[0]", 3},
      {"p", 64, FORMAT("[%p]", reinterpret_cast<void*>(0x1234)), "[00001234]", 10},
      {"#p", 64, FORMAT("[%#p]", reinterpret_cast<void*>(0x1234)), "[0x00001234]", 12},
      {"p ignores qualifiers", 64, FORMAT("[%llp]", reinterpret_cast<void*>(0xab)), "[000000ab]",
       10},
      {"p of null", 64, FORMAT("[%p]", nullptr), "[00000000]", 10},
      {".0d of 0", 64, FORMAT("[%.0d]", 0), "[]", 2},
      {"+.0d of 0", 64, FORMAT("[%+.0d]", 0), "[+]", 3},
      {"negative * width", 64, FORMAT("[%*d]", -5, 42), "[42   ]", 7},
      {"negative * width clears 0", 64, FORMAT("[%0*d]", -4, 7), "[7   ]", 6},
      {"negative * precision keeps 0", 64, FORMAT("[%08.*d]", -1, 7), "[00000007]", 10},
      {"05d negative", 64, FORMAT("[%05d]", -42), "[-0042]", 7},
      {"8.5d negative", 64, FORMAT("[%8.5d]", -42), "[  -00042]", 10},
      {"+d", 64, FORMAT("[%+d]", 5), "[+5]", 4},
      {"space d", 64, FORMAT("[% d]", 5), "[ 5]", 4},
      {"+u", 64, FORMAT("[%+u]", 5), "[5]", 3},
      {"hhd", 64, FORMAT("[%hhd]", 0x1ff), "[-1]", 4},
      {"hhu", 64, FORMAT("[%hhu]", 0x1ff), "[255]", 5},
      {"#010x", 64, FORMAT("[%#010x]", 255), "[0x000000ff]", 12},
      {"-#8x", 64, FORMAT("[%-#8x]", 8), "[0x8     ]", 10},
      {"+5s", 64, FORMAT("[%+5s]", "hi"), "[   hi]", 7},
      {"05s pads with spaces", 64, FORMAT("[%05s]", "hi"), "[   hi]", 7},
      {"c of 0", 64, FORMAT("[%c]", 0), std::string("[\0]", 3), 3},
      {"lc of 0", 64, FORMAT("[%lc]", 0), "[]", 2},
      {".0lc ignores precision", 64, FORMAT("[%.0lc]", u'A'), "[A]", 3},
      {"lc euro", 64, FORMAT("[%lc]", 0x20ac), "[\xe2\x82\xac]", 5},
      {"lc lone surrogate", 64, FORMAT("[%lc]", 0xdc00), "[\xef\xbf\xbd]", 5},
      {"5lc counts UTF-8 bytes", 64, FORMAT("[%5lc]", 0xe9), "[   \xc3\xa9]", 7},
      {"lld min", 64, FORMAT("[%lld]", INT64_MIN), "[-9223372036854775808]", 22},
      {"llu max", 64, FORMAT("[%llu]", UINT64_MAX), "[18446744073709551615]", 22},
      {"llo max", 64, FORMAT("[%llo]", UINT64_MAX), "[1777777777777777777777]", 24},
      {"llX", 64, FORMAT("[%llX]", 0xFEDCBA9876543210ULL), "[FEDCBA9876543210]", 18},
      {"width past the buffer", 4, FORMAT("%10d", 1), "   ", 10},
      {"huge width only counts", 8, FORMAT("%2147483000d", 1), "       ", 2147483000},
  };
  // The last row stores seven spaces and the terminator in its 8 bytes, yet returns 2147483000.
  // That is just below INT32_MAX, so the count still fits the result type.
  expect_cases(cases);
}

TEST(StubSnprintf, Utf16Strings) {
  // Static, because the lambdas made by FORMAT have no captures and could not use automatic
  // arrays.
  static const char16_t a_euro[] = u"a\u20ac";
  static const char16_t abc_euro[] = u"abc\u20ac";
  static const char16_t a_e_euro[] = u"a\u00e9\u20ac";
  // An initializer list adds no terminator, so the closing 0 is written out. The surrogates stand
  // as numbers because a universal character name cannot spell one.
  static const char16_t high_a[] = {0xd800, u'A', 0};
  static const char16_t low_a[] = {0xdc00, u'A', 0};
  // One character made of two units: 0x10000 + (0x3d << 10) + 0x200 is U+1F600, four bytes in
  // UTF-8.
  static const char16_t pair[] = {0xd83d, 0xde00, 0};
  static const char16_t high_end[] = {u'x', 0xdbff, 0};
  // A character that does not fit before the end of the buffer is not left there in part. At size
  // 4, a_euro needs 4 bytes plus the terminator: 'a' stands at 0, a NUL at 1, an untouched
  // sentinel at 2 and the terminator at 3, while the result stays 4. Size 5 is the first that
  // holds it all.
  const std::vector<Case> cases = {
      {"3-byte char ending at the size is replaced", 4, FORMAT("%ls", a_euro),
       std::string("a\0~", 3), 4},
      {"3-byte char with room for the terminator", 5, FORMAT("%ls", a_euro), "a\xe2\x82\xac", 4},
      {"cut char leaves its NUL", 6, FORMAT("%ls", abc_euro), std::string("abc\0~", 5), 6},
      {"precision never splits", 64, FORMAT("%.3ls", a_e_euro), "a\xc3\xa9", 3},
      {"precision counts bytes", 64, FORMAT("%.6ls", a_e_euro), "a\xc3\xa9\xe2\x82\xac", 6},
      {"lone high surrogate", 64, FORMAT("%ls", high_a),
       "\xef\xbf\xbd"
       "A",
       4},
      {"lone low surrogate", 64, FORMAT("%ls", low_a),
       "\xef\xbf\xbd"
       "A",
       4},
      {"high surrogate exactly at the limit is left out", 64, FORMAT("%.3ls", high_a), "", 0},
      {"high surrogate below the limit", 64, FORMAT("%.4ls", high_a),
       "\xef\xbf\xbd"
       "A",
       4},
      {"pair", 64, FORMAT("%ls", pair), "\xf0\x9f\x98\x80", 4},
      {"pair over the limit", 64, FORMAT("[%.3ls]", pair), "[]", 2},
      {"high surrogate before the end", 64, FORMAT("%ls", high_end), "x\xef\xbf\xbd", 4},
      {"width counts UTF-8 bytes", 64, FORMAT("[%-6ls]", a_euro), "[a\xe2\x82\xac  ]", 8},
      {"star precision", 64, FORMAT("%.*ls", 1, a_euro), "a", 1},
  };
  // The limit is stricter for a high surrogate: %.3ls of high_a prints nothing although the
  // replacement is three bytes long, and %.4ls prints both the replacement and the A.
  expect_cases(cases);
}

// Every size from 0 to past the length: the stored text is the unbounded
// text cut to size - 1 bytes, and the result never changes.
TEST(StubSnprintf, EveryBufferSize) {
  // No %ls or %lc here: a wide character cut at the end leaves an inner NUL and untouched bytes,
  // so the stored bytes would not be a plain prefix of the whole text.
  const std::vector<std::function<int32_t(char*, uint32_t)>> calls = {
      FORMAT("x=%08.3d|%-5s|%#llx|%c", -7, "ab", 0x1234567890ULL, 'z'),
      FORMAT("%lld%llu", INT64_MIN, UINT64_MAX),
  };
  for (const auto& call : calls) {
    // The reference for the loop below. 256 bytes must hold the text in full, which the assertion
    // confirms before the text is used.
    const Formatted whole = run(256, call);
    ASSERT_LT(whole.result, 256);
    // The second format gives 20 + 20 = 40 bytes, so its sizes run from 0 to 42. Size 40 loses the
    // last byte to the terminator, 41 is the first that fits and 42 has one byte to spare.
    for (uint32_t size = 0; size <= uint32_t(whole.result) + 2; ++size) {
      const Formatted cut = run(size, call);
      EXPECT_EQ(cut.result, whole.result) << "size " << size;
      // substr stops at the end of the text by itself for the larger sizes. Size 0 needs its own
      // branch, as size - 1 would wrap and select the whole text.
      EXPECT_EQ(cut.stored, whole.stored.substr(0, size == 0 ? 0 : size - 1)) << "size " << size;
    }
  }
}

TEST(StubSnprintf, SizeZeroTouchesNothing) {
  char byte = sentinel;
  // 3 bytes for "abc" and 2 for "12": the count goes on although nothing can be stored.
  EXPECT_EQ(stub_snprintf(&byte, 0, "%s%d", "abc", 12), 5);
  EXPECT_EQ(byte, sentinel);
  // A null buffer is accepted along with size 0, so a text can be measured before there is storage
  // for it.
  EXPECT_EQ(stub_snprintf(nullptr, 0, "%s", "abc"), 3);
}

// The part of the formatter that agrees with the C library, compared with
// the host's snprintf over a generated table of formats and values.
template <typename... A>
void expect_like_libc(const std::string& format, A... args) {
  // Must hold every text the callers make. The returned length counts cut text too, so a longer
  // one would make the string copies below read past the array.
  char ours[512];
  char theirs[512];
  const int32_t our_length = stub_snprintf(ours, sizeof ours, format.c_str(), args...);
  const int their_length = snprintf(theirs, sizeof theirs, format.c_str(), args...);
  // The lengths have to agree before the copies rely on them. ASSERT leaves only this function, so
  // the caller goes on with its next value.
  ASSERT_EQ(our_length, their_length) << "format \"" << format << "\"";
  ASSERT_EQ(std::string(ours, size_t(our_length)), std::string(theirs, size_t(their_length)))
      << "format \"" << format << "\"";
}

// Supplies the int that each star in the format takes, in the order C reads them: width,
// precision, then the value. Two stars make four comparisons, from widths 9 and -9 with precisions
// 3 and -1. In C a negative width means left alignment in its absolute value, and a negative
// precision counts as none given.
template <typename V>
void expect_like_libc_with_stars(const std::string& format, bool width_star, bool precision_star,
                                 V value) {
  for (int width : {9, -9}) {
    for (int precision : {3, -1}) {
      if (width_star && precision_star) {
        expect_like_libc(format, width, precision, value);
      } else if (width_star) {
        expect_like_libc(format, width, value);
      } else if (precision_star) {
        expect_like_libc(format, precision, value);
      } else {
        expect_like_libc(format, value);
        // Without a star the further rounds would only repeat the same call.
        return;
      }
    }
  }
}

TEST(StubSnprintf, AgreesWithLibc) {
  const char* const widths[] = {"", "1", "6", "23", "*"};
  const char* const precisions[] = {"", ".", ".0", ".2", ".7", ".21", ".*"};
  // Bit i of flag_set picks flag_chars[i]: flag_set 5 has bits 0 and 2 set and gives "-+". Five
  // flags make the 32 subsets of the loop below.
  const char flag_chars[] = {'-', '0', '+', ' ', '#'};
  // Chosen around the edges of 8, 16 and 32 bits: 0x1ff prints as -1 with %hhd and 255 with %hhu,
  // and 0xffff prints as -1 with %hd.
  const int32_t words[] = {0,      1,       -1,     42,      -42,       255,       0x1ff,
                           0x7fff, -0x8000, 0xffff, 0x12345, INT32_MAX, INT32_MIN, -1000000000};
  // 4294967295 and 281474976710655 are the last values that fit in 32 and 48 bits, each followed
  // by its successor. 9999999999999999 and the value after it are where 16 decimal digits become
  // 17.
  const int64_t longs[] = {0,
                           1,
                           -1,
                           INT64_MIN,
                           INT64_MAX,
                           int64_t(UINT64_MAX - 1),
                           4294967295LL,
                           4294967296LL,
                           9999999999999999LL,
                           10000000000000000LL,
                           281474976710655LL,
                           281474976710656LL,
                           int64_t(0x8000000000000000ULL + 12345),
                           1844674407370955161LL,
                           -9999999999LL};
  // The longest has 23 characters, so it fills width 23 exactly and is cut by each fixed
  // precision, .21 included.
  const char* const strings[] = {"", "a", "hello", "a longer string of text"};
  const char* const qualifiers[] = {"", "h", "hh", "l", "ll"};

  size_t compared = 0;
  for (uint32_t flag_set = 0; flag_set < 32; ++flag_set) {
    std::string flags;
    for (int i = 0; i < 5; ++i) {
      if (flag_set & (1u << i)) flags += flag_chars[i];
    }
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        const bool width_star = width[0] == '*';
        // Looking at the first character is not enough here, since every precision but the empty
        // one begins with a dot.
        const bool precision_star = std::strcmp(precision, ".*") == 0;
        // The angle brackets show where padding begins and ends. Flags "-", width "6" and
        // precision ".2" give "<%-6.2", which becomes "<%-6.2ld>" once qualifier and conversion
        // are added.
        const std::string head = "<%" + flags + width + precision;
        for (const char conversion : {'d', 'i', 'u', 'o', 'x', 'X'}) {
          for (const char* qualifier : qualifiers) {
            const std::string format = head + qualifier + conversion + ">";
            const bool ll = std::strcmp(qualifier, "ll") == 0;
            const bool hex = conversion == 'x' || conversion == 'X';
            const bool alternate = flags.find('#') != std::string::npos;
            // '#' on d, i, u is undefined in C; ours ignores it.
            if (alternate && !hex && conversion != 'o') continue;
            if (ll) {
              for (int64_t v : longs) {
                // %#x of 0 is "0x0" here, "0" in C.
                if (alternate && hex && v == 0) continue;
                expect_like_libc_with_stars(format, width_star, precision_star, v);
                // Counts a value once, though two stars make four comparisons of it.
                ++compared;
              }
            } else {
              // A variadic argument must have the size its qualifier announces, hence two lists of
              // values. Using this one for "l" as well relies on long being as wide as int, as on
              // a 32-bit host.
              for (int32_t v : words) {
                if (alternate && hex && v == 0) continue;
                // hh and h narrow the value before it is printed, so a nonzero argument can still
                // print as zero: -0x8000 has a low byte of 0, and INT32_MIN has its low 16 bits 0.
                // Such values meet the same prefix difference as a plain 0.
                if (alternate && hex && std::strcmp(qualifier, "hh") == 0 && uint8_t(v) == 0)
                  continue;
                if (alternate && hex && std::strcmp(qualifier, "h") == 0 && uint16_t(v) == 0)
                  continue;
                expect_like_libc_with_stars(format, width_star, precision_star, v);
                ++compared;
              }
            }
          }
        }
        // c and s: only '-' is defined by C for them.
        if (flags.find_first_not_of('-') != std::string::npos) continue;
        // A precision has no defined meaning for %c in C, and a star would need an int that the
        // direct call below does not pass.
        if (precision[0] == '\0' && !width_star) {
          for (int c : {int('a'), int('Z'), 0xe9}) {
            expect_like_libc(head + "c>", c);
            ++compared;
          }
        }
        for (const char* s : strings) {
          expect_like_libc_with_stars(head + "s>", width_star, precision_star, s);
          ++compared;
        }
      }
    }
  }
  // A skip condition that grew too wide would drop rows without failing anything, so the number of
  // rows is checked as well.
  EXPECT_GT(compared, 10000u) << "the generated table lost its rows";
}

// 64-bit decimals go through 16-bit limbs: compare a spread of values,
// every power of two and every power of ten with its neighbours.
TEST(StubSnprintf, DecimalLimbsAgreeWithLibc) {
  std::vector<uint64_t> values;
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t p = 1ULL << bit;
    // Bit 0 gives 0, 1 and 2, and bit 63 still leaves room for p + 1, so nothing wraps.
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  // The last step takes p from 10^18 to 10^19, which still fits in 64 bits, and then the condition
  // ends the loop.
  for (uint64_t p = 1; p <= 1000000000000000000ULL; p *= 10) {
    // The fourth value is the largest with as many digits as p: for p = 1000 it is 9000 + 999 =
    // 9999.
    values.insert(values.end(), {p - 1, p, p + 1, p * 9 + (p - 1)});
  }
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift generator with a fixed start, so each run tests the same values. A nonzero x
    // never becomes 0 under these steps, so the sequence cannot get stuck there.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back(x);
    // The shift spreads the lengths: at i = 60 only four bits remain, so short numbers are tested
    // among the long ones.
    values.push_back(x >> (i % 64));
  }
  for (uint64_t v : values) {
    expect_like_libc("%llu", v);
    expect_like_libc("%lld", int64_t(v));
  }
}

TEST(FourDigits, WritesLeadingZeros) {
  const std::pair<uint32_t, const char*> cases[] = {{0, "0000"},   {7, "0007"},    {10, "0010"},
                                                    {999, "0999"}, {4096, "4096"}, {9999, "9999"}};
  for (const auto& [value, text] : cases) {
    char digits[5] = "????";
    // The pointer is one past the last digit, and the four digits go before it. digits[4] keeps
    // its terminator, and a question mark left over would show a digit that was not written.
    write_four_digits(digits + 4, value);
    EXPECT_STREQ(digits, text) << value;
  }
}

TEST(FourDigits, LowFourAndQuotient) {
  // The largest group the decimal conversion can form, and the edges of
  // the multiply-shift division.
  const uint32_t values[] = {0, 9999, 10000, 123456789, 884001615, 1125520955, 1128869998};
  for (uint32_t value : values) {
    char digits[5] = "????";
    // One call does both halves of a division by 10000: for 123456789 it writes "6789" and returns
    // 12345, the part that is left for the digits before them.
    EXPECT_EQ(write_low_four_digits(digits + 4, value), value / 10000) << value;
    char expected[5];
    snprintf(expected, sizeof expected, "%04u", value % 10000);
    EXPECT_STREQ(digits, expected) << value;
  }
}

// Only a variadic function can make the va_list that read_format_number takes. The value for a
// star comes after end, and end receives the position where reading stopped.
int32_t read_number(const char* text, const char** end, ...) {
  va_list args;
  va_start(args, end);
  const char* cursor = text;
  const int32_t value = read_format_number(&cursor, &args);
  va_end(args);
  *end = cursor;
  return value;
}

TEST(ReadFormatNumber, DigitsStarAndOther) {
  const char* end;
  const char* text = "123x";
  EXPECT_EQ(read_number(text, &end), 123);
  EXPECT_EQ(end, text + 3);
  text = "*d";
  EXPECT_EQ(read_number(text, &end, -17), -17);
  EXPECT_EQ(end, text + 1);
  // With neither a digit nor a star the result is 0 and the cursor stays where it was.
  text = "x12";
  EXPECT_EQ(read_number(text, &end), 0);
  EXPECT_EQ(end, text);
  // No overflow check: the run wraps in 32 bits.
  text = "4294967297";
  // 4294967297 is 2^32 + 1, which leaves 1, and all ten digits are still consumed.
  EXPECT_EQ(read_number(text, &end), 1);
  EXPECT_EQ(end, text + 10);
}

}  // namespace
}  // namespace efi
