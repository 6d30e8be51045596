/*
 * Lets the boot code run in host tests by filling its global table with the addresses of ordinary
 * variables, which a test can set beforehand and inspect afterwards.
 */
#include "tests/boot/fake_global_table.h"

#include <string.h>

uint32_t global_table[boot::kGlobalSlotCount];

namespace boot_test {

ZeroData zero_data;

void install_global_table(const uint8_t* payload, size_t size, void (*error)(const char*)) {
  // The variables are shared by all tests of the program, so clearing them keeps one test's heap
  // state out of the next.
  memset(&zero_data, 0, sizeof(zero_data));
  using namespace boot;
  // The end is exclusive. A null payload of size 0, as the heap test passes, makes both payload
  // slots 0.
  global_table[kSlotPayloadEnd] = address_of(payload + size);
  global_table[kSlotHeapNext] = address_of(&zero_data.heap_next);
  global_table[kSlotPayloadStart] = address_of(payload);
  global_table[kSlotHeapLiveCount] = address_of(&zero_data.heap_live_count);
  global_table[kSlotCrcLookupTable] = address_of(zero_data.crc_lookup_table);
  global_table[kSlotHeapEnd] = address_of(&zero_data.heap_end);
  global_table[kSlotHaltWithMessage] = address_of(reinterpret_cast<const void*>(error));
  global_table[kSlotOutputStart] = address_of(&zero_data.output_start);
  global_table[kSlotMachineNumber] = address_of(&zero_data.machine_number);
  global_table[kSlotHeapStart] = address_of(&zero_data.heap_start);
}

}  // namespace boot_test
