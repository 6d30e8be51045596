/*
 * Checks page allocation below a ceiling, first-fit placement above a floor, and freeing by byte
 * size, each working in 32-bit addresses and sizes over a 64-bit firmware interface. Table tests
 * script the memory map and page services, call one function per case, then compare the returned
 * address with the arguments the firmware recorded. Model tests leave the services unscripted and
 * look at which pages are really held. Hooks, call records and the requested list belong to the
 * current fake firmware, so a loop that counts calls per case must start with a new one.
 */
#include "efi/page_alloc.h"

#include "tests/efi_memory/memory_fixture.h"

namespace memory_test {
namespace {

// Preloaded into the output address so a write on failure shows. It is not page aligned, so no
// successful page allocation can return it.
constexpr uint32_t untouched = 0xdeadbeef;

using AllocPagesBelow = MemoryTest;

// Pages and the highest address handed to AllocateMaxAddress.
TEST_F(AllocPagesBelow, PagesAndLimit) {
  struct Case {
    uint32_t size;
    uint32_t max;
    uint64_t pages;
    uint64_t limit;
  };
  // Sizes round up to whole pages, so 4097 bytes take 2. The max is the highest usable byte, and
  // the limit passed on is the last byte of the last page that lies wholly at or below it:
  // 0x20000fff completes its page and stays, while 0x20000ffe misses it by one byte and drops to
  // 0x1fffffff. A max of 0xffffffff must stay as it is, although max + 1 no longer fits in 32
  // bits.
  const Case cases[] = {
      {1, 0xffffffffu, 1, 0xffffffffu},
      {4096, 0xffffffffu, 1, 0xffffffffu},
      {4097, 0x20000fffu, 2, 0x20000fffu},
      {0x200000, 0x20000000u, 512, 0x1fffffffu},
      {0x3000, 0x20000ffeu, 3, 0x1fffffffu},
      {0x1000, 0xfffu, 1, 0xfffu},
      {0xfffff000u, 0xffffffffu, 0xfffff, 0xffffffffu},  // the largest size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.size << " below " << c.max);
    fresh_firmware();
    // The answer differs from every limit in the table, so the address check proves that the
    // firmware's result is returned and not the limit that went in through the same parameter.
    accept_page_requests(0x12345000);
    uint32_t address = untouched;
    ASSERT_EQ(alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);
    EXPECT_EQ(address, 0x12345000u);
    const auto calls = fw->calls(fake::Service::AllocatePages);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg<uint32_t>(0), AllocateMaxAddress);
    EXPECT_EQ(calls[0].arg<uint32_t>(1), EfiLoaderData);
    EXPECT_EQ(calls[0].arg<uint64_t>(2), c.pages);
    EXPECT_EQ(requested, std::vector<uint64_t>{c.limit});
  }
}

// Against the model: the pages are really taken, below the limit, and
// free_pages_by_size gives back exactly them.
TEST_F(AllocPagesBelow, ModelAllocationAndFree) {
  const uint64_t arena_end = fw->arena_start() + fw->arena_bytes();
  // The output address has 32 bits, so the comparisons below only hold if the model's memory ends
  // by 4 GiB.
  ASSERT_LE(arena_end, 1ull << 32);
  uint32_t address = untouched;
  ASSERT_EQ(alloc_pages_below(0x2001, &address, 0xffffffffu), EFI_SUCCESS);
  const auto pages = fw->allocated_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].start, address);
  EXPECT_EQ(pages[0].pages, 3u);
  EXPECT_EQ(pages[0].type, EfiLoaderData);
  // Takes the byte size, not the page count: 0x2001 must round up to 3 pages here just as it did
  // when allocating, or a page would stay behind.
  free_pages_by_size(0x2001, address);
  EXPECT_TRUE(fw->allocated_pages().empty());
}

// AllocatePages' status comes back unchanged; the address is kept.
TEST_F(AllocPagesBelow, FailureKeepsAddress) {
  // Two different statuses, so returning one fixed error cannot pass.
  for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}) {
    fresh_firmware();
    fw->fail(fake::Service::AllocatePages, status);
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_below(0x1000, &address, 0xffffffffu), status);
    EXPECT_EQ(address, untouched);
  }
}

// Sizes whose page count wraps in 32 bits, and limits below one page, are
// refused before the firmware is asked.
TEST_F(AllocPagesBelow, RefusedWithoutCall) {
  struct Case {
    uint32_t size;
    uint32_t max;
    EFI_STATUS expected;
  };
  // 0xfffff001 + 0xfff is exactly 2^32, which is 0 in 32 bits and would ask for 0 pages; one byte
  // less is the largest size accepted. A max of 0xffe is one byte short of holding even the page
  // at address 0.
  const Case cases[] = {
      {0xfffff001u, 0xffffffffu, EFI_OUT_OF_RESOURCES},
      {0xffffffffu, 0xffffffffu, EFI_OUT_OF_RESOURCES},
      {0x1000, 0xffeu, EFI_INVALID_PARAMETER},
      {0x1000, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.size << " below " << c.max);
    uint32_t address = untouched;
    EXPECT_EQ(alloc_pages_below(c.size, &address, c.max), c.expected);
    EXPECT_EQ(address, untouched);
  }
  // The loop keeps one firmware throughout, so this count covers all the cases.
  EXPECT_EQ(fw->count(fake::Service::AllocatePages), 0u);
}

using FreePagesBySize = MemoryTest;

TEST_F(FreePagesBySize, WholePagesOfTheSize) {
  accept_page_requests();
  // A size of zero must not reach the firmware at all.
  free_pages_by_size(0, 0x40000000);
  EXPECT_EQ(fw->count(fake::Service::FreePages), 0u);
  free_pages_by_size(4097, 0x40000000);
  free_pages_by_size(4096, 0x50000000);
  free_pages_by_size(0xffffffffu, 0);  // no wrap to 0 pages
  using Freed = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(freed(), (Freed{{0x40000000, 2}, {0x50000000, 1}, {0, 0x100000}}));
}

// --- First fit.

constexpr uint32_t conventional = EfiConventionalMemory;
constexpr uint64_t four_gib = 1ull << 32;
// A region below everything the cases use, listed last: where a case skips
// its other regions, the fit lands here.
constexpr Desc fallback = {conventional, 0x1000000, 0x10000};

using FirstFit = MemoryTest;

TEST_F(FirstFit, RegionChoice) {
  struct Case {
    const char* what;
    std::vector<Desc> map;
    // The min is a floor that is rounded up before the fit is tested. With min 0x10000001 the
    // 16-page region at 0x10000000 offers 0x10001000, and 0x10000 bytes from there end at
    // 0x10011000, past its end at 0x10010000. The floor still applies in the fallback region,
    // which therefore answers 0x10001000 and not its own start.
    uint32_t size, alignment, min;
    uint32_t expected;
  };
  // The 0x2200000 byte size is 0x2200 pages. At 2 MiB alignment a start of 0x90001000 moves up to
  // 0x90200000, so the fit ends at 0x92400000: past a region of 0x2200 pages, which ends at
  // 0x92201000, but inside one of 0x2400, which ends at 0x92401000. Ending exactly at 4 GiB is
  // allowed. A count of 2^60 pages is 2^72 bytes, which is 0 in 64 bits, yet the region must still
  // count as large.
  const Case cases[] = {
      {"map order wins over a lower address",
       {{conventional, 0x90000000, 0x4000}, {conventional, 0x40000000, 0x4000}},
       0x2200000, 0x1000, 0, 0x90000000},
      {"only conventional memory",
       {{EfiBootServicesData, 0x90000000, 0x4000}, {EfiLoaderData, 0x80000000, 0x4000}},
       0x2200000, 0x1000, 0, 0x1000000},
      {"too few pages", {{conventional, 0x90000000, 0x21ff}}, 0x2200000, 0x1000, 0, 0x1000000},
      {"exact size at an aligned start",
       {{conventional, 0x90000000, 0x2200}}, 0x2200000, 0x1000, 0, 0x90000000},
      {"exact size but misaligned start",
       {{conventional, 0x90001000, 0x2200}}, 0x2200000, 0x200000, 0, 0x1000000},
      {"alignment inside a region",
       {{conventional, 0x90001000, 0x2400}}, 0x2200000, 0x200000, 0, 0x90200000},
      {"min inside a region, rounded up to the alignment",
       {{conventional, 0x10000000, 0x4000}}, 0x1000, 0x10000, 0x10000801, 0x10010000},
      {"alignment below a page steps by pages",
       {{conventional, 0x10000000, 0x4000}}, 0x1000, 16, 0x10000001, 0x10001000},
      {"min pushes the fit past the region's end: the next region, from min",
       {{conventional, 0x10000000, 0x10}}, 0x10000, 0x1000, 0x10000001, 0x10001000},
      {"min above the region's start",
       {{conventional, 0x10000000, 0x20000}}, 0x1000, 0x1000, 0x20000000, 0x20000000},
      {"ends exactly at 4 GiB",
       {{conventional, 0xffe00000, 0x200}}, 0x200000, 0x1000, 0, 0xffe00000},
      {"would cross 4 GiB", {{conventional, 0xfff00000, 0x200}}, 0x200000, 0x1000, 0, 0x1000000},
      {"aligned up to 4 GiB inside a region that crosses it",
       {{conventional, 0xfff00000, 0x1000}}, 0x100000, 0x200000, 0, 0x1000000},
      {"lies at 4 GiB", {{conventional, four_gib, 0x10000}}, 0x1000, 0x1000, 0, 0x1000000},
      {"above 4 GiB, rounding would wrap",
       {{conventional, 0xfffffffffffff001ull, 1}}, 0x1000, 0x1000, 0, 0x1000000},
      {"page count past the 64-bit range",
       {{conventional, 0xf0000000, 1ull << 60}}, 0x1000, 0x1000, 0, 0xf0000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_firmware();
    std::vector<Desc> map = c.map;
    map.push_back(fallback);
    script_map(map);
    accept_page_requests();
    uint32_t address = untouched;
    ASSERT_EQ(allocate_first_fit_above(c.size, c.alignment, &address, c.min), EFI_SUCCESS);
    EXPECT_EQ(address, c.expected);
    const auto calls = fw->calls(fake::Service::AllocatePages);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg<uint32_t>(0), AllocateAddress);
    EXPECT_EQ(calls[0].arg<uint32_t>(1), EfiLoaderData);
    // Widened before adding, so the expected count itself cannot wrap.
    EXPECT_EQ(calls[0].arg<uint64_t>(2), (uint64_t(c.size) + 0xfff) / 4096);
    EXPECT_EQ(requested, std::vector<uint64_t>{c.expected});
    EXPECT_TRUE(fw->pools().empty()) << "map buffer kept";
  }
}

// A failed AllocateAddress moves on to the next fitting region; when every
// one fails the answer is EFI_NOT_FOUND, with the map freed either way.
TEST_F(FirstFit, AllocationFailureMovesOn) {
  script_map({{conventional, 0x90000000, 0x4000}, {conventional, 0x40000000, 0x4000}});
  accept_page_requests();
  // Only the first call fails, the one for 0x90000000; the second reaches the accepting hook.
  fw->fail(fake::Service::AllocatePages, EFI_NOT_FOUND, 1);
  uint32_t address = untouched;
  ASSERT_EQ(allocate_first_fit_above(0x2200000, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x40000000u);
  EXPECT_EQ(fw->count(fake::Service::AllocatePages), 2u);
  EXPECT_TRUE(fw->pools().empty());

  // Drops the accepting hook and the earlier call count, so the 2 expected below are this round's
  // own.
  fresh_firmware();
  script_map({{conventional, 0x90000000, 0x4000}, {conventional, 0x40000000, 0x4000}});
  // Here both attempts fail, and the firmware's own status is replaced by EFI_NOT_FOUND once the
  // regions run out.
  fw->fail(fake::Service::AllocatePages, EFI_OUT_OF_RESOURCES, 1, 0);
  address = untouched;
  EXPECT_EQ(allocate_first_fit_above(0x2200000, 0x1000, &address, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(fw->count(fake::Service::AllocatePages), 2u);
  EXPECT_TRUE(fw->pools().empty());
}

TEST_F(FirstFit, NothingFits) {
  // The request needs 0x200 pages: the first region is large enough but of the wrong type, the
  // second is conventional but has only 0x100.
  script_map({{EfiBootServicesData, 0x40000000, 0x10000}, {conventional, 0x90000000, 0x100}});
  uint32_t address = untouched;
  EXPECT_EQ(allocate_first_fit_above(0x200000, 0x1000, &address, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(fw->count(fake::Service::AllocatePages), 0u);
  EXPECT_TRUE(fw->pools().empty());
}

TEST_F(FirstFit, RefusedBeforeAllocation) {
  uint32_t address = untouched;
  fw->fail(fake::Service::GetMemoryMap, EFI_INVALID_PARAMETER);
  // Unlike a failed page allocation, a failed map read ends the search and its status is passed
  // on.
  EXPECT_EQ(allocate_first_fit_above(0x1000, 0x1000, &address, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw->pools().empty());
  // A size whose page count wraps in 32 bits never becomes 0 pages.
  EXPECT_EQ(allocate_first_fit_above(0xfffff001u, 0x1000, &address, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(fw->count(fake::Service::AllocatePages), 0u);
}

// Against the model: the fit is really allocated, aligned.
TEST_F(FirstFit, ModelAllocation) {
  uint32_t address = untouched;
  ASSERT_EQ(allocate_first_fit_above(0x5000, 0x10000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address % 0x10000, 0u);
  const auto pages = fw->allocated_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].start, address);
  EXPECT_EQ(pages[0].pages, 5u);
  // The map buffer is gone too, so the 5 pages are all that the call leaves allocated.
  EXPECT_TRUE(fw->pools().empty());
}

}  // namespace
}  // namespace memory_test
