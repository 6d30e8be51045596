// The PE entry point: runs every step of the EFI stub in order, leaves boot
// services and hands over to the start code.  A fatal step releases the
// working allocations held so far and returns its status to the firmware.
#include "efi/uefi_boot_entry.h"

#include <libfdt.h>
#include <string.h>

#include "efi/command_line.h"
#include "efi/config_tables.h"
#include "efi/console.h"
#include "efi/cpu_check.h"
#include "efi/fdt_update.h"
#include "efi/framebuffer_info.h"
#include "efi/graphics_mode.h"
#include "efi/initrd.h"
#include "efi/kernel_placement.h"
#include "efi/load_files.h"
#include "efi/options.h"
#include "efi/options_state.h"
#include "efi/page_alloc.h"
#include "efi/random_seed.h"
#include "efi/runtime_map.h"
#include "efi/secure_boot.h"
#include "efi/system_table.h"
#include "efi/tpm_event_log.h"
#include "efi/uefi/boot_services.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/loaded_image.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/properties_tables.h"
#include "efi/uefi/status.h"

namespace efi {

namespace {

// What the entry holds while it runs; all zero at its start.
struct WorkingState {
  char* cmdline;
  FramebufferInfo* framebuffer;
  uint32_t reserve_addr;
  uint32_t reserve_size;
  uint32_t dtb_file_addr;  // pages of a tree loaded from "dtb=" files
  uint32_t dtb_file_size;
  uint32_t initrd_addr;
  uint32_t initrd_size;        // what the transfer reported: told to the kernel
  uint32_t initrd_pages_size;  // what the pages were allocated for: released
};

// Gives back what a fatal step leaves behind, in this order: initrd pages,
// a "dtb=" tree's pages, the kernel's region, the frame-buffer record (its
// table uninstalled), the command line.  Each is released only when held.
void release_working_state(const WorkingState& state) {
  free_pages_by_size(state.initrd_pages_size, state.initrd_addr);
  free_pages_by_size(state.dtb_file_size, state.dtb_file_addr);
  free_pages_by_size(state.reserve_size, state.reserve_addr);
  drop_framebuffer_info_table(state.framebuffer);
  if (state.cmdline) static_cast<void>(system_table->BootServices->FreePool(state.cmdline));
}

// A fatal step's end: its message, then the releases.
[[nodiscard]] EFI_STATUS fail_releasing(const WorkingState& state, const char* message,
                                        EFI_STATUS status) {
  stub_print(message);
  release_working_state(state);
  return status;
}

// A frame-buffer record filled from the chosen graphics mode, or null when
// no handle offers graphics output or the setup fails.  Never fatal.
FramebufferInfo* setup_graphics() {
  UINTN size = 0;
  const EFI_STATUS status = system_table->BootServices->LocateHandle(
      ByProtocol, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  FramebufferInfo* info = create_framebuffer_info_table();
  if (!info) return nullptr;
  if (setup_graphics_output(info, &guid::EFI_GRAPHICS_OUTPUT_PROTOCOL, size) != EFI_SUCCESS) {
    drop_framebuffer_info_table(info);
    return nullptr;
  }
  return info;
}

// Reads the firmware's properties tables into runtime_map_flat and, when
// SetVirtualAddressMap is declared unsupported, opt_novamap.
void read_properties_tables() {
  const auto* properties = static_cast<const EFI_PROPERTIES_TABLE*>(
      find_configuration_table(guid::EFI_PROPERTIES_TABLE));
  runtime_map_flat = 0;
  if (properties) {
    const auto low = uint32_t(properties->MemoryProtectionAttribute);
    runtime_map_flat = (low & PROPERTIES_RUNTIME_MEMORY_FLAT) ? 1 : 0;
  }
  const auto* rt_properties = static_cast<const EFI_RT_PROPERTIES_TABLE*>(
      find_configuration_table(guid::EFI_RT_PROPERTIES_TABLE));
  if (rt_properties &&
      !(rt_properties->RuntimeServicesSupported & RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
    opt_novamap = 1;
}

// The empty memory reservation list for the kernel; its failures only
// print.  Any status but EFI_SUCCESS is a failure, a warning included: the
// record is written only through a pointer that AllocatePool gave.
void install_mem_reserve_table() {
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  void* pool = nullptr;
  if (bs->AllocatePool(EfiLoaderData, sizeof(MemReserveRecord), &pool) != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  auto* record = static_cast<MemReserveRecord*>(pool);
  record->size = 0;
  record->next = 0;
  record->count = 0;
  if (bs->InstallConfigurationTable(&guid::MEMRESERVE_TABLE_GUID, record) != EFI_SUCCESS)
    stub_print(LEVEL_ERROR "ERROR: Failed to install memreserve config table!\n");
}

}  // namespace

}  // namespace efi

using namespace efi;

extern "C" EFI_STATUS uefi_boot_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
  system_table = table;
  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_STATUS status = check_cpu_and_record_state();
  if (status != EFI_SUCCESS) return status;

  EFI_BOOT_SERVICES* bs = table->BootServices;
  void* interface = nullptr;
  status = bs->HandleProtocol(image_handle, &guid::LOADED_IMAGE_PROTOCOL, &interface);
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }
  const auto* image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(interface);

  WorkingState state{};
  uint32_t cmdline_size = 0;
  state.cmdline = build_command_line(image, &cmdline_size);
  if (!state.cmdline) {
    stub_print(LEVEL_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  status = parse_stub_options(state.cmdline);
  if (status != EFI_SUCCESS)
    return fail_releasing(state, LEVEL_ERROR "ERROR: Failed to parse options\n", status);

  stub_print(LEVEL_INFO "Booting Quelm Kernel...\n");

  state.framebuffer = setup_graphics();

  uint32_t kernel_address = 0;
  status = reserve_kernel_region(&kernel_address, &state.reserve_addr, &state.reserve_size);
  if (status != EFI_SUCCESS)
    return fail_releasing(state, LEVEL_ERROR "ERROR: Failed to relocate kernel\n", status);

  install_tpm_event_log();

  // A "dtb=" file is loaded only when Secure Boot reads as disabled.
  void* fdt = nullptr;
  uint32_t fdt_size = 0;
  if (query_secure_boot_mode() == SECURE_BOOT_DISABLED) {
    uint32_t address = 0;
    uint32_t size = 0;
    status = load_files_from_option(image, u"dtb=", 8, 0xffffffff, 0xffffffff, &address, &size);
    if (status != EFI_SUCCESS)
      return fail_releasing(state, LEVEL_ERROR "ERROR: Failed to load device tree!\n", status);
    state.dtb_file_addr = address;
    state.dtb_file_size = size;
    fdt = reinterpret_cast<void*>(uintptr_t(address));
    fdt_size = size;
  } else if (strstr(state.cmdline, "dtb=")) {
    stub_print(LEVEL_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  if (fdt) {
    stub_print(LEVEL_INFO "Using DTB from command line\n");
  } else {
    fdt = get_fdt_from_configuration_table(&fdt_size);
    if (fdt) {
      stub_print(LEVEL_INFO "Using DTB from configuration table\n");
    } else {
      stub_print(LEVEL_INFO "Generating empty DTB\n");
    }
  }

  if (!opt_noinitrd) {
    // The initrd's place is written only on success.
    status = load_initrd_via_device_path(&state.initrd_addr, &state.initrd_size,
                                         initrd_hard_limit(kernel_address),
                                         &state.initrd_pages_size);
    if (status != EFI_SUCCESS) stub_print(LEVEL_ERROR "ERROR: Failed to load initrd!\n");
  }

  static_cast<void>(install_random_seed_table());

  read_properties_tables();
  install_mem_reserve_table();

  void* new_fdt = nullptr;
  bool exit_called = false;
  status = update_fdt_and_exit_boot_services(image_handle, &new_fdt, state.initrd_addr,
                                             state.initrd_size, state.cmdline, fdt, fdt_size,
                                             &exit_called);
  if (status != EFI_SUCCESS) {
    // Once ExitBootServices has been called boot services may be gone:
    // nothing may be printed or freed any more.
    if (exit_called) return status;
    return fail_releasing(state, LEVEL_ERROR "ERROR: Failed to update FDT and exit boot services\n",
                          status);
  }

  record_cpu_state_after_exit();
  // The tree's totalsize header field, read byte by byte.
  start_from_efi_stub(kernel_address, new_fdt, fdt_totalsize(new_fdt));
#if defined(QUELM_HOST_TEST)
  return EFI_SUCCESS;
#endif
}
