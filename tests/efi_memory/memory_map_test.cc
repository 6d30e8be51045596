#include "efi/memory_map.h"

#include "tests/efi_memory/memory_fixture.h"

namespace memory_test {
namespace {

struct ReadResult {
  EFI_STATUS status;
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, desc_size = 0, buff_size = 0, key = 0;
  uint32_t version = 0;
};

ReadResult read_all() {
  ReadResult r;
  const MemoryMapRequest request = {&r.map,     &r.map_size, &r.desc_size,
                                    &r.version, &r.key,      &r.buff_size};
  r.status = read_memory_map(request);
  return r;
}

using MemoryMapRead = MemoryTest;

// Against the model's own map: the buffer is the caller's, holds the map
// and 8 more descriptors, and the key and version are passed on.
TEST_F(MemoryMapRead, ModelMapWithSpareRoom) {
  const ReadResult r = read_all();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.desc_size, 48u);
  EXPECT_EQ(r.key, fw->map_key());
  EXPECT_EQ(r.version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_GE((r.buff_size - r.map_size) / r.desc_size, 8u);
  EXPECT_EQ(pool_requests().front(), 1280u);
  ASSERT_EQ(fw->pools().size(), 1u);
  EXPECT_EQ(fw->pools()[0].pointer, r.map);
  EXPECT_EQ(fw->pools()[0].size, r.buff_size);
  EXPECT_EQ(fw->pools()[0].type, EfiLoaderData);

  bool arena_listed = false;
  for (const EFI_MEMORY_DESCRIPTOR& d : MemoryMapWalk(r.map, r.map_size, r.desc_size)) {
    arena_listed |= d.Type == EfiConventionalMemory && d.PhysicalStart <= fw->arena_start() &&
                    fw->arena_start() < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
  }
  EXPECT_TRUE(arena_listed);
  (void)fw->boot_services()->FreePool(r.map);
}

// The growth follows the firmware's descriptor size and the size it asked
// for; only the last buffer is held.
TEST_F(MemoryMapRead, TooSmallGrowsByReportedDescriptorSize) {
  script_answers({{EFI_BUFFER_TOO_SMALL, 3000, 48}, {EFI_SUCCESS, 3000, 48}});
  const ReadResult r = read_all();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(pool_requests(), (std::vector<UINTN>{1280, 3384}));
  EXPECT_EQ(r.buff_size, 3384u);
  EXPECT_EQ(r.map_size, 3000u);
  EXPECT_EQ(r.desc_size, 48u);
  EXPECT_EQ(r.key, scripted_key);
  ASSERT_EQ(fw->pools().size(), 1u);
  EXPECT_EQ(fw->pools()[0].pointer, r.map);
  (void)fw->boot_services()->FreePool(r.map);
}

// Fewer than 8 whole spare descriptors after a successful read: read again
// into a buffer 8 descriptors past the filled size.
TEST_F(MemoryMapRead, SpareDescriptors) {
  struct Case {
    UINTN filled;
    std::vector<UINTN> pools;
  };
  const Case cases[] = {
      {960, {1280}},          // 8 spare: accepted
      {980, {1280, 1300}},    // 7 whole spare: read again
      {1280, {1280, 1600}},   // no spare
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filled);
    fresh_firmware();
    script_answers({{EFI_SUCCESS, c.filled, 40}, {EFI_SUCCESS, c.filled, 40}});
    const ReadResult r = read_all();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(pool_requests(), c.pools);
    EXPECT_EQ(r.buff_size, c.pools.back());
    EXPECT_EQ(r.map_size, c.filled);
    EXPECT_EQ(fw->count(fake::Service::GetMemoryMap), c.pools.size());
    ASSERT_EQ(fw->pools().size(), 1u);
    (void)fw->boot_services()->FreePool(r.map);
  }
}

// Each failure is answered with nothing left allocated: a GetMemoryMap
// error, and firmware sizes we cannot step at or hold.
TEST_F(MemoryMapRead, FailuresHoldNothing) {
  struct Case {
    const char* what;
    MapAnswer answer;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"error answer", {EFI_INVALID_PARAMETER, 0, 48}, EFI_INVALID_PARAMETER},
      {"descriptor size 0", {EFI_SUCCESS, 960, 0}, EFI_DEVICE_ERROR},
      {"descriptor size 0, too small", {EFI_BUFFER_TOO_SMALL, 3000, 0}, EFI_DEVICE_ERROR},
      {"part of a descriptor", {EFI_SUCCESS, 960, 32}, EFI_DEVICE_ERROR},
      {"misaligned stride", {EFI_SUCCESS, 960, 44}, EFI_DEVICE_ERROR},
      {"filled past the buffer", {EFI_SUCCESS, 1281, 40}, EFI_DEVICE_ERROR},
      {"growth past 4 GiB", {EFI_BUFFER_TOO_SMALL, 0xffffff00u, 48}, EFI_OUT_OF_RESOURCES},
      {"stride past 4 GiB", {EFI_BUFFER_TOO_SMALL, 3000, 0x20000000u}, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_firmware();
    // The overrun case must not really write past the buffer.
    if (c.answer.map_size > 1280 && c.answer.status == EFI_SUCCESS) {
      fw->hook(fake::Service::GetMemoryMap, [&c](const fake::Call& call) {
        *call.arg<UINTN*>(0) = c.answer.map_size;
        *call.arg<UINTN*>(3) = c.answer.desc_size;
        return std::optional<EFI_STATUS>(EFI_SUCCESS);
      });
    } else {
      script_answers({c.answer});
    }
    EXPECT_EQ(read_all().status, c.expected);
    EXPECT_EQ(fw->count(fake::Service::GetMemoryMap), 1u);
    EXPECT_TRUE(fw->pools().empty());
  }
}

// A pool failure is answered, in the first round and in a later one.
TEST_F(MemoryMapRead, PoolFailure) {
  for (uint32_t round : {1u, 2u}) {
    SCOPED_TRACE(round);
    fresh_firmware();
    script_answers({{EFI_BUFFER_TOO_SMALL, 3000, 48}});
    fw->fail(fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES, round);
    EXPECT_EQ(read_all().status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->count(fake::Service::GetMemoryMap), round - 1);
    EXPECT_TRUE(fw->pools().empty());
  }
}

TEST(MemoryMapWalk, WholeDescriptorsAtTheGivenStride) {
  constexpr UINTN stride = 56;
  alignas(8) uint8_t buffer[3 * stride] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer + i * stride);
    d->Type = 10 + i;
  }
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
  struct Case {
    UINTN map_size;
    UINTN desc_size;
    std::vector<uint32_t> types;
  };
  const Case cases[] = {
      {3 * stride, stride, {10, 11, 12}},
      {3 * stride - 1, stride, {10, 11}},  // the last one is cut short
      {stride - 1, stride, {}},
      {0, stride, {}},
      {3 * stride, 32, {}},  // narrower than a descriptor
      {3 * stride, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.map_size << "/" << c.desc_size);
    std::vector<uint32_t> types;
    const MemoryMapWalk walk(map, c.map_size, c.desc_size);
    for (EFI_MEMORY_DESCRIPTOR& d : walk) types.push_back(d.Type);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(walk.count(), c.types.size());
  }
}

}  // namespace
}  // namespace memory_test
