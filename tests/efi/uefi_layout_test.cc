// The UEFI headers' static_asserts check every layout when this file
// compiles for the -m32 host; the tests check byte encodings.
#include <gtest/gtest.h>

#include <cstring>

#include "efi/uefi/boot_services.h"
#include "efi/uefi/configuration_table.h"
#include "efi/uefi/device_path.h"
#include "efi/uefi/file.h"
#include "efi/uefi/graphics_output.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/load_file2.h"
#include "efi/uefi/loaded_image.h"
#include "efi/uefi/memory.h"
#include "efi/uefi/pci_io.h"
#include "efi/uefi/rng.h"
#include "efi/uefi/runtime_services.h"
#include "efi/uefi/simple_file_system.h"
#include "efi/uefi/simple_text_input.h"
#include "efi/uefi/simple_text_output.h"
#include "efi/uefi/status.h"
#include "efi/uefi/system_table.h"
#include "efi/uefi/tcg2.h"

namespace efi {
namespace {

// Compares memory and not fields, because the first three fields of a GUID (4, 2 and 2 bytes) are
// little-endian while the last eight bytes stand in written order. A swapped field shows up only
// in the raw bytes.
TEST(UefiGuid, ByteOrderInMemory) {
  // The initrd vendor media GUID as it stands in the device path.
  const uint8_t expected[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
  EXPECT_EQ(std::memcmp(&guid::QUELM_EFI_INITRD_MEDIA_GUID, expected, 16), 0);
}

// Tables and protocols are looked up by GUID, so two equal constants would make one lookup find
// the other's object.
TEST(UefiGuid, AllDistinct) {
  // Kept by hand: a new constant is covered only once it is added here.
  const EFI_GUID all[] = {
      guid::LOADED_IMAGE_PROTOCOL,
      guid::EFI_DEVICE_PATH_PROTOCOL,
      guid::EFI_GRAPHICS_OUTPUT_PROTOCOL,
      guid::EFI_CONSOLE_OUT_DEVICE_GUID,
      guid::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL,
      guid::EFI_FILE_INFO_ID,
      guid::EFI_RNG_PROTOCOL,
      guid::EFI_RNG_ALGORITHM_RAW,
      guid::EFI_TCG2_PROTOCOL,
      guid::EFI_LOAD_FILE2_PROTOCOL,
      guid::EFI_PCI_IO_PROTOCOL,
      guid::EFI_GLOBAL_VARIABLE,
      guid::MOK_SB_STATE_VENDOR,
      guid::QUELM_EFI_INITRD_MEDIA_GUID,
      guid::DEVICE_TREE_TABLE_GUID,
      guid::EFI_PROPERTIES_TABLE,
      guid::EFI_RT_PROPERTIES_TABLE,
      guid::EFI_TCG2_FINAL_EVENTS_TABLE,
      guid::RANDOM_SEED_TABLE_GUID,
      guid::TPM_EVENT_LOG_TABLE_GUID,
      guid::FRAMEBUFFER_INFO_TABLE_GUID,
      guid::CPU_STATE_TABLE_GUID,
      guid::MEMRESERVE_TABLE_GUID,
  };
  for (size_t i = 0; i < std::size(all); ++i) {
    // Starting after i compares each pair once and no entry with itself; 23 entries make 253
    // pairs.
    for (size_t j = i + 1; j < std::size(all); ++j) {
      EXPECT_FALSE(guid_equal(all[i], all[j])) << i << " and " << j;
    }
  }
}

TEST(UefiTables, SignaturesSpellTheirNames) {
  // Reads the integer's bytes from the lowest address up, so the names come out right on a
  // little-endian host. The length 8 is explicit because no terminator follows.
  auto bytes = [](uint64_t signature) {
    return std::string(reinterpret_cast<char*>(&signature), 8);
  };
  EXPECT_EQ(bytes(EFI_SYSTEM_TABLE_SIGNATURE), "IBI SYST");
  EXPECT_EQ(bytes(EFI_BOOT_SERVICES_SIGNATURE), "BOOTSERV");
  EXPECT_EQ(bytes(EFI_RUNTIME_SERVICES_SIGNATURE), "RUNTSERV");
}

}  // namespace
}  // namespace efi
