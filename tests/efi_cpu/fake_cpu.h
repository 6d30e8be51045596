// The processor as the EFI stub's host tests see it: the registers that
// efi/cpu_state.h reads, set by the test.  Reading HSCTLR outside HYP mode
// fails the test, as the instruction is undefined there.
#pragma once

#include <stdint.h>

namespace fake_cpu {

struct Registers {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};

extern Registers registers;

}  // namespace fake_cpu
