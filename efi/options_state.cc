#include "efi/options_state.h"

namespace efi {

#define OPTION_DEFINITION(type, name, initial) constinit type name = initial;
OPTION_VARIABLES(OPTION_DEFINITION)
#undef OPTION_DEFINITION

}  // namespace efi
