// PCI bus-master shutdown before the stub leaves boot services.
#pragma once

namespace efi {

// Stops PCI devices from mastering the bus: first disconnects the UEFI
// drivers of every PCI device off bus 0 (VGA-compatible display
// controllers keep theirs), then clears Bus Master Enable in the COMMAND
// register of every PCI-to-PCI bridge, bus 0 included.  Nothing here is
// fatal: failures are reported on the console and the boot goes on, so
// there is no status to answer.  It allocates and frees pool memory, which
// changes the memory map: call it before the final map is read.
void disable_pci_bus_mastering();

}  // namespace efi
