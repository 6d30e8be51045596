/*
 * Publishes the boot parameters through global_table, then decodes the payload straight to the
 * kernel address. The heap slots must be written before xz_unpack runs, because heap_alloc reads
 * its bounds through them.
 */
#include "boot/unpack.h"

#include "boot/global_table.h"
#include "boot/halt.h"
#include "boot/xz_unpack.h"

extern "C" void unpack_kernel(uint32_t kernel_address, uint32_t heap_start, uint32_t heap_end,
                              uint32_t machine_number) {
  using namespace boot;
  *global_slot<uint32_t>(kSlotOutputStart) = kernel_address;
  *global_slot<uint32_t>(kSlotHeapStart) = heap_start;
  *global_slot<uint32_t>(kSlotHeapEnd) = heap_end;
  *global_slot<uint32_t>(kSlotMachineNumber) = machine_number;

  boot_console_write("Uncompressing Quelm...");
  const auto* payload = global_slot<const uint8_t>(kSlotPayloadStart);
  const auto* payload_end = global_slot<const uint8_t>(kSlotPayloadEnd);
  // This table word is the function's own address, so it is called directly, with no further load.
  const auto halt = reinterpret_cast<void (*)(const char*)>(global_table[kSlotHaltWithMessage]);
  auto* kernel = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(kernel_address));
  if (xz_unpack(payload, static_cast<uint32_t>(payload_end - payload), kernel, halt) != 0) {
    halt_with_message("decompressor returned an error");
  }
  boot_console_write(" done, booting the kernel.\n");
}
