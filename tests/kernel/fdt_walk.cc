/*
 * Checks a flattened tree's header once, then steps through its structure block one token at a
 * time. open() copies the offsets and sizes into a Blob, start() puts a Cursor at the block's
 * beginning, and next() moves it on and tells what it passed. chosen_property() is a complete walk
 * of its own. Names and values are pointers into the blob, so it must stay in place while they are
 * used.
 */
#include "fdt_walk.h"

namespace fdt {
namespace {

constexpr uint32_t kTokenBeginNode = 1;
constexpr uint32_t kTokenEndNode = 2;
constexpr uint32_t kTokenProperty = 3;
constexpr uint32_t kTokenNop = 4;
constexpr uint32_t kTokenEnd = 9;
constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kMaxTotalSize = 16u << 20;

// Length of a NUL-terminated string inside [p, p + room); room when unterminated.
uint32_t bounded_length(const uint8_t* p, uint32_t room) {
  uint32_t n = 0;
  while (n < room && p[n]) ++n;
  return n;
}

constexpr uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

// Subtracting after the first test avoids the wrap that offset + size could have: offset 8 with
// size 0xfffffffc would sum to 4 and seem to fit.
bool inside(uint32_t offset, uint32_t size, uint32_t total) {
  return offset <= total && size <= total - offset;
}

}  // namespace

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool open(uint32_t address, Blob* blob) {
  if (address == 0) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(address);
  if (read_be32(base) != kMagic) return false;
  const uint32_t total = read_be32(base + 4);
  if (total < kHeaderSize || total > kMaxTotalSize) return false;
  if (read_be32(base + 20) < 16) return false;  // version
  Blob b{base, total, read_be32(base + 8), read_be32(base + 36), read_be32(base + 12),
         read_be32(base + 32), read_be32(base + 16)};
  if (!inside(b.struct_offset, b.struct_size, total)) return false;
  if (!inside(b.strings_offset, b.strings_size, total)) return false;
  if (!inside(b.reservations_offset, 0, total)) return false;
  *blob = b;
  return true;
}

uint32_t count_reservations(const Blob& blob) {
  uint32_t count = 0;
  for (uint32_t off = blob.reservations_offset; off + 16 <= blob.total_size; off += 16) {
    const uint8_t* entry = blob.base + off;
    bool zero = true;
    // An entry is a 64-bit address and a 64-bit size, and both must be zero to end the list;
    // address 0 with a size still counts.
    for (int i = 0; i < 16; ++i) zero = zero && entry[i] == 0;
    if (zero) break;
    ++count;
  }
  return count;
}

Cursor start(const Blob& blob) { return Cursor{&blob, 0, 0, nullptr, nullptr, 0}; }

Token next(Cursor* c) {
  const Blob& b = *c->blob;
  const uint8_t* block = b.base + b.struct_offset;
  for (;;) {
    // Padding can carry the offset up to three bytes past a block whose size is not a multiple of
    // 4; that ends here as an error before anything is read.
    if (c->offset + 4 > b.struct_size) return Token::error;
    const uint32_t token = read_be32(block + c->offset);
    c->offset += 4;
    switch (token) {
      case kTokenNop:
        continue;
      case kTokenEnd:
        return Token::end;
      case kTokenEndNode:
        if (c->depth == 0) return Token::error;
        --c->depth;
        return Token::end_node;
      case kTokenBeginNode: {
        const uint32_t room = b.struct_size - c->offset;
        const uint32_t n = bounded_length(block + c->offset, room);
        // No NUL before the block's end, so the name would run out of it.
        if (n == room) return Token::error;
        c->name = reinterpret_cast<const char*>(block + c->offset);
        // The NUL counts before rounding: "chosen" takes 6 + 1 bytes, padded to 8, and an empty
        // name takes 4.
        c->offset += align4(n + 1);
        ++c->depth;
        return Token::begin_node;
      }
      case kTokenProperty: {
        if (c->offset + 8 > b.struct_size) return Token::error;
        const uint32_t length = read_be32(block + c->offset);
        const uint32_t name_offset = read_be32(block + c->offset + 4);
        c->offset += 8;
        if (!inside(c->offset, length, b.struct_size)) return Token::error;
        if (name_offset >= b.strings_size) return Token::error;
        const uint8_t* name = b.base + b.strings_offset + name_offset;
        const uint32_t room = b.strings_size - name_offset;
        if (bounded_length(name, room) == room) return Token::error;
        c->name = reinterpret_cast<const char*>(name);
        c->value = block + c->offset;
        c->length = length;
        c->offset += align4(length);
        return Token::property;
      }
      default:
        return Token::error;
    }
  }
}

bool name_is(const char* name, const char* expected) {
  while (*name && *name == *expected) {
    ++name;
    ++expected;
  }
  return *name == *expected;
}

bool string_list_has(const uint8_t* value, uint32_t length, const char* wanted) {
  uint32_t i = 0;
  while (i < length) {
    const uint32_t n = bounded_length(value + i, length - i);
    const char* entry = reinterpret_cast<const char*>(value + i);
    // An unterminated last entry has i + n equal to length and is not compared, since name_is()
    // relies on a NUL.
    if (i + n < length && name_is(entry, wanted)) return true;
    i += n + 1;
  }
  return false;
}

bool chosen_property(const Blob& blob, const char* name, const uint8_t** value,
                     uint32_t* length) {
  Cursor c = start(blob);
  bool in_chosen = false;
  for (;;) {
    switch (next(&c)) {
      case Token::begin_node:
        // Depth 2 means a direct child of the root, so a deeper node of the same name is not
        // taken. Entering another node, even a child of this one, clears the flag.
        in_chosen = c.depth == 2 && name_is(c.name, "chosen");
        break;
      case Token::property:
        if (!in_chosen || c.depth != 2 || !name_is(c.name, name)) break;
        *value = c.value;
        *length = c.length;
        return true;
      case Token::end_node:
        if (c.depth < 2) in_chosen = false;
        break;
      case Token::end:
      case Token::error:
        return false;
    }
  }
}

}  // namespace fdt
