/*
 * Writes characters to memory-mapped registers at a base chosen at run time; the text, byte and
 * hex functions all end in put_char(), so set_base() has to come first.
 */
#include "uart.h"

namespace uart {
namespace {

constexpr uint32_t kDataOffset = 0x00;
constexpr uint32_t kFlagOffset = 0x18;
constexpr uint32_t kFlagTxFull = 1u << 5;

constinit uint32_t uart_base = 0;

volatile uint32_t& reg(uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(uart_base + offset);
}

}  // namespace

void set_base(uint32_t base) { uart_base = base; }

void put_char(char c) {
  // Waits for room in the transmit FIFO, since a byte written while it is full would be lost.
  while (reg(kFlagOffset) & kFlagTxFull) {
  }
  reg(kDataOffset) = static_cast<uint8_t>(c);
}

void put_text(const char* text) {
  while (*text) put_char(*text++);
}

void put_bytes(const uint8_t* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size && bytes[i]; ++i) put_char(static_cast<char>(bytes[i]));
}

void put_hex32(uint32_t value) {
  put_text("0x");
  for (int shift = 28; shift >= 0; shift -= 4) {
    const uint32_t digit = (value >> shift) & 0xf;
    put_char(static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
  }
}

}  // namespace uart
