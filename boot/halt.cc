#include "boot/halt.h"

extern "C" [[noreturn]] void halt_with_message(const char* message) {
  boot_console_write("\n\n");
  boot_console_write(message);
  boot_console_write("\n\n -- System halted");
  // A branch to itself; the empty statement keeps the loop a side effect.
  for (;;) asm volatile("");
}
