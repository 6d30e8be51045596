#include "boot/halt.h"

extern "C" void boot_console_write(const char* text) {
  // The image has no boot console device: a device added later would
  // receive each byte here.
  while (*text != '\0') ++text;
}
