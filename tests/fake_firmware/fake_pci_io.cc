/*
 * Serves a PCI I/O protocol from a 256-byte array, so that code under test can read and write the
 * configuration space of one function. Each modelled service first lets firmware().enter() answer
 * in its place, then finds its FakePciIo from the protocol pointer, applies that device's own
 * failure setting, and only then checks arguments and moves data. The constructor fills the
 * protocol and the header bytes; install() then makes them reachable through a handle.
 */
#include "tests/fake_firmware/fake_pci_io.h"

#include <cstring>

namespace fake {
namespace {

// A member that the fake does not model.
template <typename F>
void unmodelled(F& slot) {
  // F is deduced from the slot, so the function stored has the signature of that member.
  slot = &Unmodelled<Service::PciIo_Unmodelled, F>::call;
}

// Copies between buffer and configuration space, after checking the
// access as firmware does.
EFI_STATUS copy_config(FakePciIo& pci, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                       UINTN count, void* buffer, bool write) {
  // Widths above Uint32 (64-bit, FIFO and fill forms) stop here, so the shift below gives 1, 2 or
  // 4.
  if (buffer == nullptr || width > EfiPciIoWidthUint32) return EFI_INVALID_PARAMETER;
  const size_t element = size_t(1) << width;
  if (offset % element != 0) return EFI_INVALID_PARAMETER;
  // Bounding count first keeps the product at 1024 or less, so a huge count cannot wrap to a small
  // range. Two bytes at 0xfe end at 256 and pass; four end at 258 and are refused.
  if (count > 256 || offset + count * element > 256) return EFI_UNSUPPORTED;
  if (write) {
    std::memcpy(&pci.config[offset], buffer, count * element);
  } else {
    std::memcpy(buffer, &pci.config[offset], count * element);
  }
  return EFI_SUCCESS;
}

EFI_STATUS pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                    UINTN count, void* buffer) {
  if (auto status = firmware().enter(Service::PciIo_PciRead, self, width, offset, count, buffer)) {
    return *status;
  }
  FakePciIo& pci = protocol_owner<FakePciIo>(self);
  // A read counts even if copy_config then refuses it, but not if enter() answered. The first read
  // counts as 1.
  if (++pci.reads == pci.failing_read) return EFI_DEVICE_ERROR;
  return copy_config(pci, width, offset, count, buffer, false);
}

EFI_STATUS pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                     UINTN count, void* buffer) {
  if (auto status = firmware().enter(Service::PciIo_PciWrite, self, width, offset, count, buffer)) {
    return *status;
  }
  FakePciIo& pci = protocol_owner<FakePciIo>(self);
  if (pci.write_status != EFI_SUCCESS) return pci.write_status;
  return copy_config(pci, width, offset, count, buffer, true);
}

EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                        UINTN* function) {
  if (auto status =
          firmware().enter(Service::PciIo_GetLocation, self, segment, bus, device, function)) {
    return *status;
  }
  FakePciIo& pci = protocol_owner<FakePciIo>(self);
  if (pci.location_status != EFI_SUCCESS) return pci.location_status;
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *segment = pci.segment;
  *bus = pci.bus;
  *device = pci.device;
  *function = pci.function;
  return EFI_SUCCESS;
}

}  // namespace

FakePciIo::FakePciIo(UINTN bus_number, uint16_t class_word, uint16_t command_value)
    : protocol{}, bus(bus_number), config{} {
  unmodelled(protocol.PollMem);
  unmodelled(protocol.PollIo);
  unmodelled(protocol.Mem.Read);
  unmodelled(protocol.Mem.Write);
  unmodelled(protocol.Io.Read);
  unmodelled(protocol.Io.Write);
  protocol.Pci.Read = &pci_read;
  protocol.Pci.Write = &pci_write;
  unmodelled(protocol.CopyMem);
  unmodelled(protocol.Map);
  unmodelled(protocol.Unmap);
  unmodelled(protocol.AllocateBuffer);
  unmodelled(protocol.FreeBuffer);
  unmodelled(protocol.Flush);
  protocol.GetLocation = &get_location;
  unmodelled(protocol.Attributes);
  unmodelled(protocol.GetBarAttributes);
  unmodelled(protocol.SetBarAttributes);

  set_config_word(0x00, 0x1b36);  // vendor ID
  set_config_word(0x02, 0x000c);  // device ID
  set_config_word(0x04, command_value);
  set_config_word(0x06, 0x0010);  // status: capabilities list
  config[0x08] = 0x5a;            // revision
  config[0x09] = 0x01;            // programming interface
  // Stored low byte first: 0x0604 puts subclass 0x04 at 0x0a and base class 0x06 at 0x0b.
  set_config_word(0x0a, class_word);
}

void FakePciIo::install() {
  // The firmware is given the address of protocol, and the services get back from it to the whole
  // object.
  static_assert(offsetof(FakePciIo, protocol) == 0);
  handle = firmware().add_handle();
  firmware().install(handle, guid::EFI_PCI_IO_PROTOCOL, &protocol);
}

// offset may be at most 0xfe, because the byte after it is read too.
uint16_t FakePciIo::config_word(uint32_t offset) const {
  return uint16_t(config[offset] | config[offset + 1] << 8);
}

void FakePciIo::set_config_word(uint32_t offset, uint16_t value) {
  config[offset] = uint8_t(value);
  config[offset + 1] = uint8_t(value >> 8);
}

}  // namespace fake
