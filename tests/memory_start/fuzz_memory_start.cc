// Fuzz target: the memory-start check over arbitrary blobs.  The blob is
// copied into a buffer of exactly its claimed size (the input's size when it
// claims more), so AddressSanitizer reports any read past that size;
// libFuzzer's -timeout reports a walk that does not end.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "boot/memory_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The check reads the magic and the claimed size before anything else.
  if (size < 8) {
    return 0;
  }
  uint32_t claimed = uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 |
                     uint32_t{data[6]} << 8 | data[7];
  if (claimed > size || claimed < 8) {
    claimed = size;
  }
  auto* blob = static_cast<uint8_t*>(malloc(claimed));  // 8-byte aligned
  memcpy(blob, data, claimed);
  blob[4] = claimed >> 24;
  blob[5] = claimed >> 16;
  blob[6] = claimed >> 8;
  blob[7] = claimed;
  constexpr uint32_t kGuesses[] = {0x0, 0x40000000, 0x80000000, 0xf8000000};
  for (uint32_t guess : kGuesses) {
    const uint32_t start = choose_memory_start(guess, blob);
    // Either the guess or a start the tree settled on a 2 MiB boundary.
    if (start != guess && start % KERNEL_BASE_ALIGNMENT != 0) {
      abort();
    }
  }
  free(blob);
  return 0;
}
