// The firmware's memory map: reading it into a pool buffer with spare room,
// and walking its descriptors at the firmware's stride.
#pragma once

#include <stdint.h>

#include "efi/uefi/memory.h"
#include "efi/uefi/status.h"

namespace efi {

// Places of the caller's variables that a map read fills.
struct MemoryMapRequest {
  EFI_MEMORY_DESCRIPTOR** map;  // receives the pool buffer's address
  UINTN* map_size;              // bytes of the map as last reported
  UINTN* desc_size;             // the firmware's descriptor stride
  uint32_t* desc_ver;           // descriptor version; may be null
  UINTN* map_key;               // key for ExitBootServices; may be null
  UINTN* buff_size;             // bytes allocated: map_size plus at least 8 descriptors
};
static_assert(sizeof(MemoryMapRequest) == 24);

// Spare descriptors a map buffer keeps, so that a later read into the same
// buffer may find room for what the firmware adds meanwhile.
inline constexpr UINTN MEMORY_MAP_SPARE_DESCRIPTORS = 8;

// A descriptor size the firmware may answer: a whole descriptor, keeping
// the 64-bit fields of every descriptor aligned.
constexpr bool usable_desc_size(UINTN desc_size) {
  return desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) &&
         desc_size % alignof(EFI_MEMORY_DESCRIPTOR) == 0;
}

// Reads the memory map into a fresh EfiLoaderData pool buffer that holds at
// least MEMORY_MAP_SPARE_DESCRIPTORS more descriptors; the buffer then
// belongs to the caller.  map, map_size, desc_size and buff_size must be set.
// Outcomes: EFI_SUCCESS with every variable filled; the status of a failed
// AllocatePool or GetMemoryMap; EFI_DEVICE_ERROR when the firmware answers a
// descriptor size that is not a whole, 8-byte aligned descriptor, or reports
// more bytes than it was offered; EFI_OUT_OF_RESOURCES when the size it asks
// for cannot be held in 32 bits.  On failure no buffer is held and *map must
// not be used.
[[nodiscard]] EFI_STATUS read_memory_map(const MemoryMapRequest& request);

// The descriptors of a map, stepped at the firmware's descriptor size: only
// whole descriptors (offset + desc_size within map_size) are visited, and
// none when desc_size is smaller than a descriptor.
//   for (EFI_MEMORY_DESCRIPTOR& d : MemoryMapWalk(map, map_size, desc_size))
class MemoryMapWalk {
 public:
  class Iterator {
   public:
    constexpr Iterator(uint8_t* at, UINTN desc_size) : at_(at), desc_size_(desc_size) {}
    EFI_MEMORY_DESCRIPTOR& operator*() const {
      return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(at_);
    }
    Iterator& operator++() {
      at_ += desc_size_;
      return *this;
    }
    constexpr bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    uint8_t* at_;
    UINTN desc_size_;
  };

  MemoryMapWalk(EFI_MEMORY_DESCRIPTOR* map, UINTN map_size, UINTN desc_size)
      : base_(reinterpret_cast<uint8_t*>(map)),
        desc_size_(desc_size),
        count_(desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) ? 0 : map_size / desc_size) {}

  // Number of whole descriptors.
  UINTN count() const { return count_; }
  Iterator begin() const { return Iterator(base_, desc_size_); }
  Iterator end() const { return Iterator(base_ + count_ * desc_size_, desc_size_); }

 private:
  uint8_t* base_;
  UINTN desc_size_;
  UINTN count_;
};

}  // namespace efi
