// The EFI stub's formatter: printf-like conversions into a bounded buffer.
//
// Conversions c s d i u o x X p with the flags - 0 + space #, width and
// precision (digits or '*') and the qualifiers h hh l ll.  %ls and %lc take
// UTF-16 text and write it as UTF-8.  No floating point, no positional
// arguments, no %n, and no division: 64-bit decimals are built from 16-bit
// pieces.  An unrecognised conversion ends the output where it stands.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace efi {

// Formats into buffer, storing at most size bytes, terminator included.
// Answers the length of the complete output (terminator not counted), also
// when it did not fit: a result of size or more means it was cut.  When
// size > 0 the buffer is NUL-terminated at min(result, size - 1); with
// size 0 it is not touched.  A UTF-8 sequence that would not fit whole,
// with room left for the terminator, is replaced by a NUL.
int32_t stub_vsnprintf(char* buffer, uint32_t size, const char* format, va_list args);
int32_t stub_snprintf(char* buffer, uint32_t size, const char* format, ...);

// The halves of a UTF-16 surrogate pair, as %ls reads them.
constexpr bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
constexpr bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Building blocks, shown for their tests.

// At a digit: the run of digits as a decimal number (32 bits, wrapping);
// at '*': the next argument; else 0.  Advances *cursor past what it read.
int32_t read_format_number(const char** cursor, va_list* args);
// Stores value (below 10 000) as four digits in the bytes just before end.
void write_four_digits(char* end, uint32_t value);
// Stores value mod 10 000 as four digits before end; answers value / 10 000.
uint32_t write_low_four_digits(char* end, uint32_t value);

}  // namespace efi
