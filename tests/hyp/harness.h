/* Test harness for the hypervisor-mode stub: the records that its assembly
 * side fills and the routines that C++ calls. */
#pragma once
#include <stddef.h>
#include <stdint.h>

// Registers around one call made by probe_call: r0 = the argument and
// r1-r12 = probe_pattern(n) going in; what came back, and the stack
// pointer and program status registers on both sides.
struct RegisterProbe {
  uint32_t r[13];
  uint32_t sp_before, sp_after;
  uint32_t spsr_before, spsr_after;
  uint32_t cpsr_before, cpsr_after;
};
static_assert(sizeof(RegisterProbe) == 76);
static_assert(offsetof(RegisterProbe, sp_before) == 52);
static_assert(offsetof(RegisterProbe, spsr_before) == 60);
static_assert(offsetof(RegisterProbe, cpsr_before) == 68);

constexpr uint32_t probe_pattern(uint32_t n) { return 0x5a5a0000 | (n * 0x0101); }

// The hypervisor configuration the stub resets, and the identification
// registers it copies.  icc_hsre and ich_hcr are read and preset only when
// ID_PFR1 announces the GIC system-register interface.
struct HypRegisters {
  uint32_t hvbar, hcr, hcptr, hstr, hsctlr, hdcr, sctlr, vpidr, vmpidr;
  uint32_t midr, mpidr, id_pfr1, icc_hsre, ich_hcr, cpsr;
};
static_assert(sizeof(HypRegisters) == 60);
static_assert(offsetof(HypRegisters, midr) == 36);
static_assert(offsetof(HypRegisters, icc_hsre) == 48);

// What the target of HYP_CALL_JUMP saw: r2-r12 as it was entered with, its
// CPSR and HVBAR.  The caller passes the return address in r12.
struct JumpProbe {
  uint32_t r2_r12[11];
  uint32_t cpsr, hvbar;
  uint32_t return_address;
};
static_assert(sizeof(JumpProbe) == 56);
static_assert(offsetof(JumpProbe, cpsr) == 44);
static_assert(offsetof(JumpProbe, return_address) == 52);

extern "C" {
void harness_main(uint32_t entry_cpsr);
[[noreturn]] void report_fault(uint32_t vector, uint32_t return_address);

// Semihosting: the operation in r0, the argument block in r1.
uint32_t semihost_call(uint32_t op, const void* arg);
// SYS_GET_CMDLINE into buffer (size bytes, NUL included); 0 on success.
uint32_t semihost_get_cmdline(char* buffer, uint32_t size);
void probe_call(void (*fn)(), uint32_t arg, RegisterProbe* out);
// HYP mode: read or preset the registers above (the identification ones
// are read only).
void read_hyp_registers(HypRegisters* out);
void write_hyp_presets(const HypRegisters* in);
// HYP mode to supervisor mode, on the same stack, interrupts masked.
void drop_to_svc();
// Supervisor mode: HVC #0 with r0 = call number, r1 = argument; r0 back.
uint32_t hvc_call(uint32_t number, uint32_t argument);
void set_spsr(uint32_t value);
uint32_t current_cpsr();
// Supervisor mode, stub installed: HYP_CALL_JUMP to a probe that records
// what it was entered with and comes back.
void probe_jump(JumpProbe* out);
// Supervisor mode, stub installed: the HYP registers, read in HYP mode
// through HYP_CALL_JUMP.
void read_hyp_registers_from_svc(HypRegisters* out);
// HYP mode: HVC #0 / an undefined instruction; neither comes back while the
// stub's vectors are installed.
void hvc_in_hyp();
void undefined_in_hyp();

// Running addresses of the vector tables.
uint32_t stub_table_address();
uint32_t probe_vectors_address();
uint32_t harness_load_address();

// The stub itself; hyp_stub_setup keeps to no calling standard and is
// called only through probe_call.
void hyp_stub_setup();
void hyp_request_vector_base();
}
