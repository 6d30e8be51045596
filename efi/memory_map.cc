#include "efi/memory_map.h"

#include "efi/system_table.h"

namespace efi {
namespace {

// The stride assumed before the firmware has told its own, and the first
// capacity offered.
constexpr UINTN first_desc_size = 40;
constexpr UINTN first_map_size = 32 * first_desc_size;

}  // namespace

EFI_STATUS read_memory_map(const MemoryMapRequest& request) {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  UINTN& map_size = *request.map_size;
  UINTN& desc_size = *request.desc_size;
  UINTN& buff_size = *request.buff_size;

  desc_size = first_desc_size;
  map_size = first_map_size;
  buff_size = map_size;
  for (;;) {
    void* buffer;
    EFI_STATUS status = boot->AllocatePool(EfiLoaderData, map_size, &buffer);
    if (status != EFI_SUCCESS) return status;

    UINTN key;
    uint32_t version;
    desc_size = 0;
    status = boot->GetMemoryMap(&map_size, static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer), &key,
                                &desc_size, &version);
    if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) {
      (void)boot->FreePool(buffer);
      return status;
    }
    // The firmware's sizes are trusted from here on: the stride must be
    // one we can step at, and a filled map must lie within the buffer.
    if (!usable_desc_size(desc_size) || (status == EFI_SUCCESS && map_size > buff_size)) {
      (void)boot->FreePool(buffer);
      return EFI_DEVICE_ERROR;
    }
    if (status == EFI_SUCCESS &&
        (buff_size - map_size) / desc_size >= MEMORY_MAP_SPARE_DESCRIPTORS) {
      if (request.map_key != nullptr) *request.map_key = key;
      if (request.desc_ver != nullptr) *request.desc_ver = version;
      *request.map = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
      return EFI_SUCCESS;
    }

    // Too small, or too little spare room: grow past the reported size.
    (void)boot->FreePool(buffer);
    if (desc_size > (UINTN(-1) - map_size) / MEMORY_MAP_SPARE_DESCRIPTORS) {
      return EFI_OUT_OF_RESOURCES;
    }
    map_size += MEMORY_MAP_SPARE_DESCRIPTORS * desc_size;
    buff_size = map_size;
  }
}

}  // namespace efi
