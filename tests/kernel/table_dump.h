/* The first bytes of a UEFI configuration table, for tests that check a
 * table's contents and not only its GUID:
 *   uefi.table_bytes.NN=HEX   kBytes bytes from the table's start, two
 *                             upper-case hex digits each, no separator;
 *                             empty for a null table
 * The bytes are read one by one: the MMU is off and a table need not be
 * aligned.  The length of a table is not known here, so a smaller one is
 * followed by whatever lies behind it. */
#pragma once
#include <stdint.h>

namespace table_dump {

inline constexpr uint32_t kBytes = 64;

void report(uint32_t index, const void* table);

}  // namespace table_dump
