#include "table_dump.h"

#include "uart.h"

namespace table_dump {
namespace {

// The low four bits of value as one upper-case hex digit, as the GUID
// lines have them.
void put_hex_digit(uint32_t value) {
  const uint32_t digit = value & 0xf;
  uart::put_char(static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10));
}

}  // namespace

void report(uint32_t index, const void* table) {
  uart::put_text("QK uefi.table_bytes.");
  put_hex_digit(index >> 4);
  put_hex_digit(index);
  uart::put_char('=');
  const auto* bytes = static_cast<const volatile uint8_t*>(table);
  for (uint32_t i = 0; bytes && i < kBytes; ++i) {
    const uint8_t b = bytes[i];
    put_hex_digit(b >> 4);
    put_hex_digit(b);
  }
  uart::put_char('\n');
}

}  // namespace table_dump
