#include "uefi_report.h"

#include "report.h"
#include "table_dump.h"
#include "uart.h"

namespace uefi_report {
namespace {

constexpr uint32_t kSystemTableSignatureLow = 0x20494249;   // "IBI "
constexpr uint32_t kSystemTableSignatureHigh = 0x54535953;  // "SYST"
// 32-bit system table: header (24 bytes), then vendor, revision, console
// handles and protocols, runtime and boot services, the table count and
// the configuration table pointer.
constexpr uint32_t kNumberOfTableEntriesOffset = 64;
constexpr uint32_t kConfigurationTableOffset = 68;
constexpr uint32_t kConfigurationEntrySize = 20;  // GUID, then a 32-bit pointer
constexpr uint32_t kMaxTablesReported = 32;

constexpr uint32_t kDescriptorTypeOffset = 0;
constexpr uint32_t kDescriptorPhysicalOffset = 8;
constexpr uint32_t kDescriptorVirtualOffset = 16;
constexpr uint32_t kDescriptorPagesOffset = 24;
constexpr uint32_t kDescriptorAttributeHighOffset = 36;
constexpr uint32_t kAttributeRuntimeHigh = 0x80000000;  // EFI_MEMORY_RUNTIME, bit 63
constexpr uint32_t kMinDescriptorSize = 40;
constexpr uint32_t kMaxDescriptors = 512;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The low word of a property of one or two big-endian cells; found false
// when it is absent, of another length, or its high word is not 0.
bool chosen_address(const fdt::Blob& blob, const char* name, uint32_t* value) {
  fdt::Cursor c = fdt::start(blob);
  bool in_chosen = false;
  for (;;) {
    switch (fdt::next(&c)) {
      case fdt::Token::begin_node:
        in_chosen = c.depth == 2 && fdt::name_is(c.name, "chosen");
        break;
      case fdt::Token::property:
        if (!in_chosen || c.depth != 2 || !fdt::name_is(c.name, name)) break;
        if (c.length == 4) {
          *value = fdt::read_be32(c.value);
          return true;
        }
        if (c.length != 8 || fdt::read_be32(c.value) != 0) return false;
        *value = fdt::read_be32(c.value + 4);
        return true;
      case fdt::Token::end_node:
        if (c.depth < 2) in_chosen = false;
        break;
      case fdt::Token::end:
      case fdt::Token::error:
        return false;
    }
  }
}

struct MemoryMap {
  const uint8_t* start;
  uint32_t size;
  uint32_t desc_size;
};

bool runtime_descriptor(const uint8_t* d) {
  return (le32(d + kDescriptorAttributeHighOffset) & kAttributeRuntimeHigh) != 0;
}

// The physical address behind a pointer the firmware may have moved to its
// virtual address: inside a runtime region's virtual range it is
// translated, anything else is taken as physical.
uint32_t to_physical(const MemoryMap& map, uint32_t address) {
  for (uint32_t off = 0; off + map.desc_size <= map.size; off += map.desc_size) {
    const uint8_t* d = map.start + off;
    if (!runtime_descriptor(d)) continue;
    const uint32_t virt = le32(d + kDescriptorVirtualOffset);
    const uint32_t bytes = le32(d + kDescriptorPagesOffset) << 12;
    if (address - virt < bytes) return le32(d + kDescriptorPhysicalOffset) + (address - virt);
  }
  return address;
}

void put_hex_digits(uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    const uint32_t digit = (value >> shift) & 0xf;
    uart::put_char(static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10));
  }
}

// "QK uefi.table.N=" and the GUID in its registry form.
void report_guid(uint32_t index, const uint8_t* g) {
  uart::put_text("QK uefi.table.");
  put_hex_digits(index, 2);
  uart::put_char('=');
  put_hex_digits(le32(g), 8);
  uart::put_char('-');
  put_hex_digits(uint32_t{g[4]} | uint32_t{g[5]} << 8, 4);
  uart::put_char('-');
  put_hex_digits(uint32_t{g[6]} | uint32_t{g[7]} << 8, 4);
  uart::put_char('-');
  for (int i = 8; i < 16; ++i) {
    if (i == 10) uart::put_char('-');
    put_hex_digits(g[i], 2);
  }
  uart::put_char('\n');
}

void report_configuration_tables(const MemoryMap& map, uint32_t system_table) {
  const auto* st = reinterpret_cast<const uint8_t*>(system_table);
  if (le32(st) != kSystemTableSignatureLow || le32(st + 4) != kSystemTableSignatureHigh) {
    report::text("uefi.system_table", "bad-signature");
    return;
  }
  report::text("uefi.system_table", "ok");
  const uint32_t count = le32(st + kNumberOfTableEntriesOffset);
  const uint32_t tables = to_physical(map, le32(st + kConfigurationTableOffset));
  report::hex("uefi.tables", count);
  for (uint32_t i = 0; i < count && i < kMaxTablesReported; ++i) {
    const auto* entry = reinterpret_cast<const uint8_t*>(tables + i * kConfigurationEntrySize);
    report_guid(i, entry);
    // VendorTable follows the 16-byte GUID.
    table_dump::report(i, reinterpret_cast<const void*>(to_physical(map, le32(entry + 16))));
  }
}

// One line per runtime descriptor: type, physical start, virtual start and
// pages (low words; this machine's addresses are 32-bit).
void report_runtime_descriptors(const MemoryMap& map) {
  uint32_t count = 0;
  for (uint32_t off = 0; off + map.desc_size <= map.size; off += map.desc_size) {
    const uint8_t* d = map.start + off;
    if (!runtime_descriptor(d)) continue;
    const uint32_t words[] = {le32(d + kDescriptorTypeOffset), le32(d + kDescriptorPhysicalOffset),
                              le32(d + kDescriptorVirtualOffset), le32(d + kDescriptorPagesOffset)};
    uart::put_text("QK uefi.rt.");
    put_hex_digits(count, 2);
    uart::put_char('=');
    for (uint32_t i = 0; i < 4; ++i) {
      if (i) uart::put_char(' ');
      uart::put_hex32(words[i]);
    }
    uart::put_char('\n');
    ++count;
  }
  report::hex("uefi.rt_count", count);
}

}  // namespace

void report(const fdt::Blob& blob) {
  uint32_t system_table = 0;
  if (!chosen_address(blob, "quelm,uefi-system-table", &system_table)) return;
  MemoryMap map{nullptr, 0, 0};
  uint32_t start = 0;
  if (chosen_address(blob, "quelm,uefi-mmap-start", &start) &&
      chosen_address(blob, "quelm,uefi-mmap-size", &map.size) &&
      chosen_address(blob, "quelm,uefi-mmap-desc-size", &map.desc_size) &&
      map.desc_size >= kMinDescriptorSize && map.size / map.desc_size <= kMaxDescriptors) {
    map.start = reinterpret_cast<const uint8_t*>(start);
  } else {
    map.size = 0;
    map.desc_size = kMinDescriptorSize;
  }
  report_configuration_tables(map, system_table);
  if (map.start) report_runtime_descriptors(map);
}

}  // namespace uefi_report
