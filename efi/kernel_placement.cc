#include "efi/kernel_placement.h"

#include "efi/console.h"
#include "efi/page_alloc.h"
#include "efi/system_table.h"

namespace efi {
namespace {

// One allocation covers a 2 MiB boundary and the region after it wherever
// the allocation falls, so no second allocation is needed.
constexpr uint32_t allocation_size = 0x2200000;
constexpr uint32_t region_size = KERNEL_REGION_SIZE;
// An allocation this little past a 2 MiB boundary keeps that boundary as
// the base; the region starts this far above the base.
constexpr uint32_t base_slack = KERNEL_REGION_OFFSET;

// The base lies furthest above a page-aligned allocation when that starts
// one page past the slack: the region must still end inside it, leaving a
// tail of at least one page.
static_assert((KERNEL_BASE_ALIGNMENT - base_slack - EFI_PAGE_SIZE) + base_slack + region_size <
              allocation_size);

// The bytes the packed kernel takes from its address on: its unpacked size
// plus its zero-initialised data, which may together pass 4 GiB.
uint64_t kernel_memory_size() {
  const uint32_t unpacked = uint32_t(unpacked_size[0]) | uint32_t(unpacked_size[1]) << 8 |
                            uint32_t(unpacked_size[2]) << 16 | uint32_t(unpacked_size[3]) << 24;
  return uint64_t(unpacked) + kernel_bss_size_word;
}

}  // namespace

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr,
                                 uint32_t* reserve_size) {
  // Nothing checks the kernel against the region once it is unpacked.
  const uint64_t needed = kernel_memory_size();
  if (needed > KERNEL_REGION_CAPACITY) {
    stub_print(LEVEL_ERROR
               "ERROR: Kernel needs 0x%llx bytes, more than the 0x%lx its region holds\n",
               static_cast<unsigned long long>(needed),
               static_cast<unsigned long>(KERNEL_REGION_CAPACITY));
    return EFI_LOAD_ERROR;
  }

  uint32_t alloc;
  const EFI_STATUS status = allocate_first_fit_above(allocation_size, EFI_PAGE_SIZE, &alloc, 0);
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  // The allocation ends at or below 4 GiB, so none of this wraps.
  uint32_t kernel_base = alloc & ~(KERNEL_BASE_ALIGNMENT - 1);
  if (alloc - kernel_base > base_slack) {
    kernel_base += KERNEL_BASE_ALIGNMENT;
    stub_print(LEVEL_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
               static_cast<unsigned long>(alloc), static_cast<unsigned long>(kernel_base));
  }
  const uint32_t region = kernel_base + base_slack;

  // Give back the head below the region and the tail past it.
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  if (region > alloc) (void)boot->FreePages(alloc, (region - alloc) / EFI_PAGE_SIZE);
  (void)boot->FreePages(region + region_size,
                        (alloc + allocation_size - region - region_size) / EFI_PAGE_SIZE);

  *reserve_addr = region;
  *reserve_size = region_size;
  *kernel_address = kernel_base + KERNEL_LOAD_OFFSET;
  stub_print(LEVEL_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
             static_cast<unsigned long>(*kernel_address), static_cast<unsigned long>(region));
  return EFI_SUCCESS;
}

}  // namespace efi
