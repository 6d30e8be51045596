// Reads of the processor state that the EFI stub reports and records: the
// CPSR, the system control registers of PL1 (SCTLR) and HYP (HSCTLR), and
// the memory-model feature register ID_MMFR0.  On the target they are the
// accessors of boot/cp15.h; host tests supply the four functions themselves
// (tests/efi_cpu/fake_cpu.cc).
#pragma once

#include <stdint.h>

#include "boot/cp15.h"

namespace efi {

constexpr bool in_hyp_mode(uint32_t cpsr) { return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP; }

#if defined(QUELM_HOST_TEST)

uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();  // only in HYP mode: undefined below it
uint32_t read_id_mmfr0();

#else

using arm::read_cpsr;
using arm::read_hsctlr;
using arm::read_id_mmfr0;
using arm::read_sctlr;

#endif

}  // namespace efi
