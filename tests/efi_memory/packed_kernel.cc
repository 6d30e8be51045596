#include "tests/efi_memory/packed_kernel.h"

#include "efi/kernel_placement.h"

// Set by the fixtures, through set_packed_kernel.
uint8_t unpacked_size[4];
uint32_t kernel_bss_size_word;

namespace memory_test {

void set_packed_kernel(uint32_t unpacked, uint32_t bss) {
  for (int i = 0; i < 4; ++i) unpacked_size[i] = uint8_t(unpacked >> (8 * i));
  kernel_bss_size_word = bss;
}

}  // namespace memory_test
