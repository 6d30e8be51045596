// Memory routines.  memset, memcpy and memmove run over the whole kernel
// image while it is unpacked, so they move aligned words where both ends
// allow it and bytes elsewhere: the image is built without unaligned
// accesses, which fault while the MMU is off.
#include <stdint.h>

#include "lib/include/string.h"

namespace {

// Word accesses into byte buffers of any type.
using Word = uint32_t __attribute__((may_alias));
constexpr uintptr_t kWordMask = sizeof(Word) - 1;

inline uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline bool word_aligned(const void* p) { return (address(p) & kWordMask) == 0; }
inline bool same_alignment(const void* a, const void* b) {
  return ((address(a) ^ address(b)) & kWordMask) == 0;
}

// Copies upward; also correct for overlapping ranges with dst below src,
// since every byte is read before the copy writes over it.
void copy_up(unsigned char* d, const unsigned char* s, size_t n) {
  if (same_alignment(d, s)) {
    for (; n != 0 && !word_aligned(d); --n) *d++ = *s++;
    for (; n >= 4 * sizeof(Word); n -= 4 * sizeof(Word)) {
      auto* dw = reinterpret_cast<Word*>(d);
      const auto* sw = reinterpret_cast<const Word*>(s);
      const Word w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
      dw[0] = w0;
      dw[1] = w1;
      dw[2] = w2;
      dw[3] = w3;
      d += 4 * sizeof(Word);
      s += 4 * sizeof(Word);
    }
    for (; n >= sizeof(Word); n -= sizeof(Word)) {
      *reinterpret_cast<Word*>(d) = *reinterpret_cast<const Word*>(s);
      d += sizeof(Word);
      s += sizeof(Word);
    }
  }
  for (; n != 0; --n) *d++ = *s++;
}

// Copies downward from the ends; correct for overlapping ranges with dst
// above src.
void copy_down(unsigned char* d, const unsigned char* s, size_t n) {
  d += n;
  s += n;
  if (same_alignment(d, s)) {
    for (; n != 0 && !word_aligned(d); --n) *--d = *--s;
    for (; n >= sizeof(Word); n -= sizeof(Word)) {
      d -= sizeof(Word);
      s -= sizeof(Word);
      *reinterpret_cast<Word*>(d) = *reinterpret_cast<const Word*>(s);
    }
  }
  for (; n != 0; --n) *--d = *--s;
}

}  // namespace

QUELM_LIB_BEGIN

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto byte = static_cast<unsigned char>(c);
  for (; n != 0 && !word_aligned(d); --n) *d++ = byte;
  const Word word = byte * 0x01010101u;
  for (; n >= sizeof(Word); n -= sizeof(Word)) {
    *reinterpret_cast<Word*>(d) = word;
    d += sizeof(Word);
  }
  for (; n != 0; --n) *d++ = byte;
  return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
  copy_up(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (address(d) - address(s) >= n) {
    copy_up(d, s, n);  // dst below src, or no overlap
  } else {
    copy_down(d, s, n);
  }
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  for (; n != 0; --n, ++p, ++q) {
    if (*p != *q) return *p - *q;
  }
  return 0;
}

void* memchr(const void* s, int c, size_t n) {
  const auto* p = static_cast<const unsigned char*>(s);
  const auto byte = static_cast<unsigned char>(c);
  for (; n != 0; --n, ++p) {
    if (*p == byte) return const_cast<unsigned char*>(p);
  }
  return nullptr;
}

QUELM_LIB_END
