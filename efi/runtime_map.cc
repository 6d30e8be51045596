#include "efi/runtime_map.h"

namespace efi {

constinit uint8_t runtime_map_flat = 0;

}  // namespace efi
