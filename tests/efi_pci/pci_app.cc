// Test-only UEFI entry, linked in place of the stub's own: records each
// PCI function's bus, class word, Bus Master Enable bit and number of
// managing drivers, runs the bus-master shutdown, reports one line per
// function with the state before and after on the console and powers the
// machine off.
#include <stdint.h>

#include "efi/console.h"
#include "efi/pci_shutdown.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/pci_io.h"
#include "tests/firmware/report_app.h"

namespace efi {
namespace {

constexpr UINTN MAX_FUNCTIONS = 32;

struct FunctionState {
  UINTN bus;
  uint16_t class_word;
  uint16_t command;
  uint32_t drivers;
};

// Drivers that hold the function's PCI I/O open BY_DRIVER.
uint32_t driver_count(EFI_HANDLE handle) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  if (boot->OpenProtocolInformation(handle, &guid::EFI_PCI_IO_PROTOCOL, &entries, &count) !=
      EFI_SUCCESS) {
    return 0;
  }
  uint32_t drivers = 0;
  for (UINTN i = 0; i < count; ++i) {
    if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) ++drivers;
  }
  (void)boot->FreePool(entries);
  return drivers;
}

bool read_state(EFI_HANDLE handle, FunctionState* state) {
  void* interface = nullptr;
  if (system_table->BootServices->HandleProtocol(handle, &guid::EFI_PCI_IO_PROTOCOL, &interface) !=
      EFI_SUCCESS) {
    return false;
  }
  auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
  UINTN segment, device, function;
  if (pci->GetLocation(pci, &segment, &state->bus, &device, &function) != EFI_SUCCESS ||
      pci->Pci.Read(pci, EfiPciIoWidthUint16, 0x0a, 1, &state->class_word) != EFI_SUCCESS ||
      pci->Pci.Read(pci, EfiPciIoWidthUint16, 0x04, 1, &state->command) != EFI_SUCCESS) {
    return false;
  }
  state->drivers = driver_count(handle);
  return true;
}

void run() {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (boot->LocateHandleBuffer(ByProtocol, &guid::EFI_PCI_IO_PROTOCOL, nullptr, &count, &handles) !=
      EFI_SUCCESS) {
    stub_print("pci no functions\n");
    return;
  }
  if (count > MAX_FUNCTIONS) count = MAX_FUNCTIONS;

  FunctionState before[MAX_FUNCTIONS];
  bool known[MAX_FUNCTIONS];
  for (UINTN i = 0; i < count; ++i) known[i] = read_state(handles[i], &before[i]);

  disable_pci_bus_mastering();

  for (UINTN i = 0; i < count; ++i) {
    FunctionState after;
    if (!known[i] || !read_state(handles[i], &after)) {
      stub_print("pci function %u unreadable\n", uint32_t(i));
      continue;
    }
    stub_print("pci function bus %u class %04x bme %u->%u drivers %u->%u\n",
               uint32_t(before[i].bus), before[i].class_word, (before[i].command >> 2) & 1u,
               (after.command >> 2) & 1u, before[i].drivers, after.drivers);
  }
  (void)boot->FreePool(handles);
}

}  // namespace
}  // namespace efi

extern "C" efi::EFI_STATUS uefi_boot_entry(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE* table) {
  return efi::run_report_app(table, efi::run, "pci");
}
