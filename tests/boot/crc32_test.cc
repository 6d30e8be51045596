// xz_crc32 against a bit-at-a-time CRC-32, over lengths and start
// alignments that exercise the byte head, the word loop and the byte tail.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "tests/boot/fake_global_table.h"
#include "xz_config.h"

namespace {

// Reflected CRC-32, polynomial 0xedb88320, without a table.
uint32_t reference_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= buf[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

struct Crc32Case {
  size_t size;
  uint32_t initial;  // the CRC of what came before (0 for a new one)
};

const Crc32Case kCases[] = {
    // Shorter than a word, about one word, and a few.
    {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {11, 0},
    // Longer runs of whole words.
    {31, 0}, {64, 0}, {65, 0}, {4099, 0},
    // Continuing an earlier CRC, as the decoder does piece by piece.
    {0, 0x12345678}, {3, 0xcbf43926}, {17, 0xffffffff}, {1001, 0xdeadbeef},
};

TEST(Crc32, MatchesTheReferenceAtEveryAlignment) {
  boot_test::install_global_table(nullptr, 0);
  xz_crc32_init();
  const char check[] = "123456789";  // the standard check value
  EXPECT_EQ(reference_crc32(reinterpret_cast<const uint8_t*>(check), 9, 0), 0xcbf43926u);
  EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t*>(check), 9, 0), 0xcbf43926u);
  for (const Crc32Case& c : kCases) {
    for (size_t offset = 0; offset < 4; ++offset) {
      // Exactly offset + size bytes, so that a read past the end faults
      // under AddressSanitizer; the offset bytes before buf are data the
      // CRC must not take in.  The vector's storage is word aligned.
      std::vector<uint8_t> storage(offset + c.size);
      for (size_t i = 0; i < storage.size(); ++i) storage[i] = uint8_t(i * 167 + 13);
      const uint8_t* buf = storage.data() + offset;
      SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << offset);
      EXPECT_EQ(xz_crc32(buf, c.size, c.initial), reference_crc32(buf, c.size, c.initial));
    }
  }
}

}  // namespace
