/* The ATAG list older boot loaders (and QEMU, on boots without a device
 * tree) hand over in r2: reported as "atag.*" lines when it is one. */
#pragma once
#include <stdint.h>

namespace atags {

// Reports "atags=yes" with the memory and command-line tags when `address`
// holds an ATAG list opening with ATAG_CORE, else "atags=no".
void report(uint32_t address);

}  // namespace atags
