#include "efi/pci_shutdown.h"

#include <stdint.h>

#include "efi/console.h"
#include "efi/handle_buffer.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/pci_io.h"

namespace efi {
namespace {

// Configuration-space words, each read and written as one 16-bit element.
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_CLASS_WORD = 0x0a;  // sub-class low, base class high
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

// The handle's PCI I/O interface, or null when it has none.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* interface = nullptr;
  EFI_STATUS status =
      system_table->BootServices->HandleProtocol(handle, &guid::EFI_PCI_IO_PROTOCOL, &interface);
  if (status != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

[[nodiscard]] EFI_STATUS read_config_word(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset,
                                          uint16_t* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

// Pass 1: drivers of devices behind a bridge go, so that none of them
// keeps a DMA transfer running; VGA keeps its driver for the console.
void disconnect_drivers(EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;

    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
    if (bus == 0) continue;

    uint16_t class_word;
    if (read_config_word(pci, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS) continue;
    if (class_word == PCI_CLASS_DISPLAY_VGA) continue;

    // Whatever it answers, the boot goes on.
    (void)system_table->BootServices->DisconnectController(handles[i], nullptr, nullptr);
  }
}

// Pass 2: a bridge that cannot master the bus forwards no DMA from the
// devices behind it.  The interface is looked up again, as pass 1 may have
// changed what the handle carries.
void clear_bridge_bus_mastering(EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;

    uint16_t class_word;
    if (read_config_word(pci, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS) continue;
    if (class_word != PCI_CLASS_BRIDGE_PCI) continue;

    uint16_t command;
    if (read_config_word(pci, PCI_COMMAND, &command) != EFI_SUCCESS) continue;
    if ((command & PCI_COMMAND_BUS_MASTER) == 0) continue;

    command = uint16_t(command & ~PCI_COMMAND_BUS_MASTER);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command) != EFI_SUCCESS) {
      stub_print(LEVEL_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
  }
}

}  // namespace

void disable_pci_bus_mastering() {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;

  UINTN size = 0;
  EFI_STATUS status =
      boot->LocateHandle(ByProtocol, &guid::EFI_PCI_IO_PROTOCOL, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_print(LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  void* pci_handle = nullptr;
  if (boot->AllocatePool(EfiLoaderData, size, &pci_handle) != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }

  // The second call answers the size it filled; never walk past what was
  // allocated, whatever it says.
  const UINTN allocated = size;
  status = boot->LocateHandle(ByProtocol, &guid::EFI_PCI_IO_PROTOCOL, nullptr, &size,
                              static_cast<EFI_HANDLE*>(pci_handle));
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    (void)boot->FreePool(pci_handle);
    return;
  }

  EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(pci_handle);
  const UINTN count = handle_count(size, allocated);
  disconnect_drivers(handles, count);
  clear_bridge_bus_mastering(handles, count);

  (void)boot->FreePool(pci_handle);
}

}  // namespace efi
