#include "board.h"

namespace board {
namespace {

// Machine type numbers QEMU passes in r1 on boots without a device tree.
constexpr uint32_t kMachineVersatilePb = 387;
constexpr uint32_t kMachineRealviewEb = 827;
constexpr uint32_t kMachineVexpress = 2272;

constexpr uint32_t kUartVirt = 0x09000000;
constexpr uint32_t kUartVexpressA9 = 0x10009000;
constexpr uint32_t kUartVersatile = 0x101f1000;
constexpr uint32_t kUartRealview = 0x10009000;

constexpr int kMaxDepth = 16;
constexpr uint32_t kDefaultAddressCells = 2;

// The first enabled node compatible with "arm,pl011": the last cell of the
// first address of its "reg", read with the parent's "#address-cells".
// Addresses are not translated through "ranges"; QEMU's trees place the
// UART directly under the root.
bool uart_from_tree(const fdt::Blob& blob, uint32_t* base) {
  uint32_t child_address_cells[kMaxDepth + 1];
  for (auto& cells : child_address_cells) cells = kDefaultAddressCells;
  bool compatible = false, disabled = false, have_reg = false;
  uint32_t reg = 0;

  fdt::Cursor c = fdt::start(blob);
  for (;;) {
    switch (fdt::next(&c)) {
      case fdt::Token::begin_node:
        compatible = disabled = have_reg = false;
        if (c.depth <= kMaxDepth) child_address_cells[c.depth] = kDefaultAddressCells;
        break;
      case fdt::Token::property: {
        if (c.depth < 1 || c.depth > kMaxDepth) break;
        if (fdt::name_is(c.name, "#address-cells") && c.length >= 4) {
          child_address_cells[c.depth] = fdt::read_be32(c.value);
        } else if (fdt::name_is(c.name, "compatible")) {
          compatible = fdt::string_list_has(c.value, c.length, "arm,pl011");
        } else if (fdt::name_is(c.name, "status")) {
          disabled = fdt::string_list_has(c.value, c.length, "disabled");
        } else if (fdt::name_is(c.name, "reg")) {
          const uint32_t cells = child_address_cells[c.depth - 1];
          have_reg = cells >= 1 && c.length >= 4 * cells;
          if (have_reg) reg = fdt::read_be32(c.value + 4 * (cells - 1));
        }
        break;
      }
      case fdt::Token::end_node:
        if (compatible && have_reg && !disabled) {
          *base = reg;
          return true;
        }
        compatible = false;
        break;
      case fdt::Token::end:
      case fdt::Token::error:
        return false;
    }
  }
}

bool uart_from_machine(uint32_t machine_number, uint32_t* base) {
  switch (machine_number) {
    case kMachineVersatilePb:
      *base = kUartVersatile;
      return true;
    case kMachineRealviewEb:
      *base = kUartRealview;
      return true;
    case kMachineVexpress:
      *base = kUartVexpressA9;
      return true;
    default:
      return false;
  }
}

// The RAM region the kernel runs in names the machine: virt has RAM from
// 1 GiB, vexpress-a9 from 1.5 GiB, the versatile boards from 0.
uint32_t uart_from_load_address(uint32_t load_address) {
  switch (load_address >> 28) {
    case 0x4:
    case 0x5:
      return kUartVirt;
    case 0x6:
    case 0x7:
      return kUartVexpressA9;
    default:
      return kUartVersatile;
  }
}

}  // namespace

Uart find_uart(const fdt::Blob* blob, uint32_t machine_number, uint32_t load_address) {
  uint32_t base = 0;
  if (blob && uart_from_tree(*blob, &base)) return Uart{base, Source::device_tree};
  if (uart_from_machine(machine_number, &base)) return Uart{base, Source::machine_number};
  return Uart{uart_from_load_address(load_address), Source::load_address};
}

const char* source_name(Source source) {
  switch (source) {
    case Source::device_tree:
      return "fdt";
    case Source::machine_number:
      return "machine";
    case Source::load_address:
      return "load";
  }
  return "unknown";
}

}  // namespace board
