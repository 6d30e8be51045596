/* The ten-word table through which the unpacking driver, the heap and the
 * XZ decoder's CRC table reach their data.  In the file each word holds a
 * link-time address (an image offset, as the image is linked at 0); the
 * start code adds the load delta to every word once, before any reader
 * runs.
 *
 * GLOBAL_TABLE_SLOTS is the one list of the slots, in table order: each
 * entry names the slot and the symbol its word points at.  The assembly
 * lays the table down from it (image/data_layout.S), the C++ numbers the
 * slots from it, and the tests read it. */
#pragma once

#define GLOBAL_TABLE_SLOTS(SLOT)                  \
  SLOT(kSlotPayloadEnd, payload_end)             \
  SLOT(kSlotHeapNext, heap_next)                 \
  SLOT(kSlotPayloadStart, payload_start)         \
  SLOT(kSlotHeapLiveCount, heap_live_count)      \
  SLOT(kSlotCrcLookupTable, crc_lookup_table)    \
  SLOT(kSlotHeapEnd, heap_end)                   \
  SLOT(kSlotHaltWithMessage, halt_with_message)  \
  SLOT(kSlotOutputStart, output_start)           \
  SLOT(kSlotMachineNumber, machine_number)       \
  SLOT(kSlotHeapStart, heap_start)

#ifndef __ASSEMBLER__

#include <stdint.h>

namespace boot {

enum GlobalSlot : uint32_t {
#define GLOBAL_SLOT_ENUMERATOR(slot, target) slot,
  GLOBAL_TABLE_SLOTS(GLOBAL_SLOT_ENUMERATOR)
#undef GLOBAL_SLOT_ENUMERATOR
  kGlobalSlotCount,
};
static_assert(kGlobalSlotCount == 10);

}  // namespace boot

extern "C" uint32_t global_table[boot::kGlobalSlotCount];

namespace boot {

// The datum a slot points at, as a typed pointer.
template <typename T>
inline T* global_slot(GlobalSlot slot) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(global_table[slot]));
}

}  // namespace boot

#endif
