// Test-only UEFI entry, linked in place of the stub's own: places the
// kernel on real firmware, checks the result against the firmware's memory
// map, reports one line per check on the console and powers the machine off.
#include "efi/console.h"
#include "efi/kernel_placement.h"
#include "efi/memory_map.h"
#include "efi/page_alloc.h"
#include "efi/system_table.h"
#include "tests/firmware/report_app.h"

namespace efi {
namespace {

// Type of the map descriptor that holds address, or ~0 when none does.
uint32_t type_at(uint64_t address) {
  EFI_MEMORY_DESCRIPTOR* map;
  UINTN map_size;
  UINTN desc_size;
  UINTN buff_size;
  const MemoryMapRequest request = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
  if (read_memory_map(request) != EFI_SUCCESS) return ~0u;
  uint32_t type = ~0u;
  for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMapWalk(map, map_size, desc_size)) {
    const uint64_t offset = address - d.PhysicalStart;
    if (d.PhysicalStart <= address && offset < d.NumberOfPages * EFI_PAGE_SIZE) type = d.Type;
  }
  (void)system_table->BootServices->FreePool(map);
  return type;
}

void check(bool ok, const char* what) {
  stub_print("placement check %s: %s\n", what, ok ? "ok" : "FAILED");
}

void run() {
  uint32_t kernel_address;
  uint32_t reserve_addr;
  uint32_t reserve_size;
  if (reserve_kernel_region(&kernel_address, &reserve_addr, &reserve_size) != EFI_SUCCESS) {
    check(false, "reserve");
    return;
  }
  const uint32_t base = kernel_address - KERNEL_LOAD_OFFSET;
  check(base % KERNEL_BASE_ALIGNMENT == 0 && reserve_addr == base + 0x3000 &&
            reserve_size == 0x2000000,
        "layout");
  check(type_at(reserve_addr) == EfiLoaderData && type_at(kernel_address) == EfiLoaderData &&
            type_at(reserve_addr + reserve_size - 1) == EfiLoaderData,
        "region reserved");
  // The tail past the region always goes back; the head only when the
  // allocation started below the region.
  check(type_at(uint64_t(reserve_addr) + reserve_size) == EfiConventionalMemory, "tail freed");

  uint32_t below = 0;
  const bool taken = alloc_pages_below(0x5000, &below, 0x7fffffff) == EFI_SUCCESS;
  check(taken && below % EFI_PAGE_SIZE == 0 && below + 0x5000 - 1 <= 0x7fffffffu &&
            type_at(below) == EfiLoaderData,
        "pages below a limit");
  if (taken) free_pages_by_size(0x5000, below);
  check(taken && type_at(below) == EfiConventionalMemory, "pages given back");

  free_pages_by_size(reserve_size, reserve_addr);
  check(type_at(reserve_addr) == EfiConventionalMemory, "region given back");
}

}  // namespace
}  // namespace efi

extern "C" efi::EFI_STATUS uefi_boot_entry(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE* table) {
  return efi::run_report_app(table, efi::run, "placement");
}
