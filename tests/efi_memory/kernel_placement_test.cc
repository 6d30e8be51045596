#include "efi/kernel_placement.h"

#include <cstdio>
#include <string>

#include "efi/page_alloc.h"
#include "tests/efi_memory/memory_fixture.h"
#include "tests/efi_memory/packed_kernel.h"

namespace memory_test {
namespace {

constexpr uint32_t untouched = 0xdeadbeef;
using Freed = std::vector<std::pair<uint64_t, uint64_t>>;

struct Placement {
  EFI_STATUS status;
  uint32_t kernel_address = untouched, reserve_addr = untouched, reserve_size = untouched;
};

Placement place() {
  Placement p;
  p.status = reserve_kernel_region(&p.kernel_address, &p.reserve_addr, &p.reserve_size);
  return p;
}

class KernelPlacement : public MemoryTest {
 protected:
  KernelPlacement() { reset_packed_kernel(); }

  // A failed placement: its status and message, no out-parameter written
  // and no page taken.
  void expect_failed(const Placement& p, EFI_STATUS status, const char* message) const {
    EXPECT_EQ(p.status, status);
    EXPECT_EQ(p.kernel_address, untouched);
    EXPECT_EQ(p.reserve_addr, untouched);
    EXPECT_EQ(p.reserve_size, untouched);
    EXPECT_EQ(fw->count(fake::Service::AllocatePages), 0u);
    EXPECT_EQ(fw->console_text(), message);
  }
};

// Where the 34 MiB allocation falls decides the 2 MiB base; the head below
// the reservation and the tail past it go back exactly.
TEST_F(KernelPlacement, BaseAndReturnedPages) {
  struct Case {
    uint32_t alloc;
    uint32_t kernel_address, reserve_addr;
    Freed freed;
    const char* info;  // the information message, or null for none
  };
  const Case cases[] = {
      {0x80000000, 0x80008000, 0x80003000, {{0x80000000, 3}, {0x82003000, 509}}, nullptr},
      {0x80003000, 0x80008000, 0x80003000, {{0x82003000, 512}}, nullptr},
      {0x80004000, 0x80208000, 0x80203000, {{0x80004000, 511}, {0x82203000, 1}},
       "EFI stub: Free memory starts at 0x80004000, setting kernel_base to 0x80200000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.alloc);
    fresh_firmware();
    message_threshold = 10;
    // The region starts at alloc, listed after a larger region of another
    // type, in a map that is not in address order.
    script_map({{EfiBootServicesData, 0x40000000, 0x10000},
                {EfiConventionalMemory, c.alloc, 0x2400},
                {EfiConventionalMemory, 0x10000000, 0x10000}});
    accept_page_requests();
    const Placement p = place();
    ASSERT_EQ(p.status, EFI_SUCCESS);
    EXPECT_EQ(requested, std::vector<uint64_t>{c.alloc});
    EXPECT_EQ(fw->calls(fake::Service::AllocatePages)[0].arg<uint64_t>(2), 0x2200u);
    EXPECT_EQ(p.kernel_address, c.kernel_address);
    EXPECT_EQ(p.reserve_addr, c.reserve_addr);
    EXPECT_EQ(p.reserve_size, 0x2000000u);
    EXPECT_EQ(freed(), c.freed);

    std::string expected = c.info != nullptr ? c.info : "";
    char debug[96];
    std::snprintf(debug, sizeof debug,
                  "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n",
                  c.kernel_address, c.reserve_addr);
    expected += debug;
    EXPECT_EQ(fw->console_text(), expected);
  }
}

// At the default threshold the debug line is not shown.
TEST_F(KernelPlacement, DebugLineHiddenByDefault) {
  script_map({{EfiConventionalMemory, 0x80000000, 0x2200}});
  accept_page_requests();
  ASSERT_EQ(place().status, EFI_SUCCESS);
  EXPECT_EQ(fw->console_text(), "");
}

TEST_F(KernelPlacement, NoRoom) {
  script_map({{EfiConventionalMemory, 0x80000000, 0x21ff},
              {EfiConventionalMemory, 0xfe000000, 0x2200}});  // would cross 4 GiB
  expect_failed(place(), EFI_NOT_FOUND,
                "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
  EXPECT_EQ(fw->count(fake::Service::FreePages), 0u);
}

// The kernel and its zero-initialised data must fit what the region holds
// from the kernel address on; a kernel that does not is refused before
// anything is allocated.  The sum is taken in 64 bits.
TEST_F(KernelPlacement, KernelMustFitTheRegion) {
  constexpr uint32_t capacity = 0x2000000 - 0x5000;
  struct Case {
    uint32_t unpacked, bss;
    const char* refusal;  // the message, or null when the kernel fits
  };
  const Case cases[] = {
      {capacity, 0, nullptr},
      {capacity - 0x2028, 0x2028, nullptr},
      {capacity - 0x2028, 0x2029,
       "EFI stub: ERROR: Kernel needs 0x1ffb001 bytes, more than the 0x1ffb000 its region "
       "holds\r\n"},
      {0x1000, capacity, "EFI stub: ERROR: Kernel needs 0x1ffc000 bytes, more than the "
                         "0x1ffb000 its region holds\r\n"},
      // 0x100001000 bytes: a 32-bit sum would wrap to 0x1000.
      {0xffffffff, 0x1001, "EFI stub: ERROR: Kernel needs 0x100001000 bytes, more than the "
                           "0x1ffb000 its region holds\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.unpacked << " + " << c.bss);
    fresh_firmware();
    set_packed_kernel(c.unpacked, c.bss);
    const Placement p = place();
    if (!c.refusal) {
      EXPECT_EQ(p.status, EFI_SUCCESS);
      EXPECT_EQ(fw->allocated_pages().size(), 1u);
      continue;
    }
    expect_failed(p, EFI_LOAD_ERROR, c.refusal);
    EXPECT_EQ(fw->count(fake::Service::GetMemoryMap), 0u);
    EXPECT_EQ(fw->count(fake::Service::AllocatePool), 0u);
  }
}

// Against the model: after placement exactly the reserved region stays
// allocated, and releasing it leaves nothing behind.
TEST_F(KernelPlacement, ModelKeepsOnlyTheRegion) {
  const Placement p = place();
  ASSERT_EQ(p.status, EFI_SUCCESS);
  EXPECT_EQ((p.kernel_address - 0x8000) % 0x200000, 0u);
  EXPECT_EQ(p.reserve_addr, p.kernel_address - 0x5000);
  const auto pages = fw->allocated_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].start, p.reserve_addr);
  EXPECT_EQ(pages[0].pages, 0x2000u);
  free_pages_by_size(p.reserve_size, p.reserve_addr);
  EXPECT_TRUE(fw->allocated_pages().empty());
}

}  // namespace
}  // namespace memory_test
