// Leaving boot services and the runtime virtual map: the layout, the
// retry of ExitBootServices, what may happen once it has been called, and
// SetVirtualAddressMap.
#include "efi/exit_boot.h"

#include <algorithm>

#include "tests/efi_fdt/fdt_fixture.h"

namespace fdt_test {
namespace {

using fake::Service;

// Tests compare the whole console text with these strings, so one extra message is enough to fail
// them.
constexpr char exiting[] = "EFI stub: Exiting boot services...\r\n";
constexpr char exit_failed[] = "EFI stub: ERROR: Exit boot services failed.\r\n";

// A map as firmware lays it out, at the fake firmware's stride.
struct Region {
  // The page count is in 4 KiB units. runtime selects both the descriptor's type and its
  // EFI_MEMORY_RUNTIME attribute, and virtual_start is the value the firmware left there.
  uint64_t start;
  uint64_t pages;
  bool runtime;
  uint64_t virtual_start;
};

Bytes make_map(const std::vector<Region>& regions) {
  // Bytes of a slot beyond the descriptor keep the value 0x77, so a test can see whether a copy
  // took the full stride or only the structure.
  Bytes map(regions.size() * desc_size, 0x77);
  for (size_t i = 0; i < regions.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = regions[i].runtime ? EfiRuntimeServicesCode : EfiConventionalMemory;
    d.PhysicalStart = regions[i].start;
    d.VirtualStart = regions[i].virtual_start;
    d.NumberOfPages = regions[i].pages;
    d.Attribute = regions[i].runtime ? EFI_MEMORY_RUNTIME : 0;
    // Slots are desc_size apart and not sizeof d, so the map cannot be written as an array of
    // descriptors.
    std::memcpy(map.data() + i * desc_size, &d, sizeof d);
  }
  return map;
}

// The four runtime regions of the layout rules, with ordinary memory
// between them whose firmware-given VirtualStart must stay.
const std::vector<Region> four_regions = {
    {0x8F000000, 512, true, 0}, {0x40000000, 16, false, 0x1234}, {0x8F3A5000, 3, true, 0},
    {0x90000000, 16, true, 0},  {0x9FE00000, 1024, true, 0},
};

class RuntimeMapTest : public ::testing::Test {
 protected:
  static EFI_STATUS build(Bytes& map, uint8_t* runtime, UINTN capacity, uint32_t* count) {
    return build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                             UINTN(map.size()), desc_size,
                             reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime), capacity, count);
  }
  ~RuntimeMapTest() override {
    efi_options_test::reset_options();
    runtime_map_flat = 0;
  }
};

TEST_F(RuntimeMapTest, LayoutFlatAndNovamap) {
  struct Case {
    uint8_t flat;
    uint8_t novamap;
    std::vector<uint64_t> virtual_starts;  // of the runtime regions, in map order
    uint32_t count;
  };
  const std::vector<uint64_t> physical = {0x8F000000, 0x8F3A5000, 0x90000000, 0x9FE00000};
  // Row one, traced: 512 pages from 0x20000000 end at 0x20200000. The next region keeps its offset
  // 0x5000 within 64 KiB, giving 0x20205000, and its 3 pages end at 0x20208000. Rounding up to 64
  // KiB gives 0x20210000, whose 16 pages end at 0x20220000. The last region is 4 MiB long on a 2
  // MiB boundary and so moves up to 0x20400000.
  const Case cases[] = {
      {0, 0, {0x20000000, 0x20205000, 0x20210000, 0x20400000}, 4},
      {1, 0, physical, 4},
      {0, 1, physical, 0},
      {1, 1, physical, 0},  // novamap decides
  };
  for (const Case& c : cases) {
    runtime_map_flat = c.flat;
    opt_novamap = c.novamap;
    Bytes map = make_map(four_regions);
    // Filled with a marker so that the novamap rows can prove that nothing was written.
    Bytes runtime(4 * desc_size, 0xee);
    // Starts at a value no row expects, so the 0 of the novamap rows must have been stored by the
    // call.
    uint32_t count = 99;
    ASSERT_EQ(build(map, runtime.data(), UINTN(runtime.size()), &count), EFI_SUCCESS);
    const std::string row =
        "flat " + std::to_string(c.flat) + " novamap " + std::to_string(c.novamap);
    EXPECT_EQ(count, c.count) << row;
    EXPECT_EQ(descriptor_at(map.data(), desc_size, 1).VirtualStart, 0x1234u) << row;
    // Positions of the runtime regions in four_regions; index 1 is the ordinary memory checked
    // above.
    const size_t runtime_index[] = {0, 2, 3, 4};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(descriptor_at(map.data(), desc_size, runtime_index[i]).VirtualStart,
                c.virtual_starts[i])
          << row << " region " << i;
    }
    if (c.count == 0) {
      // With novamap the addresses are set in the map itself, but no descriptor is copied out.
      EXPECT_EQ(runtime, Bytes(runtime.size(), 0xee)) << row;
      continue;
    }
    // Whole descriptors, firmware padding included, one slot after another.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(std::equal(runtime.begin() + i * desc_size, runtime.begin() + (i + 1) * desc_size,
                             map.begin() + runtime_index[i] * desc_size))
          << row << " slot " << i;
    }
  }
}

TEST_F(RuntimeMapTest, OnlyLargeRegionsOnTwoMebibyteBoundariesGetThatAlignment) {
  struct Case {
    std::vector<Region> regions;
    std::vector<uint64_t> virtual_starts;
  };
  // The small first region leaves the next free address at 0x20008000, which is on neither
  // boundary. The second region's start then shows which rounding was used: 0x20010000 for 64 KiB,
  // 0x20200000 for 2 MiB.
  const Case cases[] = {
      // 4 MiB, but off a 2 MiB boundary: 64 KiB rounding from 0x20008000.
      {{{0x8F3A5000, 3, true, 0}, {0xA0010000, 1024, true, 0}}, {0x20005000, 0x20010000}},
      // On a 2 MiB boundary and exactly 2 MiB long: 2 MiB rounding.
      {{{0x8F3A5000, 3, true, 0}, {0xA0200000, 512, true, 0}}, {0x20005000, 0x20200000}},
      // On a 2 MiB boundary, one page short of 2 MiB: 64 KiB rounding.
      {{{0x8F3A5000, 3, true, 0}, {0xA0200000, 511, true, 0}}, {0x20005000, 0x20010000}},
  };
  for (const Case& c : cases) {
    Bytes map = make_map(c.regions);
    Bytes runtime(map.size());
    uint32_t count = 0;
    ASSERT_EQ(build(map, runtime.data(), UINTN(runtime.size()), &count), EFI_SUCCESS);
    for (size_t i = 0; i < c.regions.size(); ++i) {
      EXPECT_EQ(descriptor_at(map.data(), desc_size, i).VirtualStart, c.virtual_starts[i])
          << std::hex << c.regions[i].start;
    }
  }
}

TEST_F(RuntimeMapTest, RuntimeMapIsBoundedByItsCapacity) {
  for (uint32_t slots : {3u, 4u}) {
    Bytes map = make_map(four_regions);
    // Exactly the capacity, so that a copy past it shows up.
    std::unique_ptr<uint8_t[]> runtime(new uint8_t[slots * desc_size]);
    uint32_t count = 0;
    const EFI_STATUS status = build(map, runtime.get(), slots * desc_size, &count);
    // Four runtime regions need four slots. With three the call fails, and count then tells how
    // many were copied before the room ran out.
    EXPECT_EQ(status, slots == 4 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL) << slots;
    EXPECT_EQ(count, slots) << slots;
  }
}

// Runtime regions with the layout's offsets, above 4 GiB so that they lie
// clear of the host arena, and an MMIO region outside the runtime set.
class ExitTest : public FdtTest {
 protected:
  static constexpr uint64_t high = 0x100000000;
  ExitTest() { add_regions(); }
  // Tests call this again after fresh_firmware(), as the constructor's regions belonged to the
  // firmware before it. The MMIO region is not marked for runtime, so its VirtualStart of 0x5555
  // has to survive each layout.
  void add_regions() {
    add_runtime(high + 0x8F000000, 512, EfiRuntimeServicesCode);
    add_runtime(high + 0x8F3A5000, 3);
    fw->add_region({EfiMemoryMappedIO, high + 0xA0000000, 16, 0, 0x5555});
  }
  // VirtualStart of the final map's descriptor that starts at physical.
  uint64_t final_virtual(uint64_t physical) const {
    const EFI_MEMORY_DESCRIPTOR* map = final_map();
    // Takes the number of descriptors from the firmware's current regions, so it holds only while
    // the final map describes exactly those.
    for (size_t i = 0; i < fw->regions().size(); ++i) {
      const EFI_MEMORY_DESCRIPTOR d = descriptor_at(map, desc_size, i);
      if (d.PhysicalStart == physical) return d.VirtualStart;
    }
    // The explicit failure is needed because 0 is also a valid answer, expected in the "refused"
    // row.
    ADD_FAILURE() << "no descriptor at " << physical;
    return 0;
  }
};

TEST_F(ExitTest, VirtualMapFlatNovamapAndRefusal) {
  struct Case {
    const char* what;
    uint8_t flat;
    uint8_t novamap;
    bool refuse;
    size_t calls;  // of SetVirtualAddressMap
    uint64_t final_code, final_data;
  };
  // The regions lie 4 GiB higher than in the layout test but get the same low virtual addresses,
  // since only their offsets and lengths count. A refusal by the firmware is not fatal: the final
  // map's addresses go back to 0, so the kernel does not rely on a mapping that was never made.
  const Case cases[] = {
      {"laid out", 0, 0, false, 1, 0x20000000, 0x20205000},
      {"flat", 1, 0, false, 1, high + 0x8F000000, high + 0x8F3A5000},
      {"novamap", 0, 1, false, 0, high + 0x8F000000, high + 0x8F3A5000},
      {"refused", 0, 0, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    fresh_firmware();
    add_regions();
    runtime_map_flat = c.flat;
    opt_novamap = c.novamap;
    if (c.refuse) fw->fail(Service::SetVirtualAddressMap, EFI_UNSUPPORTED);
    ASSERT_EQ(update(nullptr, 0), EFI_SUCCESS) << c.what;
    EXPECT_EQ(fw->console_text(), exiting) << c.what;
    EXPECT_EQ(final_virtual(high + 0x8F000000), c.final_code) << c.what;
    EXPECT_EQ(final_virtual(high + 0x8F3A5000), c.final_data) << c.what;
    EXPECT_EQ(final_virtual(high + 0xA0000000), 0x5555u) << c.what;
    const auto calls = fw->calls(Service::SetVirtualAddressMap);
    ASSERT_EQ(calls.size(), c.calls) << c.what;
    if (c.calls == 0) continue;
    // Two runtime regions, so two descriptors; the MMIO region must not be handed over.
    EXPECT_EQ(calls[0].arg<UINTN>(0), 2 * desc_size) << c.what;
    EXPECT_EQ(calls[0].arg<UINTN>(1), desc_size) << c.what;
    EXPECT_EQ(calls[0].arg<uint32_t>(2), EFI_MEMORY_DESCRIPTOR_VERSION) << c.what;
    // The runtime map is the first map's buffer, which stays allocated, and
    // keeps the virtual addresses it was handed over with.
    const auto* runtime = calls[0].arg<const uint8_t*>(3);
    EXPECT_NE(runtime, reinterpret_cast<const uint8_t*>(final_map())) << c.what;
    EXPECT_TRUE(std::any_of(fw->pools().begin(), fw->pools().end(), [&](const auto& p) {
      return p.pointer == runtime;
    })) << c.what;
    // Differs from final_code in the refused row: the final map is cleared to 0 there, while the
    // map passed to the firmware still has 0x20000000.
    const uint64_t laid_out = c.flat ? high + 0x8F000000 : 0x20000000;
    EXPECT_EQ(descriptor_at(runtime, desc_size, 0).VirtualStart, laid_out) << c.what;
    EXPECT_EQ(descriptor_at(runtime, desc_size, 0).PhysicalStart, high + 0x8F000000) << c.what;
  }
}

TEST_F(ExitTest, StaleKeyRetryDescribesTheSecondMap) {
  // The first ExitBootServices finds the map changed under it.
  bool first = true;
  // The first call adds a region and reports a stale key, as firmware does when its map has
  // changed. The second gets an empty answer, so the fake really exits.
  fw->hook(Service::ExitBootServices, [&](const fake::Call&) -> std::optional<EFI_STATUS> {
    if (!first) return std::nullopt;
    first = false;
    add_runtime(high + 0x90000000, 16);
    return EFI_INVALID_PARAMETER;
  });
  ASSERT_EQ(update(nullptr, 0), EFI_SUCCESS);
  EXPECT_TRUE(fw->exited_boot_services());
  EXPECT_EQ(fw->count(Service::ExitBootServices), 2u);

  // Read again into the same buffer, no new one.
  const auto reads = fw->calls(Service::GetMemoryMap);
  ASSERT_GE(reads.size(), 2u);
  // The last two reads are the one before the first exit call and the one after it.
  EXPECT_EQ(reads.back().arg<void*>(1), reads[reads.size() - 2].arg<void*>(1));
  // The first map's buffer, reused as the runtime map, and the final map's buffer.
  EXPECT_EQ(fw->pools().size(), 2u);

  // The tree was written for the first read, so the retry has to bring its map properties up to
  // date, the size included, as one region was added.
  EXPECT_EQ(chosen("quelm,uefi-mmap-start"), be(uintptr_t(final_map()), 8));
  EXPECT_EQ(chosen("quelm,uefi-mmap-size"), be(fw->regions().size() * desc_size, 4));
  // The region before it ends at 0x20208000, and the next 64 KiB boundary is 0x20210000.
  EXPECT_EQ(final_virtual(high + 0x90000000), 0x20210000u);

  // Exactly the runtime descriptors of the second read, rebuilt from slot 0.
  const auto& handed = fw->virtual_map();
  // Had the second pass added to the first pass's two descriptors, five would be handed over.
  ASSERT_EQ(handed.size(), 3 * desc_size);
  const uint64_t expected[][2] = {{high + 0x8F000000, 0x20000000},
                                  {high + 0x8F3A5000, 0x20205000},
                                  {high + 0x90000000, 0x20210000}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(descriptor_at(handed.data(), desc_size, i).PhysicalStart, expected[i][0]) << i;
    EXPECT_EQ(descriptor_at(handed.data(), desc_size, i).VirtualStart, expected[i][1]) << i;
  }
}

TEST_F(ExitTest, FailureAfterTheFirstExitCallReleasesAndPrintsNothing) {
  struct Case {
    const char* what;
    EFI_STATUS first;   // answer of the first ExitBootServices
    bool fail_again;    // the second answers EFI_INVALID_PARAMETER as well
    bool reread_fails;  // the map read again answers EFI_BUFFER_TOO_SMALL
    size_t exit_calls;
  };
  // Only EFI_INVALID_PARAMETER leads to another read and a second exit call. There is one retry at
  // most, and it is dropped when the map cannot be read again.
  const Case cases[] = {
      {"stale key twice", EFI_INVALID_PARAMETER, true, false, 2},
      {"no retry for other failures", EFI_DEVICE_ERROR, false, false, 1},
      {"map no longer fits its buffer", EFI_INVALID_PARAMETER, false, true, 1},
  };
  for (const Case& c : cases) {
    fresh_firmware();
    add_regions();
    fw->fail(Service::ExitBootServices, c.first, 1, c.fail_again ? 2 : 1);
    if (c.reread_fails) {
      fw->hook(Service::GetMemoryMap, [&](const fake::Call&) -> std::optional<EFI_STATUS> {
        // Reads before the exit call go through, so the failure hits the re-read alone.
        if (fw->count(Service::ExitBootServices) == 0) return std::nullopt;
        return EFI_BUFFER_TOO_SMALL;
      });
    }
    const size_t pools_before_exit = 2;  // first and final map
    EXPECT_EQ(update(nullptr, 0), EFI_LOAD_ERROR) << c.what;
    EXPECT_TRUE(exit_called) << c.what;
    // A failed update must leave the caller's tree pointer as it was.
    EXPECT_EQ(new_fdt, untouched) << c.what;
    EXPECT_EQ(fw->console_text(), exiting) << c.what;
    EXPECT_EQ(fw->count(Service::ExitBootServices), c.exit_calls) << c.what;
    // Once the exit call has been made, whatever its answer, the stub frees nothing, so both map
    // buffers are still in the pool list afterwards.
    EXPECT_EQ(fw->count(Service::FreePool), 0u) << c.what;
    EXPECT_EQ(fw->count(Service::FreePages), 0u) << c.what;
    EXPECT_EQ(fw->pools().size(), pools_before_exit) << c.what;
    EXPECT_EQ(fw->count(Service::SetVirtualAddressMap), 0u) << c.what;
  }
}

TEST_F(ExitTest, FailureBeforeTheExitCallReleasesEverything) {
  struct Case {
    const char* what;
    bool fail_final_read;
    bool too_many_runtime_regions;  // for the first map's buffer
  };
  const Case cases[] = {
      {"final map read fails", true, false},
      {"runtime descriptors overflow the runtime map", false, true},
  };
  for (const Case& c : cases) {
    fresh_firmware();
    add_regions();
    // The first allocation is the first map's buffer, which becomes the runtime map; the second is
    // for the final map.
    if (c.fail_final_read) fw->fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 2);
    bool added = false;
    if (c.too_many_runtime_regions) {
      // Between the two reads the firmware grows more runtime regions than
      // the first map's buffer has slots.
      fw->hook(Service::AllocatePool, [&](const fake::Call&) -> std::optional<EFI_STATUS> {
        // Acts once, on the second AllocatePool. The runtime map's buffer already has its size by
        // then, so the 40 new regions reach the final map but do not fit the runtime one.
        if (added || fw->count(Service::AllocatePool) < 2) return std::nullopt;
        added = true;
        for (uint64_t i = 0; i < 40; ++i) add_runtime(high + 0xB0000000 + i * 0x10000, 1);
        return std::nullopt;
      });
    }
    EXPECT_EQ(update(nullptr, 0), EFI_LOAD_ERROR) << c.what;
    EXPECT_FALSE(exit_called) << c.what;
    EXPECT_EQ(new_fdt, untouched) << c.what;
    // Unlike a failure after the exit call, this one is still reported on the console.
    EXPECT_EQ(fw->console_text(), std::string(exiting) + exit_failed) << c.what;
    EXPECT_EQ(fw->count(Service::ExitBootServices), 0u) << c.what;
    // Both map buffers and the pages for the new tree go back, as the firmware is still fully in
    // service.
    EXPECT_TRUE(fw->pools().empty()) << c.what;
    EXPECT_TRUE(fw->allocated_pages().empty()) << c.what;
  }
}

// leave_boot_services on its own, with a callback that counts its runs.
struct Counted {
  // Passed as the callback's context: runs shows how often the callback was reached, answer is the
  // status it returns.
  int runs = 0;
  EFI_STATUS answer = EFI_SUCCESS;
};

// Matches the callback type of leave_boot_services; context must be the Counted that leave()
// passes.
EFI_STATUS count_runs(const MemoryMapRequest&, void* context) {
  Counted& c = *static_cast<Counted*>(context);
  ++c.runs;
  return c.answer;
}

class LeaveTest : public FdtTest {
 protected:
  EFI_STATUS leave() {
    return leave_boot_services(fw->image_handle(), request, &counted, count_runs, &exit_called);
  }
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_size = 0, size = 0, key = 0, buff_size = 0;
  uint32_t version = 0;
  // Holds pointers to the members above, through which leave_boot_services reports the map, its
  // sizes and its key.
  MemoryMapRequest request = {&map, &map_size, &size, &version, &key, &buff_size};
  Counted counted;
};

TEST_F(LeaveTest, FirstCallbackFailureFreesTheMap) {
  counted.answer = EFI_LOAD_ERROR;
  EXPECT_EQ(leave(), EFI_LOAD_ERROR);
  EXPECT_FALSE(exit_called);
  // A callback failure is final: it is not tried again, and the exit call is not reached.
  EXPECT_EQ(counted.runs, 1);
  EXPECT_TRUE(fw->pools().empty());
  EXPECT_EQ(fw->count(Service::ExitBootServices), 0u);
}

TEST_F(LeaveTest, RereadFailuresAreAnswered) {
  struct Case {
    const char* what;
    bool grow;        // the map outgrows its buffer before the re-read
    UINTN desc_size;  // stride answered by the re-read, 0: the firmware's
    EFI_STATUS answer;
  };
  // A descriptor takes 40 bytes. A stride of 20 cannot hold one; 44 can, but it is no multiple of
  // 8 and would leave the second descriptor's 64-bit fields misaligned.
  const Case cases[] = {
      {"grown past the buffer", true, 0, EFI_BUFFER_TOO_SMALL},
      {"stride shorter than a descriptor", false, 20, EFI_DEVICE_ERROR},
      {"stride off the 8-byte grid", false, 44, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    fresh_firmware();
    counted = {};
    fw->hook(Service::ExitBootServices, [&](const fake::Call&) -> std::optional<EFI_STATUS> {
      if (c.grow) {
        // Forty more descriptors than at the first read exceed the room in the buffer, and no
        // larger one may be allocated at this stage.
        for (uint64_t i = 0; i < 40; ++i) add_runtime(0x200000000 + i * 0x10000, 1);
      }
      return EFI_INVALID_PARAMETER;
    });
    fw->hook(Service::GetMemoryMap, [&](const fake::Call& call) -> std::optional<EFI_STATUS> {
      // The first read keeps the firmware's stride, so the bad one shows up only in the re-read,
      // after the exit call.
      if (c.desc_size == 0 || fw->count(Service::ExitBootServices) == 0) return std::nullopt;
      *call.arg<UINTN*>(3) = c.desc_size;
      return EFI_SUCCESS;
    });
    EXPECT_EQ(leave(), c.answer) << c.what;
    EXPECT_TRUE(exit_called) << c.what;
    // The one run belongs to the first read. The callback must not see a map whose re-read failed,
    // and no second exit call follows.
    EXPECT_EQ(counted.runs, 1) << c.what;
    EXPECT_EQ(fw->count(Service::ExitBootServices), 1u) << c.what;
    EXPECT_EQ(fw->count(Service::FreePool), 0u) << c.what;
  }
}

TEST_F(LeaveTest, PciShutdownOnlyWhenAskedAndBeforeTheFinalRead) {
  for (uint8_t asked : {0, 1}) {
    fresh_firmware();
    counted = {};
    opt_disable_early_pci_dma = asked;
    ASSERT_EQ(leave(), EFI_SUCCESS);
    const auto& calls = fw->calls();
    // LocateHandle stands for the PCI shutdown here, since leave() makes no such call when the
    // option is off.
    const auto pci = std::find_if(calls.begin(), calls.end(), [](const fake::Call& call) {
      return call.service == Service::LocateHandle;
    });
    const auto read = std::find_if(calls.begin(), calls.end(), [](const fake::Call& call) {
      return call.service == Service::GetMemoryMap;
    });
    EXPECT_EQ(pci != calls.end(), asked == 1);
    if (asked) {
      // Shutting devices down calls into the firmware and may change the memory map, so doing it
      // after the read could make the map's key stale.
      EXPECT_LT(pci - calls.begin(), read - calls.begin());
    }
    EXPECT_TRUE(fw->exited_boot_services());
    EXPECT_EQ(counted.runs, 1);
  }
}

}  // namespace
}  // namespace fdt_test
