/* The sample kernel's report of what it was handed.  Sections, in order:
 * entry registers and processor state, the console it found, the device
 * tree (its /chosen properties and reservation count, and the UEFI tables
 * and runtime map that /chosen names) or the ATAG list. */
#include "atags.h"
#include "board.h"
#include "entry_state.h"
#include "fdt_walk.h"
#include "initrd_report.h"
#include "report.h"
#include "uart.h"
#include "uefi_report.h"

namespace {

constexpr uint32_t kModeHyp = 0x1a;

void report_entry(const EntryState& s) {
  report::hex("r0", s.r0);
  report::hex("r1", s.r1);
  report::hex("r2", s.r2);
  report::hex("cpsr", s.cpsr);
  report::hex("cpsr_mode", s.cpsr & 0x1f);
  report::hex("sctlr", s.sctlr);
  if ((s.cpsr & 0x1f) == kModeHyp) report::hex("hsctlr", s.hsctlr);
  report::hex("midr", s.midr);
  report::hex("load", s.load);
  report::hex("size", s.size);
  report::hex("sum", s.sum);
}

// Every property of the root's "chosen" child, as "chosen.NAME=VALUE".
void report_chosen(const fdt::Blob& blob) {
  fdt::Cursor c = fdt::start(blob);
  int chosen_depth = 0;
  for (;;) {
    switch (fdt::next(&c)) {
      case fdt::Token::begin_node:
        if (c.depth == 2 && fdt::name_is(c.name, "chosen")) chosen_depth = 2;
        break;
      case fdt::Token::property:
        if (chosen_depth && c.depth == chosen_depth)
          report::property("chosen", c.name, c.value, c.length);
        break;
      case fdt::Token::end_node:
        if (chosen_depth && c.depth < chosen_depth) return;
        break;
      case fdt::Token::end:
        return;
      case fdt::Token::error:
        report::text("fdt.error", "structure");
        return;
    }
  }
}

void report_device_tree(const fdt::Blob& blob) {
  report::hex("fdt.totalsize", blob.total_size);
  report::hex("fdt.reservations", fdt::count_reservations(blob));
  report_chosen(blob);
  initrd_report::report(blob);
  uefi_report::report(blob);
}

}  // namespace

extern "C" uint32_t kernel_main(const EntryState* state) {
  fdt::Blob blob;
  const bool have_tree = fdt::open(state->r2, &blob);
  const board::Uart console = board::find_uart(have_tree ? &blob : nullptr, state->r1, state->load);
  uart::set_base(console.base);

  uart::put_char('\n');
  report_entry(*state);
  report::hex("uart", console.base);
  report::text("uart_from", board::source_name(console.source));
  report::text("fdt", have_tree ? "yes" : "no");
  if (have_tree) {
    report_device_tree(blob);
  } else {
    atags::report(state->r2);
  }
  report::end();
  return 0;
}
