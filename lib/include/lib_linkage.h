/* Linkage of the routines of lib/.  In the image they carry the C names
 * (C linkage), for the image's own code, the dependencies and the code the
 * compiler generates.  The host unit tests build the same sources into
 * namespace quelm_lib, beside the host's C library. */
#ifndef QUELM_LIB_LINKAGE_H
#define QUELM_LIB_LINKAGE_H

#if defined(__cplusplus) && defined(QUELM_HOST_TEST)
#define QUELM_LIB_BEGIN namespace quelm_lib {
#define QUELM_LIB_END }
#elif defined(__cplusplus)
#define QUELM_LIB_BEGIN extern "C" {
#define QUELM_LIB_END }
#else
#define QUELM_LIB_BEGIN
#define QUELM_LIB_END
#endif

#endif
