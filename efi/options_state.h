// Option variables: written while the command line is parsed, read by the
// console, the boot flow, the exit from boot services and graphics setup.
// They hold their initial values until the options are parsed.
#pragma once

#include <stdint.h>

namespace efi {

inline constexpr uint32_t VIDEO_NONE = 0;         // keep the firmware's mode
inline constexpr uint32_t VIDEO_MODE_NUMBER = 1;  // mode_or_width is a mode number
inline constexpr uint32_t VIDEO_RESOLUTION = 2;   // mode_or_width x height, format, depth
inline constexpr uint32_t VIDEO_AUTO = 3;
inline constexpr uint32_t VIDEO_LIST = 4;

// The graphics request of "video=efifb:...".  Only the fields that belong
// to kind carry meaning.
struct VideoRequest {
  uint32_t kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t format;  // -1 any, 0 rgb, 1 bgr
  uint8_t depth;   // bits per pixel, 0 any
};

// The one list of the option variables: OPTION(type, name, initial value).
// options_state.cc defines them from it and the tests reset them from it.
//   message_threshold  a levelled message is shown when its level is below
//                      this: 7 by default, 4 after "quiet", 10 after
//                      "efi=debug"
//   opt_noinitrd, opt_novamap, opt_disable_early_pci_dma  0 or 1
//   video_request      the graphics request, none by default
#define OPTION_VARIABLES(OPTION)                        \
  OPTION(int32_t, message_threshold, 7)                 \
  OPTION(uint8_t, opt_noinitrd, 0)                      \
  OPTION(uint8_t, opt_novamap, 0)                       \
  OPTION(uint8_t, opt_disable_early_pci_dma, 0)         \
  OPTION(VideoRequest, video_request, (VideoRequest{VIDEO_NONE, 0, 0, 0, 0}))

#define OPTION_DECLARATION(type, name, initial) extern type name;
OPTION_VARIABLES(OPTION_DECLARATION)
#undef OPTION_DECLARATION

}  // namespace efi
