#include "efi/exit_boot.h"

#include <string.h>

#include "efi/options_state.h"
#include "efi/pci_shutdown.h"
#include "efi/runtime_map.h"
#include "efi/system_table.h"

namespace efi {
namespace {

constexpr uint64_t frame_size = 0x10000;   // runtime regions keep their offset in 64 KiB
constexpr uint64_t large_size = 0x200000;  // and large ones their 2 MiB alignment

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Virtual address of a runtime region laid out at base; advances base past
// it.  Firmware-given sizes may wrap here, which only spoils the virtual
// addresses the firmware asked for.
uint64_t place_runtime_region(const EFI_MEMORY_DESCRIPTOR& d, uint64_t& base) {
  const uint64_t frame_offset = d.PhysicalStart & (frame_size - 1);
  const uint64_t size = d.NumberOfPages * EFI_PAGE_SIZE + frame_offset;
  const bool large = d.PhysicalStart % large_size == 0 && size >= large_size;
  base = align_up(base, large ? large_size : frame_size);
  const uint64_t virtual_start = base + frame_offset;
  base += size;
  return virtual_start;
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR& d) { return (d.Attribute & EFI_MEMORY_RUNTIME) != 0; }

}  // namespace

EFI_STATUS leave_boot_services(EFI_HANDLE image, const MemoryMapRequest& request, void* context,
                               ExitBootServicesCallback callback, bool* exit_called) {
  *exit_called = false;
  if (opt_disable_early_pci_dma) disable_pci_bus_mastering();

  // Taken now: a firmware may clear the table's pointer once it has begun
  // to tear boot services down.
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  EFI_STATUS status = read_memory_map(request);
  if (status != EFI_SUCCESS) return status;
  status = callback(request, context);
  if (status != EFI_SUCCESS) {
    (void)boot->FreePool(*request.map);
    return status;
  }

  // From here on only GetMemoryMap and ExitBootServices may be called.
  *exit_called = true;
  status = boot->ExitBootServices(image, *request.map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The key went stale: read the map again into the same buffer, once.
  UINTN& map_size = *request.map_size;
  UINTN& desc_size = *request.desc_size;
  map_size = *request.buff_size;
  status =
      boot->GetMemoryMap(&map_size, *request.map, request.map_key, &desc_size, request.desc_ver);
  if (status != EFI_SUCCESS) return status;
  if (!usable_desc_size(desc_size) || map_size > *request.buff_size) return EFI_DEVICE_ERROR;
  status = callback(request, context);
  if (status != EFI_SUCCESS) return status;
  return boot->ExitBootServices(image, *request.map_key);
}

EFI_STATUS build_runtime_map(EFI_MEMORY_DESCRIPTOR* map, UINTN map_size, UINTN desc_size,
                             EFI_MEMORY_DESCRIPTOR* runtime_map, UINTN runtime_map_capacity,
                             uint32_t* count) {
  *count = 0;
  uint64_t base = runtime_map_base;
  auto* slot = reinterpret_cast<uint8_t*>(runtime_map);
  UINTN room = runtime_map_capacity;
  for (EFI_MEMORY_DESCRIPTOR& d : MemoryMapWalk(map, map_size, desc_size)) {
    if (!is_runtime(d)) continue;
    d.VirtualStart = d.PhysicalStart;
    if (opt_novamap) continue;
    if (!runtime_map_flat) d.VirtualStart = place_runtime_region(d, base);
    if (room < desc_size) return EFI_BUFFER_TOO_SMALL;
    memcpy(slot, &d, desc_size);
    slot += desc_size;
    room -= desc_size;
    ++*count;
  }
  return EFI_SUCCESS;
}

void set_virtual_address_map(EFI_MEMORY_DESCRIPTOR* map, UINTN map_size, UINTN desc_size,
                             uint32_t desc_ver, EFI_MEMORY_DESCRIPTOR* runtime_map,
                             uint32_t count) {
  EFI_RUNTIME_SERVICES* runtime = system_table->RuntimeServices;
  if (runtime->SetVirtualAddressMap(count * desc_size, desc_size, desc_ver, runtime_map) ==
      EFI_SUCCESS) {
    return;
  }
  for (EFI_MEMORY_DESCRIPTOR& d : MemoryMapWalk(map, map_size, desc_size)) {
    if (is_runtime(d)) d.VirtualStart = 0;
  }
}

}  // namespace efi
