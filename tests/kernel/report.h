/* The kernel's report: one "QK key=value" line per fact, in a fixed order,
 * ending with "QK end".  Numbers are "0x" and eight hex digits.
 *
 *   r0 r1 r2 cpsr cpsr_mode sctlr [hsctlr, in HYP mode only] midr
 *   load size sum          first byte, file size, CRC-32 of the file
 *   uart uart_from         console base; found by fdt, machine or load
 *   fdt=yes|no             r2 holds a device tree; then:
 *     fdt.totalsize fdt.reservations chosen.NAME=VALUE (each /chosen property)
 *   atags=yes|no           otherwise, r2 holds an ATAG list; then:
 *     atag.mem.size atag.mem.start atag.cmdline
 *
 * Each section of the report is one function that kernel_main calls; a new
 * fact is a new line from one of these helpers. */
#pragma once
#include <stdint.h>

namespace report {

void hex(const char* key, uint32_t value);
void text(const char* key, const char* value);
// A quoted value of at most `size` bytes, cut at its first NUL.
void quoted(const char* key, const uint8_t* value, uint32_t size);
// A line "QK PREFIX.NAME=" followed by the value as its shape suggests:
// a quoted string list, <cells> in hex, or [bytes] in hex.
void property(const char* prefix, const char* name, const uint8_t* value, uint32_t length);
void end();

}  // namespace report
