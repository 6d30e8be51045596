/*
 * Runs the boot heap through a table of allocation and free sequences and checks each address as
 * well as the final counters. Every case becomes one parameterised test, which resets the fake
 * global table, sets the heap bounds and then replays its steps in order. Expected addresses are
 * offsets from the heap's start, so a case reads the same wherever its heap lies.
 */
#include "boot/heap.h"

#include <gtest/gtest.h>

#include <vector>

#include "boot/layout.h"
#include "tests/boot/fake_global_table.h"

namespace {

using boot_test::zero_data;

// Has three uses: a refused allocation, a free of a null pointer, and a heap_next that is still 0.
constexpr uint32_t kNull = 0xffffffff;  // expected answer: NULL
// Taken out of the size range, so -2 cannot be tried as an allocation; the negative-size case uses
// -1 and INT32_MIN instead.
constexpr int32_t kFree = -2;           // step frees the block of an earlier step

struct Step {
  int32_t size;       // bytes to allocate, or kFree
  // Free steps count in the index too: in a list of two allocations and a free, the free is step
  // 2.
  uint32_t expected;  // allocation: offset from H, or kNull; free: index of the step
};

struct HeapCase {
  const char* name;
  uint32_t start;  // H
  uint32_t end;    // heap_end, 0 for no limit
  std::vector<Step> steps;
  // A refused request can still move heap_next, so this is not always the end of the last block
  // handed out. In the wrapping case 0xfff00000 + 0x7fffffff leaves 0x7fefffff in 32 bits.
  uint32_t next;   // heap_next afterwards, as an offset from H (kNull: still 0)
  int32_t live;    // heap_live_count afterwards
};

// Only a number: the test compares the blocks' addresses and hands them back but never reads or
// writes the memory there.
constexpr uint32_t H = 0x40000;

// Starts are rounded up to 4, sizes are not: after blocks of 100 and 10 bytes the heap stands at
// 110, so the next block starts at 112 and, with 7 bytes, ends at 119. Freeing rewinds the heap
// only when the live count reaches 0, in whatever order the blocks go.
const HeapCase kCases[] = {
    {"negative size is refused and changes nothing", H, H + HEAP_SIZE,
     {{-1, kNull}, {INT32_MIN, kNull}}, kNull, 0},
    {"first block starts at heap_start rounded up", H + 1, H + 1 + HEAP_SIZE,
     {{8, 3}}, 11, 1},
    {"zero bytes answer the next address and count as live", H, H + HEAP_SIZE,
     {{0, 0}, {0, 0}}, 0, 2},
    {"HEAP_SIZE - 4 fits an empty heap", H, H + HEAP_SIZE,
     {{HEAP_SIZE - 4, 0}}, HEAP_SIZE - 4, 1},
    {"HEAP_SIZE is refused and leaves heap_next at heap_end", H, H + HEAP_SIZE,
     {{HEAP_SIZE, kNull}}, HEAP_SIZE, 0},
    {"once full every request fails, heap_next still advancing", H, H + HEAP_SIZE,
     {{HEAP_SIZE, kNull}, {0, kNull}, {1, kNull}, {4, kNull}}, HEAP_SIZE + 8, 0},
    {"a block ending one byte before heap_end fits", H, H + HEAP_SIZE,
     {{HEAP_SIZE - 1, 0}}, HEAP_SIZE - 1, 1},
    {"a later block ending exactly at heap_end is refused", H, H + HEAP_SIZE,
     {{HEAP_SIZE - 8, 0}, {3, HEAP_SIZE - 8}, {4, kNull}}, HEAP_SIZE, 2},
    {"no limit when heap_end is 0", H, 0,
     {{INT32_MAX, 0}, {16, 0x80000000u}}, 0x80000010u, 2},
    {"sizes are not rounded, start addresses are", H, H + HEAP_SIZE,
     {{1, 0}, {1, 4}}, 5, 2},
    {"three blocks freed rewind the heap", H, H + HEAP_SIZE,
     {{100, 0}, {10, 100}, {7, 112}, {kFree, 0}, {kFree, 1}, {kFree, 2}}, 0, 0},
    {"two frees of three leave heap_next", H, H + HEAP_SIZE,
     {{100, 0}, {10, 100}, {7, 112}, {kFree, 2}, {kFree, 0}}, 119, 1},
    {"freeing NULL changes nothing", H, H + HEAP_SIZE,
     {{5, 0}, {kFree, kNull}}, 5, 1},
    {"a heap rewound after a refusal serves again", H, H + 0x100,
     {{0x80, 0}, {0x100, kNull}, {kFree, 0}, {0x10, 0}}, 0x10, 1},
    {"a request whose end wraps past 4 GiB is refused", 0xfff00000u, 0xfff10000u,
     {{INT32_MAX, kNull}}, 0x7fefffffu - 0xfff00000u, 0},
};

class HeapTest : public testing::TestWithParam<HeapCase> {};

TEST_P(HeapTest, Steps) {
  const HeapCase& c = GetParam();
  // Must come before the bounds are set, since it clears zero_data; it also leaves heap_next and
  // the live count at 0, the state of an unused heap.
  boot_test::install_global_table(nullptr, 0);
  zero_data.heap_start = c.start;
  zero_data.heap_end = c.end;

  std::vector<void*> blocks;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (step.size == kFree) {
      // The index must name an earlier step; at() throws on a later one instead of reading past
      // the vector.
      heap_free(step.expected == kNull ? nullptr : blocks.at(step.expected));
      // The placeholder keeps blocks[i] in line with step i, so later frees still find their
      // block.
      blocks.push_back(nullptr);
      continue;
    }
    void* block = heap_alloc(step.size);
    blocks.push_back(block);
    if (step.expected == kNull) {
      EXPECT_EQ(block, nullptr);
    } else {
      // Measured from the case's own start, since some cases do not begin at H.
      EXPECT_EQ(boot_test::address_of(block), c.start + step.expected);
      EXPECT_EQ(boot_test::address_of(block) % 4, 0u);
    }
  }
  // The sum is 32 bits wide and wraps just as the heap's own pointer does.
  EXPECT_EQ(zero_data.heap_next, c.next == kNull ? 0 : c.start + c.next);
  EXPECT_EQ(zero_data.heap_live_count, c.live);
}

INSTANTIATE_TEST_SUITE_P(Heap, HeapTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HeapCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // Test names may hold only letters, digits and underscores, so
                             // "HEAP_SIZE - 4" becomes "HEAP_SIZE___4". Case names must still
                             // differ after this, as duplicate test names are rejected.
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
