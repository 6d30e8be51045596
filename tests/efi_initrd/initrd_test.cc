// load_initrd_via_device_path against the fake LoadFile2 provider: the
// device path a boot loader must match, the two LoadFile calls, the pages
// below the limit, and which answers mean "no initrd" and which fail.
#include "efi/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/options_state.h"
#include "efi/page_alloc.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

using namespace efi;
using fake::Service;

// A value no case expects as a result. It tells a result that was set to 0 from one that was left
// alone.
constexpr UINTN unwritten = 0xa5a5a5a5;
constexpr UINTN no_limit = 0xffffffff;

// The device path as a boot loader has to install it, byte by byte.
const std::vector<uint8_t> initrd_path_bytes = {
    0x04, 0x03, 0x14, 0x00,                          // vendor-defined media node, 20 bytes
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,  // 5568E427-68FC-4F3D-
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,  // AC74-CA555231CC68
    0x7f, 0xff, 0x04, 0x00,                          // end of the entire path
};

const std::string loaded_message =
    "EFI stub: Loaded initrd from QUELM_EFI_INITRD_MEDIA_GUID device path\r\n";

// The low byte of i * 13 repeats every 256 bytes, so i >> 9 is added to make later blocks differ.
// Byte 0 is 0, but byte 512 is 1, so data copied to the wrong block does not compare equal.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 13 + (i >> 9));
  return bytes;
}

struct Result {
  EFI_STATUS status = 0;
  UINTN address = unwritten;
  UINTN size = unwritten;
  UINTN pages_size = unwritten;
};

struct Loader {
  Loader() {
    system_table = fw.table();
    provider.contents = pattern(10000);
  }
  ~Loader() {
    system_table = nullptr;
    efi_options_test::reset_options();
  }
  void offer() { provider.install(initrd_path_bytes); }
  Result load(UINTN hard_limit = no_limit) {
    Result r;
    r.status = load_initrd_via_device_path(&r.address, &r.size, hard_limit, &r.pages_size);
    return r;
  }
  const uint8_t* memory(UINTN address) {
    return reinterpret_cast<const uint8_t*>(uintptr_t(address));
  }

  fake::FakeFirmware fw;
  fake::FakeLoadFile2 provider;
};

TEST(InitrdDevicePath, MatchesTheLoaderPathByteForByte) {
  // Checked first, and fatal, because the comparison below reads that many bytes of the structure.
  ASSERT_EQ(sizeof initrd_device_path, initrd_path_bytes.size());
  EXPECT_EQ(std::memcmp(&initrd_device_path, initrd_path_bytes.data(), initrd_path_bytes.size()),
            0);
}

TEST(LoadInitrdViaDevicePath, LoadsBelowTheLimit) {
  Loader l;
  l.offer();
  const UINTN limit = UINTN(l.fw.arena_start()) + (32u << 20) - 1;
  std::optional<uint64_t> asked_limit;
  l.fw.hook(Service::AllocatePages, [&](const fake::Call& c) -> std::optional<EFI_STATUS> {
    asked_limit = *c.arg<EFI_PHYSICAL_ADDRESS*>(3);
    return std::nullopt;
  });
  const Result r = l.load(limit);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 10000u);
  EXPECT_EQ(r.pages_size, 10000u);
  EXPECT_EQ(std::memcmp(l.memory(r.address), l.provider.contents.data(), 10000), 0);
  EXPECT_EQ(asked_limit, limit);
  const auto pages = l.fw.allocated_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].start, r.address);
  EXPECT_EQ(pages[0].pages, 3u);
  EXPECT_EQ(pages[0].type, EfiLoaderData);
  EXPECT_LE(r.address + 3 * 4096ull - 1, limit);

  const auto locate = l.fw.calls(Service::LocateDevicePath);
  ASSERT_EQ(locate.size(), 1u);
  EXPECT_TRUE(guid_equal(*locate[0].arg<const EFI_GUID*>(0), guid::EFI_LOAD_FILE2_PROTOCOL));
  // Both LoadFile calls get the part of the path past the handle's own:
  // the end node.
  const auto loads = l.fw.calls(Service::LoadFile2_LoadFile);
  ASSERT_EQ(loads.size(), 2u);
  for (const auto& call : loads) {
    EXPECT_EQ(call.arg<void*>(0), &l.provider.protocol);
    EXPECT_EQ(call.arg<const void*>(1), &initrd_device_path.end);
    EXPECT_EQ(call.arg<uint32_t>(2), 0u);  // BootPolicy FALSE
  }
  EXPECT_EQ(loads[0].arg<void*>(4), nullptr);
  EXPECT_EQ(loads[1].arg<UINTN>(4), r.address);
  EXPECT_EQ(l.fw.console_text(), loaded_message);
}

// A handle whose path covers only part of ours gets the rest of it.
TEST(LoadInitrdViaDevicePath, PassesTheUncoveredPathOn) {
  Loader l;
  // A path of just the end node matches without covering any of ours, so what remains for the
  // provider starts at the vendor node.
  l.provider.install({0x7f, 0xff, 0x04, 0x00});
  const Result r = l.load();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  for (const auto& call : l.fw.calls(Service::LoadFile2_LoadFile)) {
    EXPECT_EQ(call.arg<const void*>(1), &initrd_device_path.vendor);
  }
}

TEST(LoadInitrdViaDevicePath, NoProviderMeansNoInitrd) {
  struct NoOffer {
    const char* what;
    std::function<void(Loader&)> arrange;
  };
  const NoOffer cases[] = {
      {"no handle at all", [](Loader&) {}},
      {"another vendor GUID",
       [](Loader& l) {
         std::vector<uint8_t> other = initrd_path_bytes;
         other[4] ^= 0x01;
         l.provider.install(other);
       }},
      {"our path without LoadFile2",
       [](Loader& l) { l.fw.set_device_path(l.fw.add_handle(), initrd_path_bytes); }},
  };
  for (const NoOffer& c : cases) {
    SCOPED_TRACE(c.what);
    Loader l;
    c.arrange(l);
    const Result r = l.load();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.pages_size, 0u);
    EXPECT_EQ(l.fw.count(Service::LoadFile2_LoadFile), 0u);
    EXPECT_EQ(l.fw.count(Service::AllocatePages), 0u);
    EXPECT_EQ(l.fw.console_text(), "");
  }
}

struct Outcome {
  const char* what;
  std::function<void(Loader&)> arrange;
  EFI_STATUS status;
  bool results_zero;  // else untouched
  // Counts the calls to AllocatePages, including one that fails.
  size_t allocations;
};

TEST(LoadInitrdViaDevicePath, AnswersOfEachStep) {
  const Outcome cases[] = {
      {"LocateDevicePath not found",
       [](Loader& l) { l.fw.fail(Service::LocateDevicePath, EFI_NOT_FOUND); }, EFI_SUCCESS, true,
       0},
      {"LocateDevicePath failing",
       [](Loader& l) { l.fw.fail(Service::LocateDevicePath, EFI_INVALID_PARAMETER); },
       EFI_INVALID_PARAMETER, false, 0},
      {"HandleProtocol not found",
       [](Loader& l) { l.fw.fail(Service::HandleProtocol, EFI_NOT_FOUND); }, EFI_SUCCESS, true, 0},
      {"HandleProtocol failing",
       [](Loader& l) { l.fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
       false, 0},
      {"size query answering success", [](Loader& l) { l.provider.size_status = EFI_SUCCESS; },
       EFI_LOAD_ERROR, false, 0},
      {"size query answering not found", [](Loader& l) { l.provider.size_status = EFI_NOT_FOUND; },
       EFI_LOAD_ERROR, false, 0},
      {"size query past the largest size", [](Loader& l) { l.provider.size_answer = 0xfffff001u; },
       EFI_LOAD_ERROR, false, 0},
      {"the largest size goes on to the allocation",
       [](Loader& l) { l.provider.size_answer = 0xfffff000u; }, EFI_OUT_OF_RESOURCES, false, 1},
      {"allocation not found", [](Loader& l) { l.fw.fail(Service::AllocatePages, EFI_NOT_FOUND); },
       EFI_SUCCESS, true, 1},
      {"allocation out of resources",
       [](Loader& l) { l.fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, false, 1},
      {"transfer failing", [](Loader& l) { l.provider.transfer_status = EFI_DEVICE_ERROR; },
       EFI_LOAD_ERROR, false, 1},
      {"transfer failing after reporting no bytes",
       [](Loader& l) {
         l.provider.transfer_status = EFI_DEVICE_ERROR;
         l.provider.transfer_size = 0u;
       },
       EFI_LOAD_ERROR, false, 1},
      {"transfer claiming more than its room", [](Loader& l) { l.provider.transfer_size = 10001u; },
       EFI_LOAD_ERROR, false, 1},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.what);
    Loader l;
    l.offer();
    c.arrange(l);
    const Result r = l.load();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.address, c.results_zero ? 0u : unwritten);
    EXPECT_EQ(r.size, c.results_zero ? 0u : unwritten);
    EXPECT_EQ(r.pages_size, c.results_zero ? 0u : unwritten);
    EXPECT_EQ(l.fw.count(Service::AllocatePages), c.allocations);
    EXPECT_TRUE(l.fw.allocated_pages().empty());
    EXPECT_EQ(l.fw.console_text(), "");
  }
}

// The kernel is told the transfer's figure; the pages stay as allocated
// for the size query's, and are released by it.
TEST(LoadInitrdViaDevicePath, ShortTransferKeepsItsPages) {
  for (const UINTN reported : {UINTN{5000}, UINTN{0}}) {
    SCOPED_TRACE(reported);
    Loader l;
    l.offer();
    l.provider.transfer_size = reported;
    const Result r = l.load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, reported);
    EXPECT_EQ(r.pages_size, 10000u);
    const auto pages = l.fw.allocated_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].start, r.address);
    EXPECT_EQ(pages[0].pages, 3u);  // as allocated for the size query's 10000
    free_pages_by_size(r.pages_size, r.address);
    EXPECT_TRUE(l.fw.allocated_pages().empty());
  }
}

TEST(LoadInitrdViaDevicePath, NullResults) {
  Loader l;
  l.offer();
  UINTN value = unwritten;
  UINTN other = unwritten;
  EXPECT_EQ(load_initrd_via_device_path(nullptr, &value, no_limit, &other),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_via_device_path(&value, nullptr, no_limit, &other),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_via_device_path(&value, &other, no_limit, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, unwritten);
  EXPECT_EQ(other, unwritten);
  EXPECT_EQ(l.fw.count(Service::LocateDevicePath), 0u);
}

TEST(LoadInitrdViaDevicePath, QuietHidesTheMessage) {
  Loader l;
  l.offer();
  message_threshold = 4;
  const Result r = l.load();
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 10000u);
  EXPECT_EQ(l.fw.console_text(), "");
}

}  // namespace
