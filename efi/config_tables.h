// Lookup of the firmware's configuration tables.
#pragma once

#include "efi/uefi/guid.h"

namespace efi {

// The VendorTable of the first configuration-table entry whose VendorGuid
// equals guid byte for byte, or null when none does.
void* find_configuration_table(EFI_GUID guid);

}  // namespace efi
