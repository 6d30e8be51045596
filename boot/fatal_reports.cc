#include "boot/halt.h"

extern "C" [[noreturn]] void report_division_by_zero() {
  halt_with_message("Attempting division by 0!");
}

extern "C" [[noreturn]] void report_buffer_overflow(const char*) {
  halt_with_message("detected buffer overflow");
}

extern "C" [[noreturn]] void report_stack_corruption() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

extern "C" [[noreturn]] void report_misaligned_hyp_load() {
  halt_with_message("HYP mode needs the image loaded at a multiple of 32 bytes");
}
