// The fatal reports that lib's run-time hooks (lib/runtime_hooks.cc) end
// in.  lib only declares them; the image defines them with the start code's
// halt (boot/fatal_reports.cc), so that each stops the machine on either
// road.
#pragma once

// Zero divisor in a division routine.
extern "C" [[noreturn]] void report_division_by_zero();
// Failed bounds check of a checked string routine, which passes its own
// name.
extern "C" [[noreturn]] void report_buffer_overflow(const char* routine);
// Failed stack-protector check.
extern "C" [[noreturn]] void report_stack_corruption();
