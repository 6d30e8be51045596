/* CP15 system registers and processor status bits, named once for every
 * routine of the image.  In assembly: `mrc_sys(MIDR_CP15, r9)` /
 * `mcr_sys(SCTLR_CP15, r0)`; in C++ on the target: `arm::read_sctlr()`.
 * Each register is its (opc1, CRn, CRm, opc2) tuple of coprocessor 15. */
#pragma once

/* Processor status register (CPSR/SPSR). */
#define PSR_MODE_MASK 0x1f
#define PSR_MODE_USR 0x10
#define PSR_MODE_FIQ 0x11
#define PSR_MODE_IRQ 0x12
#define PSR_MODE_SVC 0x13
#define PSR_MODE_ABT 0x17
#define PSR_MODE_HYP 0x1a
#define PSR_MODE_UND 0x1b
#define PSR_MODE_SYS 0x1f
#define PSR_F_BIT 0x40
#define PSR_I_BIT 0x80
#define PSR_A_BIT 0x100
#define PSR_T_BIT 0x20

/* Identification. */
#define MIDR_CP15 0, c0, c0, 0
/* System control (PL1). */
#define SCTLR_CP15 0, c1, c0, 0
#define SCTLR_M_BIT (1 << 0)
#define SCTLR_C_BIT (1 << 2)
/* Hypervisor system control and vector base (virtualization extensions). */
#define HSCTLR_CP15 4, c1, c0, 0
#define HSCTLR_M_BIT (1 << 0)
#define HSCTLR_C_BIT (1 << 2)
#define HSCTLR_TE_BIT (1 << 30)
#define HVBAR_CP15 4, c12, c0, 0

/* Hypervisor-mode stub: virtualization-extension registers it resets, the
 * identification registers it copies, and the GIC system-register interface. */
#define MPIDR_CP15 0, c0, c0, 5
#define ID_PFR1_CP15 0, c0, c1, 1
#define ID_PFR1_GIC_MASK 0xf0000000	/* GIC system-register interface */
#define SCTLR_CP15BEN_BIT (1 << 5) /* pre-ARMv7: D, reads as one */
#define SCTLR_ITD_BIT (1 << 7)
#define SCTLR_SED_BIT (1 << 8)
#define SCTLR_WXN_BIT (1 << 19)
#define SCTLR_UWXN_BIT (1 << 20)
#define VPIDR_CP15 4, c0, c0, 0
#define VMPIDR_CP15 4, c0, c0, 5
#define HCR_CP15 4, c1, c1, 0
#define HDCR_CP15 4, c1, c1, 1
#define HDCR_HPMN_MASK 0x1f
#define HCPTR_CP15 4, c1, c1, 2
#define HSTR_CP15 4, c1, c1, 3
#define ICC_HSRE_CP15 4, c12, c9, 5
#define ICC_SRE_SRE_BIT (1 << 0)
#define ICC_SRE_ENABLE_BIT (1 << 3)
#define ICH_HCR_CP15 4, c12, c11, 0
/* PL1 vector base (the stub test harness reports faults through it). */
#define VBAR_CP15 0, c12, c0, 0

/* Cache, MMU and protection-unit control (cache_*.S, mmu.S). */
#define CTR_CP15 0, c0, c0, 1
#define CTR_DMINLINE_SHIFT 16 /* ARMv7: log2 words of the smallest D line */
#define CTR_DMINLINE_MASK 0xf
#define CTR_V4_DSIZE_SHIFT 18 /* pre-ARMv7: data-cache size field */
#define CTR_V4_DSIZE_MASK 0x7
#define CTR_V4_DM_BIT (1 << 14) /* size multiplier 3 instead of 2 */
#define CTR_V4_DLEN_SHIFT 12 /* data-cache line length field */
#define CTR_V4_DLEN_MASK 0x3
#define ID_MMFR0_CP15 0, c0, c1, 4
#define ID_MMFR0_VMSA_MASK 0xf
#define ID_MMFR1_CP15 0, c0, c1, 5
#define ID_MMFR1_L1_UNIFIED_SW_MASK (0xf << 16) /* whole-cache clean op */
#define SCTLR_A_BIT (1 << 1)
#define SCTLR_W_BIT (1 << 3)
#define SCTLR_P_BIT (1 << 4) /* pre-ARMv7: reads as one */
#define SCTLR_I_BIT (1 << 12)
#define SCTLR_RR_BIT (1 << 14)
#define SCTLR_U_BIT (1 << 22)
#define SCTLR_TRE_BIT (1 << 28)
#define TTBR0_CP15 0, c2, c0, 0
#define TTBCR_CP15 0, c2, c0, 2
#define TTBCR_EAE_BIT (1 << 31)
#define TTBCR_PD0_BIT (1 << 4)
#define TTBCR_N_MASK 0x7
#define DACR_CP15 0, c3, c0, 0
/* Protection unit: cacheable, write-buffer and access bits per region,
 * and region 7 of the data and instruction sides. */
#define PU_DCACHEABLE_CP15 0, c2, c0, 0
#define PU_ICACHEABLE_CP15 0, c2, c0, 1
#define PU_WRITE_BUFFER_CP15 0, c3, c0, 0
#define PU_DATA_ACCESS_CP15 0, c5, c0, 0
#define PU_INSN_ACCESS_CP15 0, c5, c0, 1
#define PU_DREGION7_CP15 0, c6, c7, 0
#define PU_IREGION7_CP15 0, c6, c7, 1
/* Cache maintenance; on pre-ARMv7 processors c7, c10, 4 drains the write
 * buffer, on ARMv6/ARMv7 it is the data synchronisation barrier. */
#define CACHE_INVALIDATE_ALL_CP15 0, c7, c0, 0 /* single unified cache */
#define ICIALLU_CP15 0, c7, c5, 0
#define CP15ISB_CP15 0, c7, c5, 4
#define BPIALL_CP15 0, c7, c5, 6
#define DC_INVALIDATE_ALL_CP15 0, c7, c6, 0
#define IDC_INVALIDATE_ALL_CP15 0, c7, c7, 0
#define CP15DSB_CP15 0, c7, c10, 4
#define DC_CLEAN_INV_ALL_CP15 0, c7, c14, 0
#define DCCIMVAC_CP15 0, c7, c14, 1
#define DC_CLEAN_INV_INDEX_CP15 0, c7, c14, 2
#define DC_TEST_CLEAN_INV_CP15 0, c7, c14, 3 /* read into the flags */
#define UC_CLEAN_INV_ALL_CP15 0, c7, c15, 0
#define TLBIALL_CP15 0, c8, c7, 0

#ifdef __ASSEMBLER__
	/* mrc_sys REG_TUPLE_NAME, rt / mcr_sys REG_TUPLE_NAME, rt */
	.macro mrc_sys_t opc1, crn, crm, opc2, rt
	mrc	p15, \opc1, \rt, \crn, \crm, \opc2
	.endm
	.macro mcr_sys_t opc1, crn, crm, opc2, rt
	mcr	p15, \opc1, \rt, \crn, \crm, \opc2
	.endm
#define mrc_sys(reg, rt) mrc_sys_t reg, rt
#define mcr_sys(reg, rt) mcr_sys_t reg, rt

#elif defined(__cplusplus) && defined(__arm__)

#include <stdint.h>

/* The operands of mrc/mcr, "p15, opc1, %0, CRn, CRm, opc2", from a
 * register's tuple name. */
#define CP15_OPERANDS(...) CP15_OPERANDS_TUPLE(__VA_ARGS__)
#define CP15_OPERANDS_TUPLE(opc1, crn, crm, opc2) \
  "p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2
/* CP15_READER(name, REG_CP15): `uint32_t name()` answers the register. */
#define CP15_READER(name, reg)                                  \
  inline uint32_t name() {                                      \
    uint32_t value;                                             \
    asm volatile("mrc " CP15_OPERANDS(reg) : "=r"(value));      \
    return value;                                               \
  }

namespace arm {

inline uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

CP15_READER(read_sctlr, SCTLR_CP15)
CP15_READER(read_hsctlr, HSCTLR_CP15)  // only in HYP mode: undefined below it
CP15_READER(read_id_mmfr0, ID_MMFR0_CP15)

}  // namespace arm

#endif
