/* The image's memory and string routines (lib/), with the C semantics. */
#ifndef QUELM_LIB_STRING_H
#define QUELM_LIB_STRING_H

#include <stddef.h>

#include "lib_linkage.h"

/* Declarations and definitions must sit in the same bracket, or the host tests would look for them
   outside quelm_lib. */
QUELM_LIB_BEGIN

void* memset(void* dst, int c, size_t n);
/* The ranges must not overlap; memmove picks the copy direction that overlapping ranges need. */
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);

size_t strlen(const char* s);
/* Reads at most max bytes, so s may lack a terminator. */
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);

QUELM_LIB_END

#endif
