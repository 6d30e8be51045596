/* Calls that supervisor mode makes into the hypervisor-mode stub with
 * HVC #0: r0 = call number, r1 = argument; the answer comes back in r0.
 * Plain constants, for assembly and C++ alike. */
#pragma once

#define HYP_CALL_SET_VECTOR_BASE 0	/* HVBAR = r1; answers 0 */
#define HYP_CALL_JUMP 1			/* continue at r1 in HYP mode */
#define HYP_STUB_BAD_CALL 0x0badca11	/* answer to any other call number */
