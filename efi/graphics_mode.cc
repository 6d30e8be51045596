/*
 * Picks a graphics output instance, applies the user's video request to it and has the resulting
 * mode described for the kernel. setup_graphics_output drives this: it collects handles,
 * choose_instance settles on one whose current mode is usable, and apply_video_request may switch
 * its mode. The selection helpers answer a mode number and fall back to the current one, so a
 * request that cannot be met costs only a message. The description comes last because it must show
 * the mode finally in force.
 */
#include "efi/graphics_mode.h"

#include "efi/console.h"
#include "efi/handle_buffer.h"
#include "efi/options_state.h"
#include "efi/system_table.h"
#include "efi/uefi/graphics_output.h"
#include "efi/uefi/guids.h"

namespace efi {
namespace {

// What the choice needs of one mode, copied out of its information block
// so that the block can be freed at once.
struct ModeFacts {
  uint32_t width;
  uint32_t height;
  uint32_t format;
  // 32 for RGB and BGR; for bit masks the span of all four masks together.
  uint32_t pixel_depth;
  bool usable;

  uint32_t area() const { return width * height; }
};

// Copies plain values only, so the result stays valid after the block is freed.
ModeFacts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  return ModeFacts{info.HorizontalResolution, info.VerticalResolution, info.PixelFormat,
                   pixel_depth_of_format(info.PixelFormat, info.PixelInformation),
                   is_usable_pixel_format(info.PixelFormat)};
}

// QueryMode(number).  Outcomes: EFI_SUCCESS with *facts filled and the
// block freed; QueryMode's failure; EFI_DEVICE_ERROR for an answer without
// a whole block.
[[nodiscard]] EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number,
                                    ModeFacts* facts) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  // On success QueryMode hands over a pool block that the caller must free, hence the single exit
  // below once info is known to be non-null.
  const EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
  if (status != EFI_SUCCESS) return status;
  if (info == nullptr) return EFI_DEVICE_ERROR;
  // A block shorter than the structure is freed without being read and counts as a device error.
  const bool whole = size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  if (whole) *facts = facts_of(*info);
  (void)system_table->BootServices->FreePool(info);
  return whole ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Reads the mode data the protocol itself holds, so nothing is queried or freed here.
bool current_mode_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode_information(gop->Mode);
  return info != nullptr && is_usable_pixel_format(info->PixelFormat);
}

// The first instance with a usable current mode on the console-out handle,
// else the first with a usable current mode, else null.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_instance(const EFI_HANDLE* handles, UINTN count,
                                              const EFI_GUID* protocol) {
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first_usable = nullptr;
  // Say handle A is usable without a console, B has a console but no usable mode, and C has both:
  // C is chosen, and without C it would be A.
  for (UINTN i = 0; i < count; ++i) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    if (bs->HandleProtocol(handles[i], protocol, reinterpret_cast<void**>(&gop)) != EFI_SUCCESS) {
      continue;
    }
    if (gop == nullptr || !current_mode_usable(gop)) continue;
    void* console = nullptr;
    // Only the status counts: it tells whether the handle carries the console-out device. The
    // interface pointer is not used.
    if (bs->HandleProtocol(handles[i], &guid::EFI_CONSOLE_OUT_DEVICE_GUID, &console) ==
        EFI_SUCCESS) {
      return gop;
    }
    if (first_usable == nullptr) first_usable = gop;
  }
  return first_usable;
}

// Every refusal answers current, which the caller takes as "no switch". The current mode needs no
// query, since choose_instance has already found it usable.
uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t requested) {
  if (requested == current) return current;
  // Valid mode numbers run from 0 to MaxMode - 1.
  if (requested >= gop->Mode->MaxMode) {
    stub_print(LEVEL_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  ModeFacts facts{};
  if (query_mode(gop, requested, &facts) != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!facts.usable) {
    stub_print(LEVEL_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return requested;
}

// Width and height must be equal; a negative format or a depth of 0 accepts anything. A request
// for 1024x768 with format -1 and depth 32 thus takes RGB and BGR modes alike, as both report 32.
// The sign test comes before the cast, so a negative format is never compared as a huge number.
bool matches(const ModeFacts& facts, const VideoRequest& request) {
  return facts.width == request.mode_or_width && facts.height == request.height &&
         (request.format < 0 || uint32_t(request.format) == facts.format) &&
         (request.depth == 0 || request.depth == facts.pixel_depth);
}

uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current,
                            const ModeFacts& current_facts) {
  // Testing the current mode first avoids a needless switch when several modes match; otherwise
  // the lowest matching number wins.
  if (matches(current_facts, video_request)) return current;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    if (i == current) continue;
    ModeFacts facts{};
    // A mode that cannot be queried or described is passed over, and the search goes on.
    if (query_mode(gop, i, &facts) != EFI_SUCCESS || !facts.usable) continue;
    if (matches(facts, video_request)) return i;
  }
  stub_print(LEVEL_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area, then the highest pixel depth; a tie keeps the earlier
// candidate, the current mode first.
uint32_t best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current,
                   const ModeFacts& current_facts) {
  uint32_t best = current;
  uint32_t best_area = current_facts.area();
  uint32_t best_depth = current_facts.pixel_depth;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    if (i == current) continue;
    ModeFacts facts{};
    if (query_mode(gop, i, &facts) != EFI_SUCCESS || !facts.usable) continue;
    const uint32_t area = facts.area();
    // The comparisons are strict, so equals never displace the earlier candidate. With 1024x768
    // current and modes 1 and 2 both 1280x1024 at depth 32, mode 1 wins on area and mode 2 changes
    // nothing.
    if (area > best_area || (area == best_area && facts.pixel_depth > best_depth)) {
      best = i;
      best_area = area;
      best_depth = facts.pixel_depth;
    }
  }
  return best;
}

// Bit-mask modes get an empty name because list_modes prints their depth in its place.
const char* format_name(uint32_t format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    case PixelBitMask:
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      return "xxx";
  }
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  const uint32_t max_mode = gop->Mode->MaxMode;
  stub_print("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write("  * = current mode\n  - = unusable mode\n");
  for (uint32_t i = 0; i < max_mode; ++i) {
    ModeFacts facts{};
    // A mode that cannot be queried gets no line, though the range printed above still counts it.
    if (query_mode(gop, i, &facts) != EFI_SUCCESS) continue;
    // %.0hhu prints nothing for 0: only bit-mask modes show a depth.
    const uint32_t shown_depth = facts.format == PixelBitMask ? facts.pixel_depth : 0;
    // A current RGB mode 3 prints as "Mode   3 * : Resolution 1024x768-rgb"; a 16-bit mask mode
    // ends in "1024x768-16".
    stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
               facts.usable ? ' ' : '-', facts.width, facts.height, format_name(facts.format),
               shown_depth);
  }
  console_write("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key{};
  const EFI_STATUS status = wait_for_key_with_timeout(GRAPHICS_LIST_WAIT_MICROSECONDS, &key);
  // A key press and an expired wait both mean carry on. Any other status may come back at once, so
  // the stall below keeps the list on screen for the same 10 seconds.
  if (status == EFI_SUCCESS || status == EFI_TIMEOUT) return;
  stub_print(LEVEL_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
  (void)system_table->BootServices->Stall(GRAPHICS_LIST_WAIT_MICROSECONDS);
}

// Applies video_request to the chosen instance, switching modes when the
// choice differs from the mode in force.  Its failures are only reported.
void apply_video_request(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  // No request, or a kind beyond the known range, leaves the mode untouched.
  const uint32_t kind = video_request.kind;
  if (kind == VIDEO_NONE || kind > VIDEO_LIST) return;

  // The chosen instance's current mode is known to be readable and usable.
  const uint32_t current = gop->Mode->Mode;
  // Copied by value before any mode switch. Info needs no null check because choose_instance only
  // answers instances that passed current_mode_usable.
  const ModeFacts current_facts = facts_of(*gop->Mode->Info);
  uint32_t selected = current;
  switch (kind) {
    case VIDEO_MODE_NUMBER:
      // mode_or_width holds a mode number for this kind and a width for VIDEO_RESOLUTION.
      selected = mode_by_number(gop, current, video_request.mode_or_width);
      break;
    case VIDEO_RESOLUTION:
      selected = mode_by_resolution(gop, current, current_facts);
      break;
    case VIDEO_AUTO:
      selected = best_mode(gop, current, current_facts);
      break;
    default:
      // Listing does not touch selected, so the check below returns without a switch.
      list_modes(gop, current);
      break;
  }

  // SetMode clears the screen even for the mode already in force, so it is called only for a real
  // change.
  if (selected == gop->Mode->Mode) return;
  if (gop->SetMode(gop, selected) != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: Failed to set requested mode\n");
  }
}

}  // namespace

EFI_STATUS setup_graphics_output(FramebufferInfo* info, const EFI_GUID* protocol,
                                 UINTN handle_buffer_size) {
  EFI_BOOT_SERVICES* bs = system_table->BootServices;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      bs->AllocatePool(EfiLoaderData, handle_buffer_size, reinterpret_cast<void**>(&handles));
  if (status != EFI_SUCCESS) return status;

  // LocateHandle overwrites size with the bytes it used, so the allocated size stays apart in
  // handle_buffer_size as the bound for handle_count. Should more handles have appeared since the
  // caller's size query, the call fails and its status is passed on.
  UINTN size = handle_buffer_size;
  status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    (void)bs->FreePool(handles);
    return status;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop =
      choose_instance(handles, handle_count(size, handle_buffer_size), protocol);
  // Handles exist, but none has a current mode that could be described. The buffer is released on
  // this path too.
  if (gop == nullptr) {
    (void)bs->FreePool(handles);
    return EFI_NOT_FOUND;
  }

  apply_video_request(gop);
  // gop->Mode is read after the request, so a switched mode is described with its own resolution
  // and base. The handle buffer can go afterwards: gop points to the firmware's interface, not
  // into the buffer.
  status = describe_graphics_mode(gop->Mode, info);
  (void)bs->FreePool(handles);
  return status;
}

}  // namespace efi
