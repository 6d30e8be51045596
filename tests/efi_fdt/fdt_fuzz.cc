// Arbitrary blobs as the supplied device tree.  The blob sits in a buffer
// of exactly its size and the new tree in a heap buffer of exactly
// NEW_FDT_SIZE bytes, so the sanitizer sees a read past the size held or a
// write past the new tree.  A tree that is accepted must come out valid,
// and its placeholders must take the final map in place.
#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "efi/fdt_update.h"

using namespace efi;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 2 * NEW_FDT_SIZE) return 0;
  static uint8_t* const new_tree = static_cast<uint8_t*>(std::malloc(NEW_FDT_SIZE));
  std::unique_ptr<uint8_t[]> blob(new uint8_t[size]);
  std::memcpy(blob.get(), data, size);

  const internal::ChosenValues chosen = {"console=ttyAMA0", 0x80000000, 0x1000, 0x9ff00000};
  if (internal::build_new_fdt(new_tree, blob.get(), uint32_t(size), chosen) !=
      internal::FdtBuild::ok) {
    return 0;
  }
  check(fdt_check_header(new_tree) == 0 && fdt_totalsize(new_tree) <= NEW_FDT_SIZE);
  check(fdt_num_mem_rsv(new_tree) == 0);

  // One runtime and one ordinary descriptor as the final map.
  EFI_MEMORY_DESCRIPTOR map[2] = {};
  map[0].PhysicalStart = 0x9f000000;
  map[0].NumberOfPages = 16;
  map[0].Attribute = EFI_MEMORY_RUNTIME;
  map[1].Type = EfiConventionalMemory;
  EFI_MEMORY_DESCRIPTOR runtime[1];
  EFI_MEMORY_DESCRIPTOR* map_address = map;
  UINTN map_size = sizeof map, desc_size = sizeof map[0], key = 0, buff_size = sizeof map;
  uint32_t version = 1, count = 0;
  const MemoryMapRequest request = {&map_address, &map_size, &desc_size,
                                    &version,     &key,      &buff_size};
  ExitBootServicesContext context = {runtime, sizeof runtime, &count, new_tree};
  check(fill_memory_map_properties(request, &context) == EFI_SUCCESS && count == 1);

  const int chosen_node = fdt_path_offset(new_tree, "/chosen");
  int length = 0;
  const auto* mmap_size = static_cast<const uint8_t*>(
      fdt_getprop(new_tree, chosen_node, "quelm,uefi-mmap-size", &length));
  check(mmap_size != nullptr && length == 4 && mmap_size[3] == sizeof map);
  return 0;
}
