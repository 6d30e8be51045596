/*
 * Formats facts as text lines and sends them straight to the UART, with no buffer between. hex(),
 * text(), quoted() and property() share key() for the opening, then write the value and the
 * newline; property() first inspects the raw bytes to choose a format. The UART base must be set
 * before any of them is called.
 */
#include "report.h"

#include "fdt_walk.h"
#include "uart.h"

namespace report {
namespace {

void key(const char* prefix, const char* name) {
  uart::put_text("QK ");
  uart::put_text(prefix);
  if (name) {
    uart::put_char('.');
    uart::put_text(name);
  }
  uart::put_char('=');
}

// Empty strings are refused, so a zero cell (00 00 00 00) prints as a number; the cell 41 42 43 00
// does pass and prints as "ABC".
bool is_string_list(const uint8_t* value, uint32_t length) {
  if (length == 0 || value[length - 1] != 0 || value[0] == 0) return false;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t c = value[i];
    if (c == 0 && i + 1 < length && value[i + 1] == 0) return false;
    if (c != 0 && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void put_byte_hex(uint8_t b) {
  constexpr char digits[] = "0123456789abcdef";
  uart::put_char(digits[b >> 4]);
  uart::put_char(digits[b & 0xf]);
}

}  // namespace

void hex(const char* name, uint32_t value) {
  key(name, nullptr);
  uart::put_hex32(value);
  uart::put_char('\n');
}

void text(const char* name, const char* value) {
  key(name, nullptr);
  uart::put_text(value);
  uart::put_char('\n');
}

void quoted(const char* name, const uint8_t* value, uint32_t size) {
  key(name, nullptr);
  uart::put_char('"');
  uart::put_bytes(value, size);
  uart::put_text("\"\n");
}

void property(const char* prefix, const char* name, const uint8_t* value, uint32_t length) {
  key(prefix, name);
  if (is_string_list(value, length)) {
    for (uint32_t i = 0; i < length; ++i) {
      if (i == 0) uart::put_char('"');
      if (value[i] == 0) {
        // A NUL closes the current string and, unless it is the last byte, opens the next: a NUL b
        // NUL prints as "a","b".
        uart::put_text(i + 1 < length ? "\",\"" : "\"");
        continue;
      }
      uart::put_char(static_cast<char>(value[i]));
    }
  } else if (length % 4 == 0 && length > 0) {
    uart::put_char('<');
    for (uint32_t i = 0; i < length; i += 4) {
      if (i) uart::put_char(' ');
      uart::put_hex32(fdt::read_be32(value + i));
    }
    uart::put_char('>');
  } else if (length > 0) {
    uart::put_char('[');
    for (uint32_t i = 0; i < length; ++i) {
      if (i) uart::put_char(' ');
      put_byte_hex(value[i]);
    }
    uart::put_char(']');
  }
  uart::put_char('\n');
}

void end() { uart::put_text("QK end\n"); }

}  // namespace report
