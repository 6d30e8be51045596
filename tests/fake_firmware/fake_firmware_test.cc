// The fake firmware's own behaviour, where a stub test would otherwise
// pass or fail for the fake's reasons.
#include "tests/fake_firmware/fake_firmware.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

namespace fake {
namespace {

// Runs body and answers how many non-fatal failures it reported.
template <typename F>
int failures_in(F body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // While the reporter lives it takes this thread's failures into results, so a failure the
    // caller expects does not fail the enclosing test. The inner block ends the interception
    // before the count is read.
    body();
  }
  return results.size();
}

TEST(FakeMemory, PagesComeFromTheArena) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.boot_services();
  const uint64_t arena_end = fw.arena_start() + fw.arena_bytes();

  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &any), EFI_SUCCESS);
  // A fresh arena is one free region and pages are taken from its top, so two pages start 0x2000
  // bytes below the end.
  EXPECT_EQ(any, arena_end - 2 * EFI_PAGE_SIZE);
  std::memset(reinterpret_cast<void*>(uintptr_t(any)), 0, 2 * EFI_PAGE_SIZE);  // real memory

  // The limit is the last byte the allocation may use, not its start: the page at 0x10000 ends
  // exactly at 0x10fff, so it still fits.
  EFI_PHYSICAL_ADDRESS below = fw.arena_start() + 0x10fff;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &below), EFI_SUCCESS);
  EXPECT_EQ(below, fw.arena_start() + 0x10000);

  EFI_PHYSICAL_ADDRESS at = fw.arena_start() + 0x4000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 4, &at), EFI_SUCCESS);
  // The four pages from 0x4000 cover up to 0x7fff, so 0x6000 lies inside them and an exact-address
  // request must be refused.
  EFI_PHYSICAL_ADDRESS taken = fw.arena_start() + 0x6000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);

  // Part of an allocation may go back; the rest stays allocated.
  EXPECT_EQ(bs->FreePages(at, 1), EFI_SUCCESS);
  // The page went back on the line before, so freeing it again finds nothing allocated there.
  EXPECT_EQ(bs->FreePages(at, 1), EFI_NOT_FOUND);
  // What remains is the pair at the top, the page at 0x10000 and the three-page tail of the split
  // allocation.
  EXPECT_EQ(fw.allocated_pages().size(), 3u);
  EXPECT_EQ(bs->FreePages(at + EFI_PAGE_SIZE, 3), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(below, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(any, 2), EFI_SUCCESS);
  EXPECT_TRUE(fw.allocated_pages().empty());
  EXPECT_EQ(fw.regions().size(), 1u) << "free neighbours merge again";
}

TEST(FakeMemory, MapAtTheReportedStride) {
  FakeFirmware fw;
  // Not backed by the arena, so it exists only as a descriptor: 16 pages from 0x1000 up to
  // 0x10fff. It is expected first in the map, although the arena's region was there before it.
  fw.add_region({EfiRuntimeServicesData, 0x1000, 16, EFI_MEMORY_RUNTIME, 0x1000});
  EFI_BOOT_SERVICES* bs = fw.boot_services();
  UINTN size = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  // The usual sizing call: it fails for lack of room but still fills in the stride and the bytes
  // needed, here 2 * 48 = 96 for two regions.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(size, 2 * 48u);
  std::vector<uint8_t> map(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                             &descriptor_size, &version),
            EFI_SUCCESS);
  EXPECT_EQ(version, 1u);
  EFI_MEMORY_DESCRIPTOR second;
  // Steps by the reported 48 bytes rather than by sizeof the descriptor, which is smaller;
  // indexing an array of descriptors would land inside the first entry's padding.
  std::memcpy(&second, map.data() + 48, sizeof second);
  EXPECT_EQ(second.Type, EfiConventionalMemory);
  EXPECT_EQ(second.PhysicalStart, fw.arena_start());
  EXPECT_EQ(second.NumberOfPages, fw.arena_bytes() / EFI_PAGE_SIZE);

  // Any allocation makes the key stale.
  void* pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, &pool), EFI_SUCCESS);
  // The key is still the one from before the AllocatePool. A refused exit leaves boot services
  // usable, which the FreePool below relies on.
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  // Asks the fake for its current key directly, because the map has changed since the last
  // GetMemoryMap.
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
}

TEST(FakeCalls, InjectionCountsFromTheNextCall) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.boot_services();
  void* p = nullptr;
  // This call comes before fail() so that the test can tell counting from fail() apart from
  // counting since the start.
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 4, &p), EFI_SUCCESS);
  // With nth 2 and times 2 the next call passes, the two after it fail, and the fourth passes
  // again.
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 2, 2);
  void* q[4] = {};
  const EFI_STATUS expected[4] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                                  EFI_SUCCESS};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 4, &q[i]), expected[i]) << i;
  }
  // One allocation before the injection plus the two that passed in the loop.
  EXPECT_EQ(fw.pools().size(), 3u) << "a failed call allocates nothing";
  const auto calls = fw.calls(Service::AllocatePool);
  // Failed calls are logged too: one before the loop and four in it. Entry 1 is therefore the
  // loop's first call.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].arg<EFI_MEMORY_TYPE>(0), EfiLoaderData);
  EXPECT_EQ(calls[1].arg<UINTN>(1), 4u);
  EXPECT_EQ(calls[1].arg<void**>(2), &q[0]);
}

TEST(FakeCalls, BootServiceAfterExitFailsTheTest) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.boot_services();
  ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_EQ(failures_in([&] { (void)bs->Stall(1); }), 1);
  // Console output is a protocol member, not a boot-services slot, but it is boot-time only and
  // must be caught in the same way.
  EXPECT_EQ(failures_in([&] { (void)fw.table()->ConOut->OutputString(fw.table()->ConOut, u"x"); }),
            1);
  // Runtime services stay.
  UINTN size = 1;
  uint8_t byte;
  // The variable was not set and the status is dropped; what counts is that the call itself
  // reports no failure after the exit.
  EXPECT_EQ(failures_in([&] {
              (void)fw.runtime_services()->GetVariable(u"X", &guid::EFI_GLOBAL_VARIABLE, nullptr,
                                                       &size, &byte);
            }),
            0);
}

TEST(FakeCalls, UnmodelledSlotFailsTheTest) {
  FakeFirmware fw;
  EXPECT_EQ(failures_in([&] {
              (void)fw.boot_services()->LoadImage(0, nullptr, nullptr, nullptr, 0, nullptr);
            }),
            1);
  // The call is logged even though it fails the test.
  EXPECT_EQ(fw.count(Service::LoadImage), 1u);
}

TEST(FakeVariables, SizesAndAttributes) {
  FakeFirmware fw;
  fw.set_variable(u"SecureBoot", guid::EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  {1, 2});
  EFI_RUNTIME_SERVICES* rt = fw.runtime_services();
  uint8_t data[2] = {};
  uint32_t attributes = 0;
  UINTN size = 1;
  // One byte is too small for the two stored. The failing call writes the needed size back, and
  // the next call passes that same variable as its buffer size.
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &guid::EFI_GLOBAL_VARIABLE, &attributes, &size, data),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &guid::EFI_GLOBAL_VARIABLE, &attributes, &size, data),
            EFI_SUCCESS);
  EXPECT_EQ(data[1], 2);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // The name matches but the vendor GUID does not; a variable is found only by both together.
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &guid::MOK_SB_STATE_VENDOR, nullptr, &size, data),
            EFI_NOT_FOUND);
}

TEST(FakeHandles, LocateAndDevicePaths) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.boot_services();
  int instances[2];
  const EFI_HANDLE first = fw.add_handle();
  const EFI_HANDLE second = fw.add_handle();
  fw.install(first, guid::EFI_LOAD_FILE2_PROTOCOL, &instances[0]);
  fw.install(second, guid::EFI_LOAD_FILE2_PROTOCOL, &instances[1]);

  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &guid::EFI_LOAD_FILE2_PROTOCOL, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2];
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &guid::EFI_LOAD_FILE2_PROTOCOL, nullptr, &size, handles),
            EFI_SUCCESS);
  // Handles come back in the order they were added.
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  size = 0;
  // With no match the answer is EFI_NOT_FOUND, not a request for a larger buffer, even though the
  // size is zero.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &guid::EFI_PCI_IO_PROTOCOL, nullptr, &size, nullptr),
            EFI_NOT_FOUND);

  // A vendor media node then the end node, on the second handle only.
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const auto* g = reinterpret_cast<const uint8_t*>(&guid::QUELM_EFI_INITRD_MEDIA_GUID);
  // The 16 GUID bytes complete the node: with its 4-byte header that makes the length of 20 given
  // above.
  path.insert(path.end(), g, g + 16);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  fw.set_device_path(second, path);
  // Searches with a separate copy, so a match has to come from comparing contents and not
  // addresses.
  std::vector<uint8_t> wanted = path;
  auto* cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wanted.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&guid::EFI_LOAD_FILE2_PROTOCOL, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, second);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(cursor), wanted.data() + 20) << "left at the end node";

  // Byte 8 lies in the GUID, which fills bytes 4 to 19, so the node's type and length stay valid.
  // The cursor is set again because the successful search moved it.
  wanted[8] ^= 1;  // another vendor GUID
  cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wanted.data());
  EXPECT_EQ(bs->LocateDevicePath(&guid::EFI_LOAD_FILE2_PROTOCOL, &cursor, &found), EFI_NOT_FOUND);
}

TEST(FakeEvents, TimersKeysAndTheClock) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.boot_services();
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerPeriodic, 100), EFI_SUCCESS);
  fw.queue_key({0, u'q'}, 250);
  EFI_EVENT events[2] = {fw.table()->ConIn->WaitForKey, timer};
  UINTN index = 9;
  // The timer, at index 1, fires at 100 and 200; the key, at index 0, arrives at 250, ahead of the
  // timer's next turn at 300.
  const UINTN expected[] = {1, 1, 0};
  for (UINTN e : expected) {
    ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, e);
    if (e == 0) break;
  }
  // Nothing sleeps: waiting itself moves the simulated clock on to the next event.
  EXPECT_EQ(fw.now(), 250u);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'q');
  EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_NOT_READY);
  // Just the timer counts; the console's WaitForKey event was not made through CreateEvent.
  EXPECT_EQ(fw.open_events(), 1u);
  EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(timer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST(FakeTables, InstallReplaceRemove) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.boot_services();
  int a, b;
  EXPECT_EQ(bs->InstallConfigurationTable(&guid::RANDOM_SEED_TABLE_GUID, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid::RANDOM_SEED_TABLE_GUID, &b), EFI_SUCCESS);
  // A second install under the same GUID replaces the pointer instead of adding an entry.
  EXPECT_EQ(fw.table()->NumberOfTableEntries, 1u);
  EXPECT_EQ(fw.table()->ConfigurationTable[0].VendorTable, &b);
  // A null table removes the entry, so repeating the removal finds nothing.
  EXPECT_EQ(bs->InstallConfigurationTable(&guid::RANDOM_SEED_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&guid::RANDOM_SEED_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.find_table(guid::RANDOM_SEED_TABLE_GUID), nullptr);
}

}  // namespace
}  // namespace fake
