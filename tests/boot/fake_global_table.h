// The start code's global table and zero-initialised data for host tests:
// global_table is defined here and its slots point at the variables below
// (pointers are 32 bits wide in the -m32 host build).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/global_table.h"

namespace boot_test {

// The zero-initialised variables, in the image's order.
struct ZeroData {
  uint32_t heap_end;
  uint32_t heap_start;
  uint32_t output_start;
  uint32_t machine_number;
  uint32_t crc_lookup_table[256];
  int32_t heap_live_count;
  uint32_t heap_next;
};

extern ZeroData zero_data;

inline uint32_t address_of(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Clears zero_data and points every slot at its target there, the payload
// slots at [payload, payload + size) and the halt slot at error.
void install_global_table(const uint8_t* payload, size_t size,
                          void (*error)(const char*) = nullptr);

}  // namespace boot_test
