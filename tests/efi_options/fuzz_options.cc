// Fuzz target: arbitrary load-option bytes through build_command_line and
// parse_stub_options, and the same bytes as an 8-bit command line through
// parse_stub_options.  The options and every pool block are heap blocks of
// exactly their size, so AddressSanitizer reports any access past them.
// A tiny system table stands in for the firmware: pool from the heap and a
// console that drops its text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "efi/command_line.h"
#include "efi/options.h"
#include "efi/options_state.h"
#include "efi/system_table.h"
#include "tests/efi_options/option_defaults.h"

namespace {

using namespace efi;

int live_pools = 0;

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  *buffer = malloc(size != 0 ? size : 1);
  ++live_pools;
  return EFI_SUCCESS;
}

EFI_STATUS free_pool(void* buffer) {
  free(buffer);
  --live_pools;
  return EFI_SUCCESS;
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) { return EFI_SUCCESS; }

EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console;
EFI_SYSTEM_TABLE table;

using efi_options_test::reset_options;

// Parses text (which must stay unchanged) and checks the variables hold
// values the options can give.
void parse_and_check(const char* text) {
  const size_t length = strlen(text);
  char* before = static_cast<char*>(malloc(length + 1));
  memcpy(before, text, length + 1);
  reset_options();
  if (parse_stub_options(text) != EFI_SUCCESS) abort();
  if (memcmp(before, text, length + 1) != 0) abort();
  if (message_threshold != 7 && message_threshold != 4 && message_threshold != 10) abort();
  if (opt_noinitrd > 1 || opt_novamap > 1 || opt_disable_early_pci_dma > 1) abort();
  if (video_request.kind > VIDEO_LIST) abort();
  free(before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  console.OutputString = output_string;
  table.BootServices = &boot_services;
  table.ConOut = &console;
  system_table = &table;

  void* options = size != 0 ? malloc(size) : nullptr;
  if (size != 0) memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  image.LoadOptions = static_cast<const CHAR16*>(options);
  image.LoadOptionsSize = uint32_t(size);

  uint32_t line_size = 0;
  char* line = build_command_line(&image, &line_size);
  if (line == nullptr || live_pools != 1) abort();
  if (line_size < 1 || line_size > 1024) abort();
  // Whole, or 3 bytes short when a lone high surrogate ended the count.
  const size_t length = strnlen(line, line_size);
  if (length != line_size - 1 && length + 4 != line_size) abort();
  for (size_t i = length; i < line_size; ++i) {
    if (line[i] != 0) abort();
  }
  parse_and_check(line);
  if (free_pool(line) != EFI_SUCCESS || live_pools != 0) abort();

  // The same bytes as 8-bit text, up to its first NUL.
  char* text = static_cast<char*>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = 0;
  parse_and_check(text);
  free(text);
  free(options);
  if (live_pools != 0) abort();
  return 0;
}
