/* What the entry code records before any C++ runs: the registers the kernel
 * was entered with, the processor state and the checksum of its own file.
 * Assembly stores into it by the ENTRY_STATE_* offsets below; C++ checks
 * them against the struct at compile time. */
#pragma once

#define ENTRY_STATE_R0 0
#define ENTRY_STATE_R1 4
#define ENTRY_STATE_R2 8
#define ENTRY_STATE_CPSR 12
#define ENTRY_STATE_SCTLR 16
#define ENTRY_STATE_HSCTLR 20
#define ENTRY_STATE_MIDR 24
#define ENTRY_STATE_LOAD 28
#define ENTRY_STATE_SIZE 32
#define ENTRY_STATE_SUM 36
#define ENTRY_STATE_BYTES 40

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct EntryState {
  uint32_t r0, r1, r2;
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;  // 0 unless entered in HYP mode
  uint32_t midr;
  uint32_t load;    // running address of the image's first byte
  uint32_t size;    // bytes of the loaded file
  uint32_t sum;     // CRC-32 (as zlib's) of [load, load + size)
};
static_assert(sizeof(EntryState) == ENTRY_STATE_BYTES);
static_assert(offsetof(EntryState, r0) == ENTRY_STATE_R0);
static_assert(offsetof(EntryState, r1) == ENTRY_STATE_R1);
static_assert(offsetof(EntryState, r2) == ENTRY_STATE_R2);
static_assert(offsetof(EntryState, cpsr) == ENTRY_STATE_CPSR);
static_assert(offsetof(EntryState, sctlr) == ENTRY_STATE_SCTLR);
static_assert(offsetof(EntryState, hsctlr) == ENTRY_STATE_HSCTLR);
static_assert(offsetof(EntryState, midr) == ENTRY_STATE_MIDR);
static_assert(offsetof(EntryState, load) == ENTRY_STATE_LOAD);
static_assert(offsetof(EntryState, size) == ENTRY_STATE_SIZE);
static_assert(offsetof(EntryState, sum) == ENTRY_STATE_SUM);

extern "C" {
// Reports the entry state over the UART; returns the semihosting exit status.
uint32_t kernel_main(const EntryState* state);
// One semihosting call: operation and its argument; answers the host's r0.
uint32_t semihost_call(uint32_t operation, uint32_t argument);
}
#endif
