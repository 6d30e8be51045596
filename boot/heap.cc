/*
 * Hands out memory by advancing one next-free address and keeps only a count of live blocks, so
 * heap_free needs no block size and rewinds when the count reaches 0.
 */
#include "boot/heap.h"

#include "boot/global_table.h"

namespace {

constexpr uint32_t kHeapAlignMask = 3;

}  // namespace

extern "C" void* heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  using namespace boot;
  uint32_t& next = *global_slot<uint32_t>(kSlotHeapNext);
  const uint32_t start = *global_slot<uint32_t>(kSlotHeapStart);
  // An exact fit is refused: with 16 bytes left, 15 succeed and 16 fail.
  const uint32_t end = *global_slot<uint32_t>(kSlotHeapEnd);

  // A next of 0 means no block was taken yet; rounding turns 0x1001 into 0x1004.
  const uint32_t block = ((next != 0 ? next : start) + kHeapAlignMask) & ~kHeapAlignMask;
  const auto bytes = static_cast<uint32_t>(size);
  next = block + bytes;
  // Same as "next >= end" without the wrap of the 32-bit sum.
  if (end != 0 && (block >= end || bytes >= end - block)) return nullptr;

  ++*global_slot<int32_t>(kSlotHeapLiveCount);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

extern "C" void heap_free(void* block) {
  if (block == nullptr) return;
  using namespace boot;
  if (--*global_slot<int32_t>(kSlotHeapLiveCount) == 0) {
    *global_slot<uint32_t>(kSlotHeapNext) = *global_slot<uint32_t>(kSlotHeapStart);
  }
}
