// Memory-start check.  Runs before global_table is fixed up and with caches
// off, so it has no writable global and no heap: arguments, a few locals and
// constants reached relative to the program counter.  Blob words are read a
// byte at a time (libfdt's fdt32_ld), as an unaligned load faults with the
// MMU off.
//
// Every read of the blob stays below its claimed size: the header check here
// makes the header fields libfdt reads lie inside it and its word loads
// aligned, libfdt bounds the structure and strings blocks by it, region
// lists are read only within their property's length, and "device_type" is
// compared only when the comparison cannot run past the blob's end.  A
// damaged tree makes fdt_next_node fail, which ends the walk; node offsets
// only grow, so the walk always ends.
//
// Cell counts of 0 keep the guess, as counts above 2 do: a tuple would then
// have no base or no size (and with both 0 no length), so no region could
// be read from the tree.  The walk is not started and no cell is read.
#include "boot/memory_start.h"

#include <libfdt.h>
#include <string.h>

namespace boot {
namespace {

constexpr uint32_t kFdtMagic = 0xd00dfeed;
constexpr uint32_t kMaxCellCount = 2;
constexpr uint32_t kCellSize = 4;
constexpr uintptr_t kTreeAlignment = 8;  // libfdt's own demand
constexpr uint32_t kNoBase = 0xffffffff;
constexpr char kMemoryType[] = "memory";

// The blob's claimed size, or 0 when the blob is no tree that libfdt can
// walk safely: wrong magic, a header that does not fit in the claimed size,
// or a tree or structure block off the boundary that makes libfdt's word
// loads aligned (an unaligned load faults with the MMU off).
uint32_t checked_size(const void* fdt) {
  if (fdt_magic(fdt) != kFdtMagic) {
    return 0;
  }
  const uint32_t size = fdt_totalsize(fdt);
  if (size < sizeof(fdt_header)) {
    return 0;
  }
  if (reinterpret_cast<uintptr_t>(fdt) % kTreeAlignment != 0 ||
      fdt_off_dt_struct(fdt) % FDT_TAGSIZE != 0) {
    return 0;
  }
  return size;
}

// "device_type" is "memory".  strcmp reads at most sizeof(kMemoryType)
// bytes of the value, and more than the value itself when it is shorter and
// unterminated; those bytes must lie inside the blob.
bool is_memory_node(const void* fdt, uint32_t size, int node) {
  const auto* type =
      static_cast<const char*>(fdt_getprop(fdt, node, "device_type", nullptr));
  if (type == nullptr) {
    return false;
  }
  const uintptr_t offset = reinterpret_cast<uintptr_t>(type) -
                           reinterpret_cast<uintptr_t>(fdt);
  if (offset > size || size - offset < sizeof(kMemoryType)) {
    return false;
  }
  return strcmp(type, kMemoryType) == 0;
}

// Walks the whole tuples of one region list.  Returns true when a region
// holds the guess; otherwise lowers `lowest` to each usable region's base.
bool list_holds_guess(const fdt32_t* list, int length, uint32_t address_cells,
                      uint32_t size_cells, uint32_t guess, uint32_t& lowest) {
  // Counted down rather than divided: the check calls no run-time division.
  const uint32_t tuple_cells = address_cells + size_cells;
  const uint32_t tuple_size = tuple_cells * kCellSize;
  for (uint32_t left = static_cast<uint32_t>(length); left >= tuple_size;
       left -= tuple_size, list += tuple_cells) {
    const fdt32_t* size_cell = list + address_cells;
    uint64_t region_size = fdt32_ld(size_cell);
    if (size_cells == 2) {
      region_size = region_size << 32 | fdt32_ld(size_cell + 1);
    }
    if (region_size == 0) {
      continue;
    }
    if (address_cells == 2 && fdt32_ld(list) != 0) {
      continue;  // at or above 4 GiB
    }
    const uint32_t base = fdt32_ld(list + (address_cells - 1));
    // guess - base rather than base + size: a 64-bit size may wrap the sum.
    if (guess >= base && guess - base < region_size) {
      return true;
    }
    if (base < lowest) {
      lowest = base;
    }
  }
  return false;
}

}  // namespace

uint32_t read_root_cell_count(const void* fdt, const char* name) {
  const int root = fdt_path_offset(fdt, "/");
  if (root < 0) {
    return 1;
  }
  int length = 0;
  const void* value = fdt_getprop(fdt, root, name, &length);
  if (value == nullptr || length < static_cast<int>(kCellSize)) {
    return 1;
  }
  return fdt32_ld(static_cast<const fdt32_t*>(value));
}

}  // namespace boot

extern "C" uint32_t choose_memory_start(uint32_t guess, const void* fdt) {
  using namespace boot;
  if (fdt == nullptr) {
    return guess;
  }
  const uint32_t size = checked_size(fdt);
  if (size == 0) {
    return guess;
  }
  const uint32_t address_cells = read_root_cell_count(fdt, "#address-cells");
  const uint32_t size_cells = read_root_cell_count(fdt, "#size-cells");
  if (address_cells == 0 || address_cells > kMaxCellCount || size_cells == 0 ||
      size_cells > kMaxCellCount) {
    return guess;
  }

  uint32_t lowest = kNoBase;
  for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0;
       node = fdt_next_node(fdt, node, nullptr)) {
    if (!is_memory_node(fdt, size, node)) {
      continue;
    }
    int length = 0;
    const void* list = fdt_getprop(fdt, node, "quelm,usable-memory", &length);
    if (list == nullptr) {
      list = fdt_getprop(fdt, node, "reg", &length);
    }
    if (list == nullptr) {
      continue;
    }
    if (list_holds_guess(static_cast<const fdt32_t*>(list), length, address_cells,
                         size_cells, guess, lowest)) {
      return guess;
    }
  }
  if (lowest == kNoBase) {
    return guess;
  }
  const uint32_t start = ((lowest - 1) | (KERNEL_BASE_ALIGNMENT - 1)) + 1;
  // A base above the last 2 MiB boundary would round up past 4 GiB to 0.
  if (start == 0 && lowest != 0) {
    return guess;
  }
  return start;
}
