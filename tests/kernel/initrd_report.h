/* The initrd that /chosen describes, for tests that compare it with the
 * bytes a loader served:
 *   initrd.sum=HEX   CRC-32 (as zlib's) of [quelm,initrd-start,
 *                    quelm,initrd-end), when both 8-byte properties are
 *                    present, below 4 GiB and the range is not reversed
 * Nothing is reported without both properties. */
#pragma once
#include "fdt_walk.h"

namespace initrd_report {

void report(const fdt::Blob& blob);

}  // namespace initrd_report
