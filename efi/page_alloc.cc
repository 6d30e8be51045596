#include "efi/page_alloc.h"

#include "efi/memory_map.h"
#include "efi/system_table.h"

namespace efi {
namespace {

constexpr uint64_t page_mask = EFI_PAGE_SIZE - 1;
constexpr uint64_t four_gib = 1ull << 32;

// Pages that hold size bytes.  Computed in 64 bits: the largest sizes would
// round up past 4 GiB and wrap to 0 in 32.
constexpr uint64_t pages_for(uint32_t size) {
  return (uint64_t(size) + page_mask) >> EFI_PAGE_SHIFT;
}

// A page count that an allocation of at most 4 GiB - 4 KiB can have.
constexpr bool allocatable(uint64_t pages) { return pages <= (four_gib >> EFI_PAGE_SHIFT) - 1; }

// First byte past a region, or UINT64_MAX when the firmware's count would
// carry it past the 64-bit range.
constexpr uint64_t region_end(const EFI_MEMORY_DESCRIPTOR& d) {
  if (d.NumberOfPages > (UINT64_MAX - d.PhysicalStart) >> EFI_PAGE_SHIFT) return UINT64_MAX;
  return d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
}

static_assert(pages_for(0) == 0);
static_assert(pages_for(4097) == 2);
static_assert(pages_for(0xfffff000u) == 0xfffff);
static_assert(allocatable(pages_for(0xfffff000u)) && !allocatable(pages_for(0xfffff001u)));

}  // namespace

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t max) {
  const uint64_t pages = pages_for(size);
  if (!allocatable(pages)) return EFI_OUT_OF_RESOURCES;
  // Below one page, max + 1 would round down to 0 and the limit wrap to 4 GiB.
  if (max < page_mask) return EFI_INVALID_PARAMETER;
  EFI_PHYSICAL_ADDRESS memory = ((max + 1) & ~uint32_t(page_mask)) - 1;
  const EFI_STATUS status = system_table->BootServices->AllocatePages(
      AllocateMaxAddress, EfiLoaderData, UINTN(pages), &memory);
  if (status == EFI_SUCCESS) *address = uint32_t(memory);
  return status;
}

void free_pages_by_size(uint32_t size, uint32_t address) {
  if (size == 0) return;
  (void)system_table->BootServices->FreePages(address, UINTN(pages_for(size)));
}

EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment, uint32_t* address,
                                    uint32_t min) {
  const uint64_t pages = pages_for(size);
  if (!allocatable(pages)) return EFI_OUT_OF_RESOURCES;

  EFI_MEMORY_DESCRIPTOR* map;
  UINTN map_size;
  UINTN desc_size;
  UINTN buff_size;
  const MemoryMapRequest request = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
  const EFI_STATUS read = read_memory_map(request);
  if (read != EFI_SUCCESS) return read;

  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  const uint64_t need = pages << EFI_PAGE_SHIFT;
  const uint64_t step = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
  EFI_STATUS status = EFI_NOT_FOUND;
  for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMapWalk(map, map_size, desc_size)) {
    if (d.Type != EfiConventionalMemory || d.NumberOfPages < pages) continue;
    const uint64_t lowest = d.PhysicalStart > min ? d.PhysicalStart : min;
    // The answered address is 32 bits: the whole allocation must end at
    // or below 4 GiB.  Checked first, so the rounding cannot wrap.
    if (lowest > four_gib - need) continue;
    const uint64_t start = ((lowest - 1) | (step - 1)) + 1;
    if (start > four_gib - need || region_end(d) < start + need) continue;
    EFI_PHYSICAL_ADDRESS memory = start;
    if (boot->AllocatePages(AllocateAddress, EfiLoaderData, UINTN(pages), &memory) !=
        EFI_SUCCESS) {
      continue;
    }
    *address = uint32_t(start);
    status = EFI_SUCCESS;
    break;
  }
  (void)boot->FreePool(map);
  return status;
}

}  // namespace efi
