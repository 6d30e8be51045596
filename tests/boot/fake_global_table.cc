#include "tests/boot/fake_global_table.h"

#include <string.h>

uint32_t global_table[boot::kGlobalSlotCount];

namespace boot_test {

ZeroData zero_data;

void install_global_table(const uint8_t* payload, size_t size, void (*error)(const char*)) {
  memset(&zero_data, 0, sizeof(zero_data));
  // Each slot's target by its symbol's name, so that every slot of the list
  // must find its host object here.
  const struct {
    uint32_t payload_end, heap_next, payload_start, heap_live_count, crc_lookup_table, heap_end,
        halt_with_message, output_start, machine_number, heap_start;
  } targets = {
      .payload_end = address_of(payload + size),
      .heap_next = address_of(&zero_data.heap_next),
      .payload_start = address_of(payload),
      .heap_live_count = address_of(&zero_data.heap_live_count),
      .crc_lookup_table = address_of(zero_data.crc_lookup_table),
      .heap_end = address_of(&zero_data.heap_end),
      .halt_with_message = address_of(reinterpret_cast<const void*>(error)),
      .output_start = address_of(&zero_data.output_start),
      .machine_number = address_of(&zero_data.machine_number),
      .heap_start = address_of(&zero_data.heap_start),
  };
#define FAKE_SLOT(slot, target) global_table[boot::slot] = targets.target;
  GLOBAL_TABLE_SLOTS(FAKE_SLOT)
#undef FAKE_SLOT
}

}  // namespace boot_test
