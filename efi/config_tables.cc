/*
 * Searches the firmware's table array from its start, reading the address and entry count through
 * system_table, which must therefore be set before the first call.
 */
#include "efi/config_tables.h"

#include "efi/system_table.h"

namespace efi {

void* find_configuration_table(EFI_GUID guid) {
  const auto* wanted = reinterpret_cast<const uint8_t*>(&guid);
  const EFI_CONFIGURATION_TABLE* tables = system_table->ConfigurationTable;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    const auto* vendor = reinterpret_cast<const uint8_t*>(&tables[i].VendorGuid);
    // Reaches sizeof(EFI_GUID) only when no byte differed.
    uint32_t same = 0;
    while (same < sizeof(EFI_GUID) && vendor[same] == wanted[same]) ++same;
    if (same == sizeof(EFI_GUID)) return tables[i].VendorTable;
  }
  return nullptr;
}

}  // namespace efi
