/*
 * Serves the stub's register reads from one shared record, zero until a test fills it. A
 * wrong-mode HSCTLR read is reported as a failure yet still returns the stored value.
 */
#include "tests/efi_cpu/fake_cpu.h"

#include <gtest/gtest.h>

#include "efi/cpu_state.h"

namespace fake_cpu {

Registers registers = {};

}  // namespace fake_cpu

namespace efi {

uint32_t read_cpsr() { return fake_cpu::registers.cpsr; }
uint32_t read_sctlr() { return fake_cpu::registers.sctlr; }
uint32_t read_hsctlr() {
  if (!in_hyp_mode(fake_cpu::registers.cpsr)) {
    ADD_FAILURE() << "HSCTLR read outside HYP mode (CPSR " << std::hex
                  << fake_cpu::registers.cpsr << ")";
  }
  return fake_cpu::registers.hsctlr;
}
uint32_t read_id_mmfr0() { return fake_cpu::registers.id_mmfr0; }

}  // namespace efi
