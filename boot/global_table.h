// The ten-word table through which the unpacking driver, the heap and the
// XZ decoder's CRC table reach their data.  In the file each word holds a
// link-time address (an image offset, as the image is linked at 0); the
// start code adds the load delta to every word once, before any reader runs.
#pragma once

#include <stdint.h>

namespace boot {

enum GlobalSlot : uint32_t {
  kSlotPayloadEnd = 0,
  kSlotHeapNext = 1,
  kSlotPayloadStart = 2,
  kSlotHeapLiveCount = 3,
  kSlotCrcLookupTable = 4,
  kSlotHeapEnd = 5,
  kSlotHaltWithMessage = 6,
  kSlotOutputStart = 7,
  kSlotMachineNumber = 8,
  kSlotHeapStart = 9,
  kGlobalSlotCount = 10,
};

}  // namespace boot

extern "C" uint32_t global_table[boot::kGlobalSlotCount];

namespace boot {

// The datum a slot points at, as a typed pointer.
template <typename T>
inline T* global_slot(GlobalSlot slot) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(global_table[slot]));
}

}  // namespace boot
