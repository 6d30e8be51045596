#include "efi/config_tables.h"

#include <gtest/gtest.h>

#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace efi {
namespace {

TEST(FindConfigurationTable, FirstEntryWithTheWholeGuid) {
  fake::FakeFirmware fw;
  system_table = fw.table();
  EXPECT_EQ(find_configuration_table(guid::DEVICE_TREE_TABLE_GUID), nullptr);  // no entries

  int a = 0, b = 0, c = 0;
  EFI_GUID last_byte = guid::DEVICE_TREE_TABLE_GUID;
  last_byte.Data4[7] ^= 1;
  EFI_GUID first_byte = guid::DEVICE_TREE_TABLE_GUID;
  first_byte.Data1 ^= 1;
  fw.install_table(last_byte, &a);
  fw.install_table(first_byte, &a);
  fw.install_table(guid::DEVICE_TREE_TABLE_GUID, &b);
  fw.install_table(guid::DEVICE_TREE_TABLE_GUID, &c);
  EXPECT_EQ(find_configuration_table(guid::DEVICE_TREE_TABLE_GUID), &b);
  EXPECT_EQ(find_configuration_table(last_byte), &a);
  EXPECT_EQ(find_configuration_table(guid::RANDOM_SEED_TABLE_GUID), nullptr);
  system_table = nullptr;
}

}  // namespace
}  // namespace efi
