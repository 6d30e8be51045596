#include "efi/random_seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_rng_tcg2.h"

namespace efi {
namespace {

using Bytes = std::vector<uint8_t>;
using fake::FakeFirmware;
using fake::FakeRng;
using fake::Service;

const std::string allocate_warning =
    "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const std::string retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class RandomSeed : public ::testing::Test {
 protected:
  RandomSeed() {
    system_table = fw_.table();
    rng_.install();
    // What each freed pool block held when it was freed.
    fw_.hook(Service::FreePool, [this](const fake::Call& call) -> std::optional<EFI_STATUS> {
      auto* p = call.arg<uint8_t*>(0);
      for (const auto& pool : fw_.pools()) {
        if (pool.pointer == p) freed_[p] = Bytes(p, p + pool.size);
      }
      return std::nullopt;
    });
  }
  ~RandomSeed() override { system_table = nullptr; }

  // An earlier stage's record in pool memory, installed under the GUID;
  // its seed bytes are 1, 2, 3, ...
  uint8_t* install_previous(uint32_t seed_size) {
    void* p = nullptr;
    EXPECT_EQ(fw_.boot_services()->AllocatePool(EfiBootServicesData, 4 + seed_size, &p),
              EFI_SUCCESS);
    auto* record = static_cast<uint8_t*>(p);
    std::memcpy(record, &seed_size, 4);
    for (uint32_t i = 0; i < seed_size; ++i) record[4 + i] = uint8_t(i + 1);
    fw_.install_table(guid::RANDOM_SEED_TABLE_GUID, record);
    previous_ = Bytes(record, record + 4 + seed_size);
    fw_.clear_calls();
    return record;
  }

  const RandomSeedRecord* installed() {
    return static_cast<const RandomSeedRecord*>(fw_.find_table(guid::RANDOM_SEED_TABLE_GUID));
  }
  bool live(const void* p) {
    for (const auto& pool : fw_.pools()) {
      if (pool.pointer == p) return true;
    }
    return false;
  }
  // The record allocated by the call under test.
  fake::Call allocation() {
    const auto calls = fw_.calls(Service::AllocatePool);
    EXPECT_EQ(calls.size(), 1u);
    return calls.at(0);
  }

  FakeFirmware fw_;
  FakeRng rng_;
  std::map<const void*, Bytes> freed_;
  Bytes previous_;
};

TEST_F(RandomSeed, NoPreviousRecord) {
  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  const RandomSeedRecord* seed = installed();
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->seed_size, 32u);
  EXPECT_EQ(Bytes(seed->seed_bytes, seed->seed_bytes + 32), rng_.bytes);
  const fake::Call alloc = allocation();
  EXPECT_EQ(alloc.arg<uint32_t>(0), EfiACPIReclaimMemory);
  EXPECT_EQ(alloc.arg<uint32_t>(1), 36u);
  const auto rng_calls = fw_.calls(Service::Rng_GetRNG);
  ASSERT_EQ(rng_calls.size(), 1u);
  ASSERT_NE(rng_calls[0].arg<const EFI_GUID*>(1), nullptr);
  EXPECT_TRUE(guid_equal(*rng_calls[0].arg<const EFI_GUID*>(1), guid::EFI_RNG_ALGORITHM_RAW));
  EXPECT_EQ(rng_calls[0].arg<uint32_t>(2), 32u);
  EXPECT_EQ(rng_calls[0].arg<const uint8_t*>(3), seed->seed_bytes);
  EXPECT_EQ(fw_.count(Service::FreePool), 0u);
  EXPECT_EQ(fw_.console_text(), "");
}

// Earlier seeds of up to 512 bytes are appended and then wiped and freed;
// larger or empty ones are left as they are, no longer installed.
TEST_F(RandomSeed, PreviousRecordBySize) {
  for (const uint32_t size : {0u, 1u, 512u, 513u}) {
    SCOPED_TRACE(size);
    FakeFirmware& fw = fw_;
    uint8_t* previous = install_previous(size);
    freed_.clear();
    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    const bool merged = size != 0 && size <= 512;
    const uint32_t carried = merged ? size : 0;

    const RandomSeedRecord* seed = installed();
    ASSERT_NE(seed, nullptr);
    ASSERT_NE(static_cast<const void*>(seed), previous);
    ASSERT_EQ(allocation().arg<uint32_t>(1), 4 + 32 + carried);
    ASSERT_EQ(seed->seed_size, 32 + carried);
    Bytes expected = rng_.bytes;
    expected.insert(expected.end(), previous_.begin() + 4, previous_.begin() + 4 + carried);
    EXPECT_EQ(Bytes(seed->seed_bytes, seed->seed_bytes + 32 + carried), expected);

    if (merged) {
      ASSERT_EQ(freed_.count(previous), 1u);
      Bytes wiped(4 + size, 0);
      std::memcpy(wiped.data(), &size, 4);  // the size word stays
      EXPECT_EQ(freed_[previous], wiped);
      EXPECT_FALSE(live(previous));
    } else {
      EXPECT_EQ(fw.count(Service::FreePool), 0u);
      ASSERT_TRUE(live(previous));
      EXPECT_EQ(Bytes(previous, previous + previous_.size()), previous_);
    }
    EXPECT_EQ(fw.console_text(), "");
    // The new record is the table now, in place of the earlier one.
    size_t entries = 0;
    for (UINTN i = 0; i < fw.table()->NumberOfTableEntries; ++i) {
      entries +=
          guid_equal(fw.table()->ConfigurationTable[i].VendorGuid, guid::RANDOM_SEED_TABLE_GUID);
    }
    EXPECT_EQ(entries, 1u);
    // Remove it for the next round.
    ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&guid::RANDOM_SEED_TABLE_GUID, nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(fw.boot_services()->FreePool(const_cast<RandomSeedRecord*>(seed)), EFI_SUCCESS);
    if (!merged) {
      ASSERT_EQ(fw.boot_services()->FreePool(previous), EFI_SUCCESS);
    }
  }
}

TEST_F(RandomSeed, RawUnsupportedFallsBackToDefault) {
  rng_.raw_supported = false;
  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  const auto calls = fw_.calls(Service::Rng_GetRNG);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].arg<const EFI_GUID*>(1), nullptr);
  EXPECT_EQ(calls[1].arg<const EFI_GUID*>(1), nullptr);
  EXPECT_EQ(calls[1].arg<const uint8_t*>(3), calls[0].arg<const uint8_t*>(3));
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(Bytes(installed()->seed_bytes, installed()->seed_bytes + 32), rng_.bytes);
  EXPECT_EQ(fw_.console_text(), "");
}

TEST_F(RandomSeed, NoProtocolLeavesPreviousRecord) {
  uint8_t* previous = install_previous(16);
  fw_.fail(Service::LocateProtocol, EFI_NOT_FOUND);
  EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);
  EXPECT_EQ(installed(), static_cast<const void*>(previous));
  EXPECT_EQ(Bytes(previous, previous + previous_.size()), previous_);
  EXPECT_EQ(fw_.count(Service::AllocatePool), 0u);
  EXPECT_EQ(fw_.count(Service::FreePool), 0u);
  EXPECT_EQ(fw_.console_text(), "");
}

// Each failure row, without an earlier record, with one that would be
// merged and with one too large to merge: the earlier record stays
// installed and unchanged, the new one is wiped before it is freed.
TEST_F(RandomSeed, Failures) {
  struct Row {
    const char* what;
    Service service;
    EFI_STATUS status;
    uint32_t times;  // consecutive failing calls
    const std::string* warning;
    size_t rng_calls;
  };
  const Row rows[] = {
      {"pool", Service::AllocatePool, EFI_OUT_OF_RESOURCES, 1, &allocate_warning, 0},
      {"rng", Service::Rng_GetRNG, EFI_DEVICE_ERROR, 1, &obtain_warning, 1},
      // The raw algorithm unsupported, then the default fails too: the
      // second answer stands.
      {"rng both", Service::Rng_GetRNG, EFI_UNSUPPORTED, 2, &obtain_warning, 2},
      {"install", Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, 1, &obtain_warning, 1},
  };
  for (const Row& row : rows) {
    for (const int previous_size : {-1, 16, 513}) {
      SCOPED_TRACE(std::string(row.what) + " previous " + std::to_string(previous_size));
      FakeFirmware& fw = fw_;
      uint8_t* previous = previous_size < 0 ? nullptr : install_previous(uint32_t(previous_size));
      fw.clear_calls();
      fw.clear_console();
      freed_.clear();
      fw.fail(row.service, row.status, 1, row.times);

      EXPECT_EQ(install_random_seed_table(), row.status);
      EXPECT_EQ(fw.console_text(), *row.warning + (previous ? retain_warning : ""));
      EXPECT_EQ(fw.count(Service::Rng_GetRNG), row.rng_calls);
      EXPECT_EQ(installed(), static_cast<const void*>(previous));
      if (previous != nullptr) {
        EXPECT_TRUE(live(previous));
        EXPECT_EQ(Bytes(previous, previous + previous_.size()), previous_);
      }
      if (row.service == Service::AllocatePool) {
        EXPECT_EQ(fw.count(Service::FreePool), 0u);
      } else {
        // The new record, the one block freed: all 4 + total bytes zero.
        const uint32_t carried = previous_size == 16 ? 16 : 0;
        EXPECT_EQ(allocation().arg<uint32_t>(1), 36 + carried);
        ASSERT_EQ(freed_.size(), 1u);
        EXPECT_NE(freed_.begin()->first, previous);
        EXPECT_EQ(freed_.begin()->second, Bytes(36 + carried, 0));
      }
      EXPECT_EQ(fw.pools().size(), previous ? 1u : 0u);
      if (previous != nullptr) {
        ASSERT_EQ(
            fw.boot_services()->InstallConfigurationTable(&guid::RANDOM_SEED_TABLE_GUID, nullptr),
            EFI_SUCCESS);
        ASSERT_EQ(fw.boot_services()->FreePool(previous), EFI_SUCCESS);
      }
    }
  }
}

}  // namespace
}  // namespace efi
