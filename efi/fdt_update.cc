#include "efi/fdt_update.h"

#include <libfdt.h>
#include <string.h>

#include "efi/config_tables.h"
#include "efi/console.h"
#include "efi/exit_boot.h"
#include "efi/options_state.h"
#include "efi/page_alloc.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"

namespace efi {
namespace {

// Property values are written a byte at a time, big-endian, as the tree
// format has them; header words are read the same way, by libfdt's
// accessors (fdt32_ld).
void store_be(uint8_t* out, uint64_t value, uint32_t bytes) {
  for (uint32_t i = bytes; i-- > 0; value >>= 8) out[i] = uint8_t(value);
}

// The placeholders stand in for the final memory map until it is known;
// they are written at the length of their final values.
constexpr uint8_t placeholder[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

[[nodiscard]] int set_be(void* fdt, int node, const char* name, uint64_t value, uint32_t bytes) {
  uint8_t encoded[8];
  store_be(encoded, value, bytes);
  return fdt_setprop(fdt, node, name, encoded, int(bytes));
}

[[nodiscard]] int set_be_inplace(void* fdt, int node, const char* name, uint64_t value,
                                 uint32_t bytes) {
  uint8_t encoded[8];
  store_be(encoded, value, bytes);
  return fdt_setprop_inplace(fdt, node, name, encoded, int(bytes));
}

[[nodiscard]] int set_placeholder(void* fdt, int node, const char* name, uint32_t bytes) {
  return fdt_setprop(fdt, node, name, placeholder, int(bytes));
}

// The copy of the supplied tree, or an empty one, opened into buffer.
[[nodiscard]] internal::FdtBuild open_tree(void* buffer, const void* fdt, uint32_t fdt_size) {
  using internal::FdtBuild;
  if (fdt == nullptr) {
    if (fdt_create_empty_tree(buffer, NEW_FDT_SIZE) != 0) return FdtBuild::failed;
    const int root = fdt_path_offset(buffer, "/");
    (void)set_be(buffer, root, "#address-cells", 2, 4);
    (void)set_be(buffer, root, "#size-cells", 2, 4);
    return FdtBuild::ok;
  }
  // fdt_check_header reads a whole header: fewer bytes held hold none.
  if (fdt_size != 0 && fdt_size < sizeof(fdt_header)) return FdtBuild::bad_header;
  if (fdt_check_header(fdt) != 0) return FdtBuild::bad_header;
  // libfdt loads reservation entries and structure tags as whole words:
  // blocks off their alignment would fault.
  if (fdt_off_mem_rsvmap(fdt) % 8 != 0 || fdt_off_dt_struct(fdt) % 4 != 0) {
    return FdtBuild::bad_header;
  }
  if (fdt_size != 0 && fdt_size < fdt_totalsize(fdt)) return FdtBuild::truncated;
  // fdt_open_into sizes the reservation map by its count without checking
  // it: a map that runs to the end of the tree unterminated would make it
  // copy a negative length.
  if (fdt_num_mem_rsv(fdt) < 0) return FdtBuild::failed;
  if (fdt_open_into(fdt, buffer, NEW_FDT_SIZE) != 0) return FdtBuild::failed;
  return FdtBuild::ok;
}

void free_pool(void* buffer) { (void)system_table->BootServices->FreePool(buffer); }

}  // namespace

namespace internal {

FdtBuild build_new_fdt(void* buffer, const void* fdt, uint32_t fdt_size,
                       const ChosenValues& chosen) {
  if (FdtBuild opened = open_tree(buffer, fdt, fdt_size); opened != FdtBuild::ok) return opened;

  // The kernel gets no reservations of the firmware's: what it must keep
  // out of, the memory map tells it.
  for (int n = fdt_num_mem_rsv(buffer); n > 0; --n) (void)fdt_del_mem_rsv(buffer, n - 1);

  int node = fdt_subnode_offset(buffer, 0, "chosen");
  if (node < 0) node = fdt_add_subnode(buffer, 0, "chosen");
  if (node < 0) return FdtBuild::failed;

  if (chosen.cmdline != nullptr && chosen.cmdline[0] != '\0' &&
      fdt_setprop(buffer, node, "bootargs", chosen.cmdline, int(strlen(chosen.cmdline) + 1)) != 0) {
    return FdtBuild::failed;
  }
  if (chosen.initrd_size != 0 &&
      (set_be(buffer, node, "quelm,initrd-start", chosen.initrd_addr, 8) != 0 ||
       set_be(buffer, node, "quelm,initrd-end", chosen.initrd_addr + chosen.initrd_size, 8) != 0)) {
    return FdtBuild::failed;
  }

  node = fdt_subnode_offset(buffer, 0, "chosen");
  if (set_be(buffer, node, "quelm,uefi-system-table", chosen.system_table, 8) != 0 ||
      set_placeholder(buffer, node, "quelm,uefi-mmap-start", 8) != 0 ||
      set_placeholder(buffer, node, "quelm,uefi-mmap-size", 4) != 0 ||
      set_placeholder(buffer, node, "quelm,uefi-mmap-desc-size", 4) != 0 ||
      set_placeholder(buffer, node, "quelm,uefi-mmap-desc-ver", 4) != 0) {
    return FdtBuild::failed;
  }
  (void)fdt_pack(buffer);
  return FdtBuild::ok;
}

}  // namespace internal

EFI_STATUS update_fdt_and_exit_boot_services(EFI_HANDLE image, void** new_fdt, uint64_t initrd_addr,
                                             uint64_t initrd_size, const char* cmdline,
                                             const void* fdt, uint32_t fdt_size,
                                             bool* exit_called) {
  *exit_called = false;
  // One request for both reads; only the buffer variable changes between
  // them, so after the final read the sizes, key and version are its own.
  EFI_MEMORY_DESCRIPTOR* first_map;
  EFI_MEMORY_DESCRIPTOR* final_map;
  UINTN map_size;
  UINTN desc_size;
  uint32_t desc_ver;
  UINTN map_key;
  UINTN buff_size;
  MemoryMapRequest request = {&first_map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};

  EFI_STATUS status = read_memory_map(request);
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  stub_print(LEVEL_INFO "Exiting boot services...\n");
  request.map = &final_map;

  uint32_t tree_address;
  if (alloc_pages_below(NEW_FDT_SIZE, &tree_address, 0xffffffff) != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    free_pool(first_map);
    return EFI_LOAD_ERROR;
  }
  void* tree = reinterpret_cast<void*>(uintptr_t(tree_address));

  const internal::ChosenValues chosen = {cmdline, initrd_addr, initrd_size,
                                         uint64_t(uintptr_t(system_table))};
  const internal::FdtBuild built = internal::build_new_fdt(tree, fdt, fdt_size, chosen);
  if (built != internal::FdtBuild::ok) {
    if (built == internal::FdtBuild::bad_header) {
      stub_print(LEVEL_ERROR "ERROR: Device Tree header not valid!\n");
    } else if (built == internal::FdtBuild::truncated) {
      stub_print(LEVEL_ERROR "ERROR: Truncated device tree! foo!\n");
    }
    stub_print(LEVEL_ERROR "ERROR: Unable to construct new device tree.\n");
    free_pages_by_size(NEW_FDT_SIZE, tree_address);
    free_pool(first_map);
    return EFI_LOAD_ERROR;
  }

  // The first map's buffer takes the runtime descriptors; its capacity is
  // the first read's, before the final read reuses buff_size.
  uint32_t count = 0;
  ExitBootServicesContext context = {first_map, buff_size, &count, tree};
  status = leave_boot_services(image, request, &context, fill_memory_map_properties, exit_called);
  if (status != EFI_SUCCESS) {
    // Past ExitBootServices nothing may be printed or freed.
    if (*exit_called) return EFI_LOAD_ERROR;
    stub_print(LEVEL_ERROR "ERROR: Exit boot services failed.\n");
    free_pages_by_size(NEW_FDT_SIZE, tree_address);
    free_pool(first_map);
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone: only the runtime service below is called.
  *new_fdt = tree;
  if (opt_novamap) return EFI_SUCCESS;
  set_virtual_address_map(final_map, map_size, desc_size, desc_ver, first_map, count);
  return EFI_SUCCESS;
}

EFI_STATUS fill_memory_map_properties(const MemoryMapRequest& request, void* context) {
  const ExitBootServicesContext& c = *static_cast<const ExitBootServicesContext*>(context);
  if (build_runtime_map(*request.map, *request.map_size, *request.desc_size, c.runtime_map,
                        c.runtime_map_capacity, c.runtime_entry_count) != EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  const int node = fdt_path_offset(c.new_fdt, "/chosen");
  if (node < 0) return EFI_LOAD_ERROR;
  if (set_be_inplace(c.new_fdt, node, "quelm,uefi-mmap-start", uintptr_t(*request.map), 8) != 0 ||
      set_be_inplace(c.new_fdt, node, "quelm,uefi-mmap-size", *request.map_size, 4) != 0 ||
      set_be_inplace(c.new_fdt, node, "quelm,uefi-mmap-desc-size", *request.desc_size, 4) != 0 ||
      set_be_inplace(c.new_fdt, node, "quelm,uefi-mmap-desc-ver", *request.desc_ver, 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

void* get_fdt_from_configuration_table(uint32_t* size) {
  void* tree = find_configuration_table(guid::DEVICE_TREE_TABLE_GUID);
  if (tree == nullptr) return nullptr;
  if (fdt_check_header(tree) != 0) {
    stub_print(LEVEL_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}

}  // namespace efi
