// PCI I/O protocol of the fake firmware, for the bus-master shutdown
// tests: one PCI function with a 256-byte configuration space.  Each
// instance is installed on a handle of its own with install() while a
// FakeFirmware is alive.
#pragma once

#include <cstdint>

#include "efi/uefi/pci_io.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

// GetLocation answers the four numbers below.  Pci.Read and Pci.Write
// access config (little-endian) in elements of 1, 2 or 4 bytes; an
// unaligned offset answers EFI_INVALID_PARAMETER and a range past the 256
// bytes EFI_UNSUPPORTED, as firmware does.  The members the fake does not
// model fail the test when called.  Other answers come through fail() and
// hook() on Service::PciIo_*, or through the per-device failures here.
struct FakePciIo {
  // Vendor and device ID, revision and interface bytes are filled with
  // nonzero values, the status register reads 0x0010: a read at the wrong
  // offset or width does not see the class word or the COMMAND value.
  FakePciIo(UINTN bus, uint16_t class_word, uint16_t command);
  void install();

  uint16_t config_word(uint32_t offset) const;
  void set_config_word(uint32_t offset, uint16_t value);
  uint16_t command() const { return config_word(0x04); }

  EFI_PCI_IO_PROTOCOL protocol;
  EFI_HANDLE handle = nullptr;  // set by install()
  UINTN segment = 0;
  UINTN bus;
  UINTN device = 0;
  UINTN function = 0;
  uint8_t config[256];

  // Failures of this device alone.  failing_read: the nth Pci.Read of
  // this device (1: the first) answers EFI_DEVICE_ERROR and writes
  // nothing; 0: none fails.  A Pci.Write answers write_status and changes
  // config only when that is EFI_SUCCESS; GetLocation answers
  // location_status and writes its outputs only on success.
  uint32_t failing_read = 0;
  uint32_t reads = 0;
  EFI_STATUS write_status = EFI_SUCCESS;
  EFI_STATUS location_status = EFI_SUCCESS;
};

}  // namespace fake
