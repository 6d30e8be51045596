// Puts the option variables back to the values the image starts with.
#pragma once

#include "efi/options_state.h"

namespace efi_options_test {

inline void reset_options() {
  efi::message_threshold = 7;
  efi::opt_noinitrd = 0;
  efi::opt_novamap = 0;
  efi::opt_disable_early_pci_dma = 0;
  efi::video_request = {efi::VIDEO_NONE, 0, 0, 0, 0};
}

}  // namespace efi_options_test
