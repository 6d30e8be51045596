/* The UEFI section of the report, when /chosen names a UEFI system table:
 *   uefi.system_table=ok|bad-signature
 *   uefi.tables           number of configuration tables; then
 *   uefi.table.NN=GUID    each table's GUID, in table order
 *   uefi.rt.NN=TYPE PHYS VIRT PAGES   each runtime descriptor of the memory
 *                         map that /chosen points at
 *   uefi.rt_count         number of runtime descriptors
 * The MMU is off: pointers the firmware moved to virtual addresses are
 * translated back through the runtime descriptors. */
#pragma once
#include "fdt_walk.h"

namespace uefi_report {

void report(const fdt::Blob& blob);

}  // namespace uefi_report
