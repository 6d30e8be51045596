/*
 * Defines the option variables, constant-initialized so no start-up code must run first.
 */
#include "efi/options_state.h"

namespace efi {

// Shows levels 0 to 6.
constinit int32_t message_threshold = 7;
constinit uint8_t opt_noinitrd = 0;
constinit uint8_t opt_novamap = 0;
constinit uint8_t opt_disable_early_pci_dma = 0;
constinit VideoRequest video_request = {VIDEO_NONE, 0, 0, 0, 0};

}  // namespace efi
