#include "boot/xz_unpack.h"

#include "boot/global_table.h"
#include "xz_config.h"

namespace {

constexpr uint32_t kCrc32Polynomial = 0xedb88320;  // reflected CRC-32
constexpr size_t kUnlimitedOutput = 0xffffffff;

uint32_t* crc_lookup_table() { return boot::global_slot<uint32_t>(boot::kSlotCrcLookupTable); }

// A word read from a byte buffer.  The first byte in memory is the word's
// low byte, the one the reflected CRC takes first.
using Word = uint32_t __attribute__((may_alias));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Advances the CRC register over its low byte (the next byte already
// XORed in).
inline uint32_t crc_step(const uint32_t* table, uint32_t crc) {
  return table[crc & 0xff] ^ (crc >> 8);
}

}  // namespace

extern "C" void xz_crc32_init(void) {
  uint32_t* table = crc_lookup_table();
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    // The mask 0u - (r & 1) is all ones for an odd r and 0 for an even one, so no branch is
    // needed: r = 1 becomes 0xedb88320 after one step.
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (kCrc32Polynomial & (0u - (r & 1)));
    table[i] = r;
  }
}

// The output is checked a word at a time: one load per four bytes in place
// of four.  Word loads stay aligned (the MMU may be off, and then an
// unaligned load faults), so bytes up to the first word boundary and after
// the last whole word go one at a time.
extern "C" uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  const uint32_t* table = crc_lookup_table();
  crc = ~crc;
  for (; size != 0 && (reinterpret_cast<uintptr_t>(buf) & (sizeof(Word) - 1)) != 0; --size)
    crc = crc_step(table, crc ^ *buf++);
  for (; size >= sizeof(Word); size -= sizeof(Word), buf += sizeof(Word)) {
    crc ^= *reinterpret_cast<const Word*>(buf);
    crc = crc_step(table, crc);
    crc = crc_step(table, crc);
    crc = crc_step(table, crc);
    crc = crc_step(table, crc);
  }
  for (; size != 0; --size) crc = crc_step(table, crc ^ *buf++);
  return ~crc;
}

namespace boot {

// A switch, not a table: a table of string addresses would need run-time
// fix-ups.
const char* xz_ret_message(int ret) {
  switch (ret) {
    case XZ_STREAM_END:
      return nullptr;
    case XZ_MEM_ERROR:
      return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
      return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    // With output practically unlimited, a buffer error points at the input, such as a truncated
    // stream.
    case XZ_BUF_ERROR:
      return "XZ-compressed data is corrupt";
    default:
      // XZ_OK, XZ_UNSUPPORTED_CHECK and XZ_MEMLIMIT_ERROR cannot come out
      // of a single-call decoder built for CRC32 only.
      return "Bug in the XZ decompressor";
  }
}

}  // namespace boot

extern "C" int xz_unpack(const uint8_t* in, uint32_t in_size, uint8_t* out,
                         void (*error)(const char* message)) {
  xz_crc32_init();
  xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
  if (decoder == nullptr) {
    error(boot::xz_ret_message(XZ_MEM_ERROR));
    return -1;
  }
  xz_buf buf = {in, 0, in_size, out, 0, kUnlimitedOutput};
  const xz_ret ret = xz_dec_run(decoder, &buf);
  xz_dec_end(decoder);
  if (ret == XZ_STREAM_END) return 0;
  error(boot::xz_ret_message(ret));
  return -1;
}
