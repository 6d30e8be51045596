/* PL011 output, polled; no set-up: the emulated UART needs none. */
#pragma once
#include <stdint.h>

namespace uart {

void set_base(uint32_t base);
void put_char(char c);
void put_text(const char* text);
// Up to `size` bytes, stopping at a NUL.
void put_bytes(const uint8_t* bytes, uint32_t size);
void put_hex32(uint32_t value);  // "0x" and eight digits

}  // namespace uart
