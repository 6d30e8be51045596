/*
 * Formats printf-style text into a caller's buffer and turns UTF-16 arguments into UTF-8.
 * stub_vsnprintf copies plain text and hands each specification to convert, which fills a Spec and
 * takes its arguments from one shared va_list in the order width, precision, value. The converters
 * work out a length before they write, because padding may have to come first and Output cannot go
 * back. Output keeps counting when the buffer is full, so the answer is the length of the uncut
 * text. An unknown conversion ends the output, and the text before it is kept.
 */
#include "efi/format.h"

#include <string.h>

#include "efi/uefi/base_types.h"

namespace efi {
namespace {

constexpr char digit_table[] = "0123456789ABCDEF";
constexpr char null_text[] = "(null)";
// Stands for an absent precision; small enough that adding a character's four bytes to a count
// below it cannot wrap 32 bits.
constexpr int32_t no_limit = 0x7fffffff;

constexpr uint32_t flag_left = 1u << 0;
constexpr uint32_t flag_zero = 1u << 1;
constexpr uint32_t flag_plus = 1u << 2;
constexpr uint32_t flag_space = 1u << 3;
constexpr uint32_t flag_alternate = 1u << 4;

// For numbers, h and hh narrow the argument to 16 and 8 bits, ll reads 64 bits, and l reads the
// same 32-bit word as none. For 'c' and 's', l selects UTF-16.
enum class Qualifier { none, h, hh, l, ll };

struct Spec {
  // Once convert has parsed the specification, flag_zero is left set only without flag_left and
  // without a precision, so convert_number need not check for those.
  uint32_t flags;
  int32_t width;
  int32_t precision;  // negative: absent
  Qualifier qualifier;
};

// The bounded output: every byte advances the position; only bytes below
// size are stored.  The position is unsigned so that a huge width wraps
// instead of overflowing.
struct Output {
  char* buffer;
  uint32_t size;
  uint32_t position;

  void put(char c) {
    if (position < size) buffer[position] = c;
    ++position;
  }

  // Stops looping at the end of the buffer and adds the rest of count in one step, so a width of
  // two thousand million costs no more than the buffer's size. A zero or negative count writes
  // nothing, which lets callers pass an unclamped remainder.
  void repeat(char c, int64_t count) {
    for (; count > 0 && position < size; --count) buffer[position++] = c;
    if (count > 0) position += uint32_t(count);
  }

  // A multi-byte character is stored whole only when a byte is left for
  // the terminator after it; else a NUL takes its first byte, so that cut
  // text never ends inside a character.
  void put_sequence(const char* bytes, uint32_t length) {
    if (uint64_t(position) + length < size) {
      for (uint32_t i = 0; i < length; ++i) buffer[position + i] = bytes[i];
    } else if (position < size) {
      buffer[position] = 0;
    }
    // Advances by the full length even when nothing was stored: the position is then at or past
    // size, so no later, shorter piece lands behind the cut.
    position += length;
  }
};

// Bytes of UTF-8 that the UTF-16 text gives, up to limit, never splitting
// a character.  Unpaired surrogates count as U+FFFD.
uint32_t measure_utf16(const CHAR16* text, int32_t limit) {
  const uint32_t max = uint32_t(limit);
  uint32_t n = 0;
  while (n < max && *text != 0) {
    const uint32_t unit = *text;
    uint32_t count = unit <= 0x7f ? 1 : unit <= 0x7ff ? 2 : 3;
    uint32_t units = 1;
    if (is_high_surrogate(unit)) {
      // A surrogate pair needs four bytes, so with exactly three left the count ends here, before
      // the next unit is looked at.
      if (n + 3 == max) break;
      // Reading text[1] stays inside the text: the current unit is not the terminator, so at worst
      // this is.
      if (is_low_surrogate(text[1])) {
        count = 4;
        units = 2;
      }
    }
    if (n + count > max) break;
    n += count;
    text += units;
  }
  return n;
}

// Has no one-byte form: the caller handles values up to 0x7f itself. 0xE9 gives C3 A9.
uint32_t encode_utf8(uint32_t code_point, char* bytes) {
  if (code_point <= 0x7ff) {
    bytes[0] = char(0xc0 | code_point >> 6);
    bytes[1] = char(0x80 | (code_point & 0x3f));
    return 2;
  }
  if (code_point <= 0xffff) {
    bytes[0] = char(0xe0 | code_point >> 12);
    bytes[1] = char(0x80 | (code_point >> 6 & 0x3f));
    bytes[2] = char(0x80 | (code_point & 0x3f));
    return 3;
  }
  bytes[0] = char(0xf0 | code_point >> 18);
  bytes[1] = char(0x80 | (code_point >> 12 & 0x3f));
  bytes[2] = char(0x80 | (code_point >> 6 & 0x3f));
  bytes[3] = char(0x80 | (code_point & 0x3f));
  return 4;
}

// Writes the first n bytes that measure_utf16 counted.
void write_utf16(Output& out, const CHAR16* text, uint32_t n) {
  uint32_t produced = 0;
  // Ends exactly at n only because the pairing and length rules here match those of measure_utf16;
  // a change to one needs the same change in the other.
  while (produced < n) {
    const uint32_t unit = *text++;
    if (unit <= 0x7f) {
      out.put(char(unit));
      ++produced;
      continue;
    }
    uint32_t code_point = unit;
    if (is_high_surrogate(unit) && is_low_surrogate(*text)) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code_point = 0x10000 + ((unit - 0xd800) << 10) + (*text - 0xdc00);
      ++text;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      code_point = 0xfffd;
    }
    char bytes[4];
    const uint32_t length = encode_utf8(code_point, bytes);
    out.put_sequence(bytes, length);
    produced += length;
  }
}

// Twenty decimal digits of a non-zero value end at end; answers the first
// significant one.  2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296
// and 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656 turn the four 16-bit
// limbs into five groups of four digits; every group fits in 32 bits.
char* write_decimal(char* end, uint64_t value) {
  const uint32_t l0 = uint32_t(value) & 0xffff;
  const uint32_t l1 = uint32_t(value) >> 16;
  const uint32_t l2 = uint32_t(value >> 32) & 0xffff;
  const uint32_t l3 = uint32_t(value >> 48);
  // The largest sum here is 65535 * 13489 = 884 001 615, and the next line's is 1 125 520 955 with
  // its carry, both within the exact range of write_low_four_digits. For 65536 only l1 is 1: this
  // group is 5536 and the next 0006.
  uint32_t carry = write_low_four_digits(end, l0 + 5536 * l1 + 7296 * l2 + 656 * l3);
  carry = write_low_four_digits(end - 4, carry + 6 * l1 + 9496 * l2 + 7671 * l3);
  carry = write_low_four_digits(end - 8, carry + 42 * l2 + 4749 * l3);
  carry = write_low_four_digits(end - 12, carry + 281 * l3);
  write_four_digits(end - 16, carry);
  // Leading zeros are skipped without a bound, so a zero value would run past the digits;
  // convert_number does not pass one.
  char* first = end - 20;
  while (*first == '0') ++first;
  return first;
}

void pad_before(Output& out, const Spec& spec, int64_t remaining) {
  if ((spec.flags & flag_left) == 0) out.repeat(' ', remaining);
}

void pad_after(Output& out, const Spec& spec, int64_t remaining) {
  if ((spec.flags & flag_left) != 0) out.repeat(' ', remaining);
}

uint32_t base_of(char conversion) {
  switch (conversion) {
    case 'o':
      return 8;
    case 'x':
    case 'X':
    case 'p':
      return 16;
    default:
      return 10;
  }
}

void convert_number(Output& out, const Spec& spec, char conversion, va_list* args) {
  const bool is_signed = conversion == 'd' || conversion == 'i';
  uint64_t value;
  if (conversion == 'p') {
    // Takes the pointer's low 32 bits, which fill the default precision of eight hex digits.
    value = uint32_t(reinterpret_cast<uintptr_t>(va_arg(*args, void*)));
  } else if (spec.qualifier == Qualifier::ll) {
    value = is_signed ? uint64_t(va_arg(*args, long long)) : va_arg(*args, unsigned long long);
  } else {
    // Narrow arguments arrive promoted to a whole word, so one word is consumed and then cut to
    // size; sign extension to 64 bits lets one sign test serve every width.
    const uint32_t word = va_arg(*args, uint32_t);
    switch (spec.qualifier) {
      case Qualifier::h:
        value = is_signed ? uint64_t(int64_t(int16_t(word))) : uint16_t(word);
        break;
      case Qualifier::hh:
        value = is_signed ? uint64_t(int64_t(int8_t(word))) : uint8_t(word);
        break;
      default:
        value = is_signed ? uint64_t(int64_t(int32_t(word))) : word;
        break;
    }
  }

  char sign = 0;
  if (is_signed) {
    if (int64_t(value) < 0) {
      // Unsigned negation also holds for the most negative value, whose magnitude has no signed
      // form.
      value = 0 - value;
      sign = '-';
    } else if (spec.flags & flag_plus) {
      sign = '+';
    } else if (spec.flags & flag_space) {
      sign = ' ';
    }
  }

  // 22 bytes hold the longest case, 64 bits in octal; no terminator is stored.
  char scratch[22];
  char* const end = scratch + sizeof scratch;
  char* first = end;
  const uint32_t base = base_of(conversion);
  if (value != 0 && base == 10) {
    first = write_decimal(end, value);
  } else {
    const uint32_t shift = base == 8 ? 3 : 4;
    const char lower = conversion == 'X' ? 0 : 0x20;
    // Zero yields no digits here; the default precision of 1 supplies its "0", and an explicit
    // precision of 0 prints none. OR with 0x20 turns 'A' to 'F' into lower case and leaves '0' to
    // '9' unchanged, as they already have that bit.
    for (; value != 0; value >>= shift) *--first = char(digit_table[value & (base - 1)] | lower);
  }
  const int64_t digits = end - first;

  int64_t precision = spec.precision >= 0 ? spec.precision : conversion == 'p' ? 8 : 1;
  if (precision < digits) precision = digits;
  int64_t prefix_columns = 0;
  if (spec.flags & flag_alternate) {
    // Octal's mark is one leading zero, added only when the precision gives none: 8 becomes "010".
    // Hexadecimal zero keeps its prefix, so "%#x" prints "0x0".
    if (base == 8 && digits == precision) ++precision;
    if (base == 16 && precision > 0) prefix_columns = 2;
  }
  const int64_t sign_columns = sign != 0 ? 1 : 0;
  // Zero padding is done by raising the precision to fill the width, which puts the zeros after
  // sign and prefix: "%05d" of -42 has room 4 and prints "-0042".
  if (spec.flags & flag_zero) {
    const int64_t room = int64_t(spec.width) - sign_columns - prefix_columns;
    if (precision < room) precision = room;
  }
  const int64_t remaining = int64_t(spec.width) - sign_columns - prefix_columns - precision;

  pad_before(out, spec, remaining);
  if (sign != 0) out.put(sign);
  if (prefix_columns != 0) {
    out.put('0');
    out.put(conversion == 'X' ? 'X' : 'x');
  }
  out.repeat('0', precision - digits);
  for (const char* digit = first; digit < end; ++digit) out.put(*digit);
  pad_after(out, spec, remaining);
}

void convert_text(Output& out, const Spec& spec, const char* text, uint32_t length) {
  // Signed 64-bit arithmetic, so a text longer than the width gives a negative remainder and no
  // padding.
  const int64_t remaining = int64_t(spec.width) - length;
  pad_before(out, spec, remaining);
  for (uint32_t i = 0; i < length; ++i) out.put(text[i]);
  pad_after(out, spec, remaining);
}

void convert_utf16(Output& out, const Spec& spec, const CHAR16* text, int32_t limit) {
  // Width and precision both count UTF-8 bytes, not characters.
  const uint32_t length = measure_utf16(text, limit);
  const int64_t remaining = int64_t(spec.width) - length;
  pad_before(out, spec, remaining);
  write_utf16(out, text, length);
  pad_after(out, spec, remaining);
}

void convert_string(Output& out, const Spec& spec, va_list* args) {
  const void* pointer = va_arg(*args, const void*);
  const int32_t limit = spec.precision >= 0 ? spec.precision : no_limit;
  if (pointer == nullptr) {
    // Never a piece of "(null)": a precision below its length prints nothing.
    const uint32_t length = spec.precision >= 0 && spec.precision < 6 ? 0 : 6;
    convert_text(out, spec, null_text, length);
    return;
  }
  if (spec.qualifier == Qualifier::l) {
    convert_utf16(out, spec, static_cast<const CHAR16*>(pointer), limit);
    return;
  }
  const char* text = static_cast<const char*>(pointer);
  // The search for the terminator stops at the precision, so a text with a precision need not be
  // terminated within it.
  convert_text(out, spec, text, uint32_t(strnlen(text, uint32_t(limit))));
}

void convert_character(Output& out, const Spec& spec, va_list* args) {
  const uint32_t word = va_arg(*args, uint32_t);
  if (spec.qualifier == Qualifier::l) {
    // The terminator also serves as the next unit for the pair test, so a lone surrogate comes out
    // as U+FFFD; a zero word gives an empty text, while plain "%c" puts a NUL byte.
    const CHAR16 text[2] = {CHAR16(word), 0};
    convert_utf16(out, spec, text, no_limit);
    return;
  }
  const char byte = char(word);
  convert_text(out, spec, &byte, 1);
}

// Parses and converts one specification; *cursor is just past its '%'.
// Answers false when the conversion character is not one of ours, which
// ends the output.
bool convert(Output& out, const char** cursor, va_list* args) {
  const char* f = *cursor;
  Spec spec = {0, 0, -1, Qualifier::none};
  for (;; ++f) {
    if (*f == '-')
      spec.flags |= flag_left;
    else if (*f == '0')
      spec.flags |= flag_zero;
    else if (*f == '+')
      spec.flags |= flag_plus;
    else if (*f == ' ')
      spec.flags |= flag_space;
    else if (*f == '#')
      spec.flags |= flag_alternate;
    else
      break;
  }
  spec.width = read_format_number(&f, args);
  // A negative '*' width means left-justify; negating as unsigned avoids overflow for the smallest
  // value, which stays negative and pads nothing.
  if (spec.width < 0) {
    spec.width = int32_t(0u - uint32_t(spec.width));
    spec.flags |= flag_left;
  }
  if (spec.flags & flag_left) spec.flags &= ~flag_zero;
  if (*f == '.') {
    ++f;
    spec.precision = read_format_number(&f, args);
    // A negative '*' precision counts as absent and keeps zero padding; a '.' without digits reads
    // as 0.
    if (spec.precision >= 0) spec.flags &= ~flag_zero;
  }
  if (*f == 'h') {
    spec.qualifier = f[1] == 'h' ? Qualifier::hh : Qualifier::h;
    f += spec.qualifier == Qualifier::hh ? 2 : 1;
  } else if (*f == 'l') {
    spec.qualifier = f[1] == 'l' ? Qualifier::ll : Qualifier::l;
    f += spec.qualifier == Qualifier::ll ? 2 : 1;
  }
  const char conversion = *f;
  switch (conversion) {
    case 'c':
      convert_character(out, spec, args);
      break;
    case 's':
      convert_string(out, spec, args);
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p':
      convert_number(out, spec, conversion, args);
      break;
    // A format that ends within a specification arrives here with its NUL, so the cursor never
    // passes the terminator.
    default:
      return false;
  }
  *cursor = f + 1;
  return true;
}

}  // namespace

// Without a digit or '*' the answer is 0 and the cursor stays. Digits accumulate unsigned, so an
// overlong number wraps and may come out negative.
int32_t read_format_number(const char** cursor, va_list* args) {
  const char* f = *cursor;
  if (*f == '*') {
    *cursor = f + 1;
    return va_arg(*args, int32_t);
  }
  uint32_t value = 0;
  for (; *f >= '0' && *f <= '9'; ++f) value = value * 10 + uint32_t(*f - '0');
  *cursor = f;
  return int32_t(value);
}

// Writes leftwards from end and keeps leading zeros: 6 gives "0006". Digits above the fourth are
// dropped.
void write_four_digits(char* end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t tenth = (value * 0xccd) >> 15;  // value / 10, exact below 16 389
    *--end = char('0' + (value - tenth * 10));
    value = tenth;
  }
}

// Returns what is left for the next group: 123456789 writes "6789" and answers 12345.
uint32_t write_low_four_digits(char* end, uint32_t value) {
  // value / 10 000, exact below 1 128 869 999.
  const uint32_t quotient = uint32_t((uint64_t(value) * 0x346dc5d7) >> 43);
  write_four_digits(end, value - quotient * 10000);
  return quotient;
}

int32_t stub_vsnprintf(char* buffer, uint32_t size, const char* format, va_list args) {
  // A copy, so that its address is a va_list* on every ABI.
  va_list list;
  va_copy(list, args);
  Output out = {buffer, size, 0};
  const char* f = format;
  while (*f != 0) {
    if (*f != '%') {
      out.put(*f++);
    } else if (f[1] == '%') {
      out.put('%');
      f += 2;
    } else {
      ++f;
      if (!convert(out, &f, &list)) break;
    }
  }
  va_end(list);
  // Overwrites the last stored byte when the text was cut: "hello" with size 4 leaves "hel" and
  // answers 5. With size 0 the buffer is not touched.
  if (size > 0) buffer[out.position < size ? out.position : size - 1] = 0;
  return int32_t(out.position);
}

int32_t stub_snprintf(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t length = stub_vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

}  // namespace efi
