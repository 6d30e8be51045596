// The memory-start check against device trees compiled by dtc from the
// sources in trees/.  Every blob sits in a buffer of exactly its claimed
// size, so AddressSanitizer reports any read past it.
#include "boot/memory_start.h"

#include <gtest/gtest.h>
#include <libfdt.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> load_tree(const std::string& name) {
  std::ifstream file(std::string(MEMORY_START_TREES) + "/" + name + ".dtb",
                     std::ios::binary);
  EXPECT_TRUE(file) << name;
  return {std::istreambuf_iterator<char>(file), {}};
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

uint32_t choose_in(std::vector<uint8_t> blob, uint32_t guess) {
  // A tree must lie at an 8-byte boundary (libfdt refuses others).
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blob.data()) % 8, 0u);
  return choose_memory_start(guess, blob.data());
}

struct Row {
  const char* tree;
  uint32_t guess;
  uint32_t expected;
};

void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.tree << " guess 0x" << std::hex << row.guess);
    EXPECT_EQ(choose_in(load_tree(row.tree), row.guess), row.expected);
  }
}

TEST(ReadRootCellCount, FirstCellOrOne) {
  struct {
    const char* tree;
    const char* name;
    uint32_t expected;
  } rows[] = {
      {"cells-2-1", "#address-cells", 2},
      {"cells-2-1", "#size-cells", 1},
      {"default-cells", "#address-cells", 1},  // missing
      {"short-cells", "#address-cells", 1},    // 3 bytes
      {"first-cell", "#address-cells", 1},     // <1 3>
      {"first-cell", "#size-cells", 2},        // <2 0>
      {"size-cells-3", "#size-cells", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.tree << " " << row.name);
    std::vector<uint8_t> blob = load_tree(row.tree);
    EXPECT_EQ(boot::read_root_cell_count(blob.data(), row.name), row.expected);
  }
}

TEST(ChooseMemoryStart, CellCounts) {
  check_rows({
      {"default-cells", 0x70000000, 0x80000000},
      {"short-cells", 0x70000000, 0x80000000},
      {"first-cell", 0x70000000, 0x80000000},
      {"first-cell", 0x87ffffff, 0x87ffffff},
      {"first-cell", 0x88000000, 0x80000000},
      {"cells-2-1", 0x60000000, 0x60000000},
      {"cells-2-1", 0x50000000, 0x60000000},
      // Above 2 and 0 keep the guess although the list names a region.
      {"address-cells-3", 0x70000000, 0x70000000},
      {"size-cells-3", 0x70000000, 0x70000000},
      {"address-cells-0", 0x70000000, 0x70000000},
      {"size-cells-0", 0x70000000, 0x70000000},
      {"cells-0", 0x70000000, 0x70000000},
  });
}

TEST(ChooseMemoryStart, GuessInsideOrOutsideRegions) {
  check_rows({
      {"default-cells", 0x80000000, 0x80000000},
      {"default-cells", 0x87ffffff, 0x87ffffff},
      {"default-cells", 0x88000000, 0x80000000},  // a region's end is outside
      {"two-regions", 0xa0000000, 0xa0000000},
      {"two-regions", 0x80100000, 0x80100000},    // second tuple of a list
      {"two-regions", 0x80000000, 0x80200000},
      {"two-regions", 0xb0000000, 0x80200000},
      {"cells-2-2", 0x80000000, 0x80000000},
      {"cells-2-2", 0xfffff000, 0xfffff000},
      {"cells-2-2", 0x40000000, 0x80000000},      // only above 4 GiB
      {"cells-2-2", 0x10000000, 0x80000000},
      {"cells-2-2-huge", 0x90000000, 0x90000000},
      {"size-zero", 0x70000000, 0x80000000},
      {"size-zero", 0x10000000, 0x80000000},
  });
}

TEST(ChooseMemoryStart, LowestBaseRounding) {
  check_rows({
      {"lowest-zero", 0x80000000, 0x00000000},
      {"lowest-zero", 0x00800000, 0x00800000},
      // Rounding up would wrap past 4 GiB to 0.
      {"lowest-top", 0x10000000, 0x10000000},
      {"lowest-top", 0xfff80000, 0xfff80000},
  });
}

TEST(ChooseMemoryStart, RegionLists) {
  check_rows({
      {"usable-memory", 0x40000000, 0x80000000},
      {"usable-memory", 0x60000000, 0x80000000},
      {"usable-memory", 0x90000000, 0x80000000},
      {"usable-memory", 0x80000000, 0x80000000},
      {"partial-tuples", 0x10000000, 0x80200000},
      {"partial-tuples", 0x20000000, 0x80200000},
      {"partial-tuples", 0xa0000000, 0xa0000000},
      {"partial-tuples", 0xa0100000, 0x80200000},
  });
}

TEST(ChooseMemoryStart, MemoryNodes) {
  check_rows({
      {"nested", 0xc0000000, 0xc0000000},  // the root itself
      {"nested", 0x80180000, 0x80180000},
      {"nested", 0x10000000, 0x80200000},
      {"no-memory", 0x10000000, 0x10000000},
      {"no-memory", 0x80000000, 0x80000000},
  });
}

TEST(ChooseMemoryStart, NoUsableTree) {
  EXPECT_EQ(choose_memory_start(0x40000000, nullptr), 0x40000000u);

  alignas(8) uint8_t wrong_magic[4] = {0xd0, 0x0d, 0xfe, 0xee};
  EXPECT_EQ(choose_memory_start(0x40000000, wrong_magic), 0x40000000u);

  // A claimed size that cannot hold the header: nothing past it is read.
  for (uint32_t size : {8u, 39u}) {
    std::vector<uint8_t> blob(size);
    put_be32(&blob[0], 0xd00dfeed);
    put_be32(&blob[4], size);
    EXPECT_EQ(choose_in(blob, 0x40000000), 0x40000000u) << size;
  }

  // A tree off an 8-byte boundary (libfdt finds no property in it).
  std::vector<uint8_t> tree = load_tree("default-cells");
  std::vector<uint64_t> storage(tree.size() / 8 + 1);
  uint8_t* shifted = reinterpret_cast<uint8_t*>(storage.data()) + 4;
  std::copy(tree.begin(), tree.end(), shifted);
  EXPECT_EQ(choose_memory_start(0x70000000, shifted), 0x70000000u);

  // A sound tree but for its structure block, one byte off a cell boundary:
  // libfdt would load its words unaligned.
  const uint32_t struct_at = fdt_off_dt_struct(tree.data());
  const uint32_t strings_at = fdt_off_dt_strings(tree.data());
  tree.insert(tree.begin() + struct_at, 0);
  put_be32(&tree[4], tree.size());
  put_be32(&tree[8], struct_at + 1);
  put_be32(&tree[12], strings_at + 1);
  EXPECT_EQ(choose_in(tree, 0x70000000), 0x70000000u);
}

// Damage to the second memory node ends the walk: the first decides.
TEST(ChooseMemoryStart, DamagedTreeEndsWalk) {
  const std::vector<uint8_t> intact = load_tree("two-nodes");
  ASSERT_EQ(choose_in(intact, 0x10000000), 0x40000000u);

  const uint32_t struct_start = fdt_off_dt_struct(intact.data());
  const int second = fdt_path_offset(intact.data(), "/memory@40000000");
  ASSERT_GE(second, 0);
  int reg_length = 0;
  const auto* reg = static_cast<const uint8_t*>(
      fdt_getprop(intact.data(), second, "reg", &reg_length));
  ASSERT_NE(reg, nullptr);
  const size_t second_at = struct_start + second;
  const size_t reg_length_at = reg - intact.data() - 8;  // before nameoff

  struct {
    const char* damage;
    size_t at;
    uint32_t word;
    uint32_t expected;
  } rows[] = {
      {"unknown tag", second_at, 0xdeadbeef, 0x80200000},
      {"property past the end", reg_length_at, 0x7ffffff0, 0x80200000},
      {"property wrapping", reg_length_at, 0xfffffffc, 0x80200000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.damage);
    std::vector<uint8_t> blob = intact;
    put_be32(&blob[row.at], row.word);
    EXPECT_EQ(choose_in(blob, 0x10000000), row.expected);
  }

  // Cut short inside the second node: the strings block lies past the
  // claimed size, so no property can be named and the guess stands.
  std::vector<uint8_t> cut(intact.begin(), intact.begin() + second_at + 8);
  put_be32(&cut[4], cut.size());
  EXPECT_EQ(choose_in(cut, 0x10000000), 0x10000000u);
}

// A blob whose last bytes are a "device_type" of "memory" with no
// terminator: libfdt accepts the property, and comparing it as a string
// would read past the blob.
TEST(ChooseMemoryStart, UnterminatedTypeAtBlobEnd) {
  constexpr uint32_t kHeader = 40, kReserve = 16;
  constexpr char kNames[] = "device_type";
  const uint32_t strings_at = kHeader + kReserve;
  const uint32_t struct_at = strings_at + sizeof(kNames);
  const uint32_t struct_size = 4 + 4 + 12 + 6;  // node, name, property, value
  std::vector<uint8_t> blob(struct_at + struct_size);
  const uint32_t header[] = {0xd00dfeed, uint32_t(blob.size()), struct_at, strings_at,
                             kHeader, 17, 16, 0, sizeof(kNames), struct_size};
  for (size_t i = 0; i < std::size(header); ++i) {
    put_be32(&blob[4 * i], header[i]);
  }
  std::copy(std::begin(kNames), std::end(kNames), &blob[strings_at]);
  uint8_t* s = &blob[struct_at];
  put_be32(s, FDT_BEGIN_NODE);  // root, empty name padded to a cell
  put_be32(s + 8, FDT_PROP);
  put_be32(s + 12, 6);
  put_be32(s + 16, 0);
  std::copy_n("memory", 6, s + 20);

  int length = 0;
  const void* type = fdt_getprop(blob.data(), 0, "device_type", &length);
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(length, 6);
  EXPECT_EQ(choose_in(blob, 0x40000000), 0x40000000u);
}

}  // namespace
