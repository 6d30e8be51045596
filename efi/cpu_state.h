// Reads of the processor state that the EFI stub reports and records: the
// CPSR, the system control registers of PL1 (SCTLR) and HYP (HSCTLR), and
// the memory-model feature register ID_MMFR0.  On the target they are
// inline assembly on the registers named in boot/cp15.h; host tests supply
// the four functions themselves (tests/efi_cpu/fake_cpu.cc).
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

// "mrc p15, opc1, %0, CRn, CRm, opc2" from a register's tuple name.
#define EFI_CP15_READ(reg) EFI_CP15_READ_TUPLE(reg)
#define EFI_CP15_READ_TUPLE(opc1, crn, crm, opc2) \
  "mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2

inline uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

inline uint32_t read_sctlr() {
  uint32_t value;
  asm volatile(EFI_CP15_READ(SCTLR_CP15) : "=r"(value));
  return value;
}

// Only in HYP mode: undefined below it.
inline uint32_t read_hsctlr() {
  uint32_t value;
  asm volatile(EFI_CP15_READ(HSCTLR_CP15) : "=r"(value));
  return value;
}

inline uint32_t read_id_mmfr0() {
  uint32_t value;
  asm volatile(EFI_CP15_READ(ID_MMFR0_CP15) : "=r"(value));
  return value;
}

#undef EFI_CP15_READ
#undef EFI_CP15_READ_TUPLE

#endif

}  // namespace efi
