// The end of every fatal error of the start code, and the reports built on
// it.  All of them reach their texts relative to the program counter and
// use nothing of global_table, so they work before its fix-up and on the
// UEFI road too.
#pragma once

// The reports lib's run-time hooks call, defined in boot/fatal_reports.cc:
// report_division_by_zero ("Attempting division by 0!"),
// report_buffer_overflow ("detected buffer overflow"; the routine's name is
// not shown) and report_stack_corruption.
#include "lib/fatal_reports.h"

// Writes "\n\n", the message and "\n\n -- System halted" to the boot
// console, then loops forever with the processor state left as it was.
extern "C" [[noreturn]] void halt_with_message(const char* message);

// The start code's console output.  No boot console device is configured,
// so the text is walked to its NUL and nothing is emitted.
extern "C" void boot_console_write(const char* text);

// Entered in HYP mode at a load address that is not a multiple of 32 (the
// HYP vector tables could not be installed): "HYP mode needs the image
// loaded at a multiple of 32 bytes".  Called by the boot-loader entry on
// the start code's stack.
extern "C" [[noreturn]] void report_misaligned_hyp_load();
