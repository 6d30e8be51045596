// String routines.  They run on short texts (device-tree names, options),
// so they go byte by byte.
#include "lib/include/string.h"

QUELM_LIB_BEGIN

size_t strlen(const char* s) {
  const char* p = s;
  while (*p != '\0') ++p;
  return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max) {
  // The limit is tested before the byte is read, so s[max] is never touched and a max of 0 reads
  // nothing.
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

int strcmp(const char* a, const char* b) {
  // The largest size_t serves as no limit: the comparison ends at a difference or at the
  // terminator.
  return strncmp(a, b, static_cast<size_t>(-1));
}

int strncmp(const char* a, const char* b, size_t n) {
  for (; n != 0; --n, ++a, ++b) {
    // Bytes compare as unsigned, so 0x80 sorts after 0x7f whether or not plain char is signed.
    const auto x = static_cast<unsigned char>(*a);
    const auto y = static_cast<unsigned char>(*b);
    if (x != y) return x - y;
    // Both strings end here, so nothing beyond the terminators is read.
    if (x == '\0') break;
  }
  return 0;
}

char* strchr(const char* s, int c) {
  const auto wanted = static_cast<char>(c);
  for (;; ++s) {
    // The match is tested before the end, so a search for '\0' finds the terminator itself.
    if (*s == wanted) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

char* strrchr(const char* s, int c) {
  const auto wanted = static_cast<char>(c);
  const char* found = nullptr;
  for (;; ++s) {
    if (*s == wanted) found = s;
    if (*s == '\0') return const_cast<char*>(found);
  }
}

char* strstr(const char* haystack, const char* needle) {
  const size_t length = strlen(needle);
  // An empty needle matches at once, even in an empty haystack, where the loop below would answer
  // null.
  if (length == 0) return const_cast<char*>(haystack);
  for (; *haystack != '\0'; ++haystack) {
    if (strncmp(haystack, needle, length) == 0) return const_cast<char*>(haystack);
  }
  return nullptr;
}

QUELM_LIB_END
