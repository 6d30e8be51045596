// The EFI stub's PE entry point and boot flow, the table it installs for the
// kernel, and the hand-over to the start code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/uefi/base_types.h"
#include "efi/uefi/system_table.h"

namespace efi {

// The kernel's memory reservation list, installed empty under
// MEMRESERVE_TABLE_GUID in EfiLoaderData pool; the kernel is its only
// reader and it is never freed.  Little-endian.
struct MemReserveRecord {
  uint32_t size;
  uint32_t count;
  alignas(8) uint64_t next;
};
static_assert(sizeof(MemReserveRecord) == 16);
static_assert(offsetof(MemReserveRecord, size) == 0);
static_assert(offsetof(MemReserveRecord, count) == 4);
static_assert(offsetof(MemReserveRecord, next) == 8);

// The initrd's highest address: 512 MiB past the 4 MiB boundary at or below
// the kernel, held at 4 GiB so that a high kernel cannot wrap the limit
// below itself.
constexpr uint32_t initrd_hard_limit(uint32_t kernel_address) {
  const uint64_t limit = uint64_t(kernel_address & ~0x3fffffu) + 0x20000000u;
  return limit > 0xffffffffu ? 0xffffffffu : uint32_t(limit);
}
static_assert(initrd_hard_limit(0x80208000) == 0xa0000000);
static_assert(initrd_hard_limit(0xdfc08000) == 0xffc00000);
static_assert(initrd_hard_limit(0xe0008000) == 0xffffffff);
static_assert(initrd_hard_limit(0xffe08000) == 0xffffffff);

}  // namespace efi

// The start code's entry for the UEFI road (EfiHandOverRegisters): unpacks
// the kernel at kernel_address and enters it with the tree.  Never returns
// on the target; host tests supply a recorder that does.
#if defined(QUELM_HOST_TEST)
extern "C" void start_from_efi_stub(uint32_t kernel_address, const void* fdt, uint32_t fdt_size);
#else
extern "C" [[noreturn]] void start_from_efi_stub(uint32_t kernel_address, const void* fdt,
                                                 uint32_t fdt_size);
#endif

// The PE entry point.  Returns only after a fatal failure, with its status
// (never EFI_SUCCESS on the target), having released its working
// allocations; otherwise leaves boot services and hands over to the start
// code.
extern "C" efi::EFI_STATUS uefi_boot_entry(efi::EFI_HANDLE image_handle,
                                           efi::EFI_SYSTEM_TABLE* table);
