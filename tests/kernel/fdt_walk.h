/* A small read-only walker over a flattened device tree: big-endian words
 * read byte by byte (the blob may sit anywhere, and with the MMU off an
 * unaligned word load faults).  The blob's header is checked once, in
 * open(); the walk then stays inside the bounds it found. */
#pragma once
#include <stdint.h>

namespace fdt {

inline constexpr uint32_t kMagic = 0xd00dfeed;

uint32_t read_be32(const uint8_t* p);

struct Blob {
  const uint8_t* base;
  uint32_t total_size;
  uint32_t struct_offset, struct_size;
  uint32_t strings_offset, strings_size;
  uint32_t reservations_offset;
};

// Outcomes: true and `blob` filled when `address` holds a tree with the
// magic, version 16 or later and blocks inside its total size; else false.
[[nodiscard]] bool open(uint32_t address, Blob* blob);

// Entries of the memory-reservation block before its terminating pair
// (at most the block's room up to the structure block).
uint32_t count_reservations(const Blob& blob);

enum class Token { begin_node, end_node, property, end, error };

// Walk state.  After next(): begin_node sets `name` (the unit name) and
// raises `depth` (the root is depth 1); property sets `name`, `value` and
// `length` and leaves `depth` at the owning node's; end_node lowers `depth`.
struct Cursor {
  const Blob* blob;
  uint32_t offset;  // within the structure block
  int depth;
  const char* name;
  const uint8_t* value;
  uint32_t length;
};

Cursor start(const Blob& blob);
Token next(Cursor* cursor);

bool name_is(const char* name, const char* expected);
// True when a string list (NUL-separated) holds `wanted` as one entry.
bool string_list_has(const uint8_t* value, uint32_t length, const char* wanted);

// Outcomes: true with `value` and `length` set when the root's "chosen"
// child has the property `name`; else false.
[[nodiscard]] bool chosen_property(const Blob& blob, const char* name, const uint8_t** value,
                                   uint32_t* length);

}  // namespace fdt
