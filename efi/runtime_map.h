// Where the runtime services' regions go once boot services are left.
#pragma once

#include <stdint.h>

namespace efi {

// First virtual address of the runtime layout; every layout starts again
// from it, so the same regions always get the same addresses.
inline constexpr uint64_t runtime_map_base = 0x20000000;

// Non-zero: every runtime region keeps a virtual address equal to its
// physical one (the firmware's properties table asks for that).
extern uint8_t runtime_map_flat;

}  // namespace efi
