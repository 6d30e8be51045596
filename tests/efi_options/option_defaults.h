// Puts the option variables back to the values the image starts with: the
// one reset for every fixture that parses options or sets them by hand.
#pragma once

#include "efi/options_state.h"

namespace efi_options_test {

inline void reset_options() {
  using namespace efi;
#define OPTION_RESET(type, name, initial) name = initial;
  OPTION_VARIABLES(OPTION_RESET)
#undef OPTION_RESET
}

}  // namespace efi_options_test
