// One entry of the system table's configuration-table array.
#pragma once

#include "efi/uefi/guid.h"

namespace efi {

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

}  // namespace efi
