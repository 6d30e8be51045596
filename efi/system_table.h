// The EFI stub's pointer to the UEFI system table.  The entry stores it
// before anything else; every module reaches boot services, runtime
// services, the console and the configuration tables through it.
#pragma once

#include "efi/uefi/system_table.h"

namespace efi {

extern EFI_SYSTEM_TABLE* system_table;

}  // namespace efi
