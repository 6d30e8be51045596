// Leaving boot services, and moving the runtime services to their virtual
// addresses afterwards.
#pragma once

#include <stdint.h>

#include "efi/memory_map.h"
#include "efi/uefi/base_types.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/status.h"

namespace efi {

// Runs on each memory map that ExitBootServices is then given, between the
// read and the call: it must call no service, allocate nothing and print
// nothing, so that the map and its key stay valid.  Answers EFI_SUCCESS or
// a failure that stops the exit.
using ExitBootServicesCallback = EFI_STATUS (*)(const MemoryMapRequest& request, void* context);

// Reads the final memory map through request (all six pointers set), runs
// callback(request, context) on it and calls ExitBootServices with its key.
// When the firmware answers EFI_INVALID_PARAMETER (a stale key) the map is
// read once more into the same buffer, the callback runs again and
// ExitBootServices is called a second and last time.  PCI bus mastering is
// stopped first when opt_disable_early_pci_dma is set.
//
// *exit_called tells whether ExitBootServices has been called, whatever it
// answered.  Once it is true, boot services may be gone even on failure:
// nothing here has printed or freed since, and the caller must neither
// print, free nor call any boot service.  The final map's buffer is then
// never released.
//
// Outcomes: EFI_SUCCESS, boot services exited, the request describing the
// map that ExitBootServices accepted and the callback having run on exactly
// that map; the status of a failed map read or of the first callback, with
// nothing held and *exit_called false; after the first ExitBootServices:
// its status when not EFI_INVALID_PARAMETER, the status of the second
// GetMemoryMap (EFI_DEVICE_ERROR when it answers a stride we cannot walk or
// more bytes than the buffer holds), of the second callback, or of the
// second ExitBootServices.
[[nodiscard]] EFI_STATUS leave_boot_services(EFI_HANDLE image, const MemoryMapRequest& request,
                                             void* context, ExitBootServicesCallback callback,
                                             bool* exit_called);

// Gives every runtime descriptor of the map (Attribute bit 63) its virtual
// address and, unless opt_novamap is set, copies it (desc_size bytes) into
// runtime_map from its first slot, counting the copies in *count.  The
// layout starts at runtime_map_base: each region keeps its offset within
// its 64 KiB frame, a region that starts on a 2 MiB boundary and spans at
// least 2 MiB starts on one virtually too; with runtime_map_flat every
// virtual address equals the physical one.  With opt_novamap every runtime
// descriptor gets VirtualStart = PhysicalStart and nothing is collected.
// Non-runtime descriptors are left alone.
// Outcomes: EFI_SUCCESS; EFI_BUFFER_TOO_SMALL when runtime_map_capacity
// bytes cannot hold every runtime descriptor (*count then tells how many
// were copied).
[[nodiscard]] EFI_STATUS build_runtime_map(EFI_MEMORY_DESCRIPTOR* map, UINTN map_size,
                                           UINTN desc_size, EFI_MEMORY_DESCRIPTOR* runtime_map,
                                           UINTN runtime_map_capacity, uint32_t* count);

// After boot services are gone: hands the count runtime descriptors of
// runtime_map to SetVirtualAddressMap.  When the firmware refuses, every
// runtime descriptor of the final map gets VirtualStart 0, which tells the
// kernel the services were not moved; the boot goes on either way.  Calls
// nothing but SetVirtualAddressMap and prints nothing.
void set_virtual_address_map(EFI_MEMORY_DESCRIPTOR* map, UINTN map_size, UINTN desc_size,
                             uint32_t desc_ver, EFI_MEMORY_DESCRIPTOR* runtime_map, uint32_t count);

}  // namespace efi
