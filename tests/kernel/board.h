/* Where the console UART is, from the device tree, the machine number or
 * the address the kernel runs at, in that order of trust. */
#pragma once
#include <stdint.h>

#include "fdt_walk.h"

namespace board {

enum class Source { device_tree, machine_number, load_address };

struct Uart {
  uint32_t base;
  Source source;
};

// `blob` is null when no device tree was handed over.
Uart find_uart(const fdt::Blob* blob, uint32_t machine_number, uint32_t load_address);

const char* source_name(Source source);

}  // namespace board
