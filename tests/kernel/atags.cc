/*
 * Steps through a list of variable-length tags, each opening with its size in words and its tag
 * number, and prints memory and command-line tags through the report helpers as it meets them.
 */
#include "atags.h"

#include "report.h"

namespace atags {
namespace {

constexpr uint32_t kTagNone = 0;
constexpr uint32_t kTagCore = 0x54410001;
constexpr uint32_t kTagMem = 0x54410002;
constexpr uint32_t kTagCmdline = 0x54410009;
constexpr uint32_t kMaxTags = 64;
constexpr uint32_t kMaxTagWords = 1024;

// The list is word-aligned by definition; byte reads keep us safe anyway.
uint32_t read_le32(uint32_t address) {
  const auto* p = reinterpret_cast<const uint8_t*>(address);
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void report(uint32_t address) {
  if (address == 0 || (address & 3) || read_le32(address + 4) != kTagCore) {
    report::text("atags", "no");
    return;
  }
  report::text("atags", "yes");
  for (uint32_t i = 0; i < kMaxTags; ++i) {
    const uint32_t words = read_le32(address);
    const uint32_t tag = read_le32(address + 4);
    // The size counts the two header words, so anything below 2 is malformed, and a size of 0
    // would leave the walk on the same tag. The upper limit keeps one step to 4096 bytes.
    if (tag == kTagNone || words < 2 || words > kMaxTagWords) return;
    if (tag == kTagMem && words >= 4) {
      report::hex("atag.mem.size", read_le32(address + 8));
      report::hex("atag.mem.start", read_le32(address + 12));
    } else if (tag == kTagCmdline) {
      report::quoted("atag.cmdline", reinterpret_cast<const uint8_t*>(address + 8), (words - 2) * 4);
    }
    address += words * 4;
  }
}

}  // namespace atags
