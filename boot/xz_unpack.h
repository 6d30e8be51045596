// One single-call decoding of an .xz stream through XZ Embedded.
#pragma once

#include <stdint.h>

// Decodes the stream at in (in_size bytes; decoding stops at the end of the
// stream, so bytes after it are ignored) into out, which must hold the
// whole result: the output is not bounded.  Fills the CRC-32 table, takes
// the decoder from the heap and gives it back before looking at the result.
// Outcomes: 0, decoded and checked; -1 after error(message) returned, the
// message naming the failure (out of memory, not XZ, unsupported settings,
// corrupt data, or a decoder bug).
extern "C" [[nodiscard]] int xz_unpack(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                       void (*error)(const char* message));

namespace boot {

// The message that reports decoder result ret (an xz_ret); none for
// XZ_STREAM_END, which is success.
[[nodiscard]] const char* xz_ret_message(int ret);

}  // namespace boot
