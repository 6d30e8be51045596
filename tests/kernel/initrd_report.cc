#include "initrd_report.h"

#include "report.h"

namespace initrd_report {
namespace {

constexpr uint32_t kCrc32PolyReflected = 0xedb88320;

// An 8-byte big-endian address property below 4 GiB, as found.
bool address_below_4g(const fdt::Blob& blob, const char* name, uint32_t* address) {
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  if (!fdt::chosen_property(blob, name, &value, &length) || length != 8 ||
      fdt::read_be32(value) != 0)
    return false;
  *address = fdt::read_be32(value + 4);
  return true;
}

// Bitwise, one byte a round; the MMU is off, so bytes are read one by one.
uint32_t crc32(const volatile uint8_t* p, uint32_t size) {
  uint32_t crc = ~0u;
  for (uint32_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kCrc32PolyReflected : 0);
  }
  return ~crc;
}

}  // namespace

void report(const fdt::Blob& blob) {
  uint32_t start = 0;
  uint32_t end = 0;
  if (!address_below_4g(blob, "quelm,initrd-start", &start) ||
      !address_below_4g(blob, "quelm,initrd-end", &end) || end < start)
    return;
  report::hex("initrd.sum", crc32(reinterpret_cast<const volatile uint8_t*>(start), end - start));
}

}  // namespace initrd_report
