/*
 * Defines the one shared pointer, statically null until the entry stores it.
 */
#include "efi/system_table.h"

namespace efi {

constinit EFI_SYSTEM_TABLE* system_table = nullptr;

}  // namespace efi
