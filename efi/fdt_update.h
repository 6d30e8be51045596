// The device tree handed to the kernel: written into a fresh 2 MiB page
// allocation, completed with the final memory map while boot services are
// left.  Also the firmware's own tree from its configuration table.
#pragma once

#include <stdint.h>

#include "efi/memory_map.h"
#include "efi/uefi/base_types.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/status.h"

namespace efi {

// Bytes allocated for the kernel's tree; the whole allocation passes to the
// kernel, fdt_pack only shrinks the tree's totalsize.
inline constexpr uint32_t NEW_FDT_SIZE = 0x200000;

// What fill_memory_map_properties works on, passed untouched through
// leave_boot_services.
struct ExitBootServicesContext {
  // Receives the runtime descriptors, packed at the firmware's stride: the
  // first map's pool buffer, whose content is no longer needed.
  EFI_MEMORY_DESCRIPTOR* runtime_map;
  UINTN runtime_map_capacity;     // bytes of that buffer
  uint32_t* runtime_entry_count;  // descriptors in runtime_map
  void* new_fdt;                  // the tree being written
};

// Writes the kernel's device tree and leaves boot services.  The tree is a
// copy of fdt (fdt_size bytes of it held by the caller, 0 when not known),
// or, for a null fdt, an empty tree whose root has "#address-cells" and
// "#size-cells" 2.  Its reservation map is emptied, and "/chosen" gets
// "bootargs" (a non-empty cmdline), "quelm,initrd-start" and
// "quelm,initrd-end" (initrd_size not 0), "quelm,uefi-system-table" and
// the four "quelm,uefi-mmap-*" properties of the final memory map.  The
// runtime services are then moved to virtual addresses unless opt_novamap
// is set; a refusal of the firmware is not a failure.
//
// On EFI_SUCCESS boot services are gone and *new_fdt holds the tree (its
// size is the totalsize in its header); the tree, the final memory map and
// the runtime map stay allocated for the kernel.  Any other answer is
// EFI_LOAD_ERROR, or the status of the first map read, and leaves *new_fdt
// untouched.
//
// *exit_called: true when ExitBootServices was called, whatever it
// answered.  On a failure with *exit_called true boot services may be
// gone: nothing was printed or freed after that call and the caller must
// not print, free or call a boot service either, only answer the status.
// On a failure with *exit_called false everything this step allocated has
// been released and the error printed.
[[nodiscard]] EFI_STATUS update_fdt_and_exit_boot_services(EFI_HANDLE image, void** new_fdt,
                                                           uint64_t initrd_addr,
                                                           uint64_t initrd_size,
                                                           const char* cmdline, const void* fdt,
                                                           uint32_t fdt_size, bool* exit_called);

// The callback of leave_boot_services; context is an ExitBootServicesContext.
// Builds the runtime map from the final map (build_runtime_map), then
// writes that map's address, size, descriptor size and version into the
// tree's placeholders, in place.  Calls no service, allocates and prints
// nothing.  Outcomes: EFI_SUCCESS; EFI_LOAD_ERROR when the runtime map
// cannot hold the runtime descriptors, "/chosen" is missing or a
// placeholder is missing or of another length.
[[nodiscard]] EFI_STATUS fill_memory_map_properties(const MemoryMapRequest& request, void* context);

// The firmware's device tree, or null when it offers none or its header is
// bad (reported).  *size gets its totalsize only when a tree is answered.
void* get_fdt_from_configuration_table(uint32_t* size);

namespace internal {

enum class FdtBuild {
  ok,
  bad_header,  // the supplied tree's header is not valid
  truncated,   // the caller holds fewer bytes than the tree's totalsize
  failed,      // libfdt could not open or extend the tree
};

struct ChosenValues {
  const char* cmdline;  // null or empty: no "bootargs"
  uint64_t initrd_addr;
  uint64_t initrd_size;  // 0: no initrd properties
  uint64_t system_table;
};

// Steps before leaving boot services: builds the tree in buffer
// (NEW_FDT_SIZE bytes) from fdt or from nothing, with the "/chosen"
// properties and placeholders, packed.  Calls no service and prints
// nothing.
[[nodiscard]] FdtBuild build_new_fdt(void* buffer, const void* fdt, uint32_t fdt_size,
                                     const ChosenValues& chosen);

}  // namespace internal
}  // namespace efi
