// EFI_PCI_IO_PROTOCOL: one PCI function.  The stub uses GetLocation and
// the configuration-space accessors Pci.Read and Pci.Write; the other
// members keep their exact prototypes so that the layout is right.
#pragma once

#include "efi/uefi/memory.h"

namespace efi {

// Describes the firmware's interface to one PCI function as a table of function pointers.
// Configuration space goes through the Pci pair and takes a plain offset, while the Mem and Io
// pairs take a BAR index and a 64-bit offset. In these accesses the width gives the element size
// and count the number of elements, not of bytes. Map and Unmap bracket a DMA transfer, and
// AllocateBuffer and FreeBuffer manage memory that the processor and the device share.
enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// The direction is seen from the device: a bus master read means that the device reads system
// memory.
enum EFI_PCI_IO_PROTOCOL_OPERATION : uint32_t {
  EfiPciIoOperationBusMasterRead = 0,
  EfiPciIoOperationBusMasterWrite = 1,
  EfiPciIoOperationBusMasterCommonBuffer = 2,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_OPERATION) == 4);

// Get and Supported answer through result, while Set, Enable and Disable act on the attributes
// argument.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : uint32_t {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION) == 4);

// Declared early because the accessor structs take a pointer to the protocol that contains them.
struct EFI_PCI_IO_PROTOCOL;

// Memory and I/O space: a BAR and an offset within it.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  // After self, width and bar_index only r3 is left, which cannot hold a 64-bit value, so offset
  // and all that follows go on the stack.
  EFI_STATUS (*Read)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar_index, uint64_t offset,
   UINTN count, void* buffer);
  EFI_STATUS (*Write)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar_index, uint64_t offset,
   UINTN count, void* buffer);
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 8);

// Configuration space: an offset into it.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  // The offset is 32 bits here, so it fits in r2 and count in r3. Reading two elements of
  // EfiPciIoWidthUint32 fills 8 bytes of buffer.
  EFI_STATUS (*Read)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
   void* buffer);
  EFI_STATUS (*Write)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
   void* buffer);
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 8);

// The three accessor pairs are embedded, not pointed to: two poll pointers take 8 bytes and the
// pairs 24, which puts CopyMem at 32.
struct EFI_PCI_IO_PROTOCOL {
  EFI_STATUS (*PollMem)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar_index, uint64_t offset,
   uint64_t mask, uint64_t value, uint64_t delay, uint64_t* result);
  EFI_STATUS (*PollIo)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar_index, uint64_t offset,
   uint64_t mask, uint64_t value, uint64_t delay, uint64_t* result);
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS (*CopyMem)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t dest_bar_index,
   uint64_t dest_offset, uint8_t src_bar_index, uint64_t src_offset, UINTN count);
  // *number_of_bytes may come back smaller than requested, so the transfer must use the returned
  // length. The device gets *device_address, not the host address, and *mapping is kept for Unmap.
  EFI_STATUS (*Map)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_OPERATION operation, void* host_address,
   UINTN* number_of_bytes, EFI_PHYSICAL_ADDRESS* device_address, void** mapping);
  EFI_STATUS (*Unmap)(EFI_PCI_IO_PROTOCOL* self, void* mapping);
  EFI_STATUS (*AllocateBuffer)
  (EFI_PCI_IO_PROTOCOL* self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
   void** host_address, uint64_t attributes);
  EFI_STATUS (*FreeBuffer)(EFI_PCI_IO_PROTOCOL* self, UINTN pages, void* host_address);
  EFI_STATUS (*Flush)(EFI_PCI_IO_PROTOCOL* self);
  // Answers with four separate numbers through its pointers, each a full UINTN.
  EFI_STATUS (*GetLocation)
  (EFI_PCI_IO_PROTOCOL* self, UINTN* segment_number, UINTN* bus_number, UINTN* device_number,
   UINTN* function_number);
  EFI_STATUS (*Attributes)
  (EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
   uint64_t attributes, uint64_t* result);
  EFI_STATUS (*GetBarAttributes)
  (EFI_PCI_IO_PROTOCOL* self, uint8_t bar_index, uint64_t* supports, void** resources);
  EFI_STATUS (*SetBarAttributes)
  (EFI_PCI_IO_PROTOCOL* self, uint64_t attributes, uint8_t bar_index, uint64_t* offset,
   uint64_t* length);
  // The pointers before it end at 72, already a multiple of 8. RomImage ends at 84, and the
  // alignment pads the struct to 88.
  alignas(8) uint64_t RomSize;
  void* RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);

}  // namespace efi
