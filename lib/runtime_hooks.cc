// Hooks that compiler-generated code and the compiler's run-time routines
// call on a fatal condition.  Each ends in the start code's halt, on either
// road.
#include "lib/fatal_reports.h"
#include "lib/include/string.h"

QUELM_LIB_BEGIN

// Zero divisor in the division routines.
int __aeabi_idiv0(int) { report_division_by_zero(); }
long long __aeabi_ldiv0(long long) { report_division_by_zero(); }

// Failed stack-protector check.
void __stack_chk_fail() { report_stack_corruption(); }

// strnlen with a bounds check, for code built with fortified string
// routines: object_size is the size of the object s points into.
size_t __strnlen_chk(const char* s, size_t max, size_t object_size) {
  if (object_size < max) report_buffer_overflow("strnlen");
  return strnlen(s, max);
}

QUELM_LIB_END
