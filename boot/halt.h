// The end of every fatal error of the start code, and the reports built on
// it.  All of them reach their texts relative to the program counter and
// use nothing of global_table, so they work before its fix-up and on the
// UEFI road too.
#pragma once

// Writes "\n\n", the message and "\n\n -- System halted" to the boot
// console, then loops forever with the processor state left as it was.
extern "C" [[noreturn]] void halt_with_message(const char* message);

// The start code's console output.  No boot console device is configured,
// so the text is walked to its NUL and nothing is emitted.
extern "C" void boot_console_write(const char* text);

// Zero divisor in a division routine: "Attempting division by 0!".
extern "C" [[noreturn]] void report_division_by_zero();
// Failed bounds check of a checked string routine, which passes its own
// name (not shown): "detected buffer overflow".
extern "C" [[noreturn]] void report_buffer_overflow(const char* routine);
// Failed stack-protector check.
extern "C" [[noreturn]] void report_stack_corruption();
