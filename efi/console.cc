#include "efi/console.h"

#include <stdarg.h>

#include "efi/format.h"
#include "efi/options_state.h"
#include "efi/system_table.h"

namespace efi {
namespace {

constexpr uint32_t message_size = 256;
constexpr uint32_t chunk_size = 130;
// A chunk is written once it holds more than this many units; a line feed
// or a surrogate pair adds two at once, so 127 units and the terminator fit.
constexpr uint32_t chunk_flush = 125;

// Decodes one shortest-form UTF-8 sequence of two to four bytes at text.
// Answers its length, or 0 when the bytes do not form one (then the first
// byte stands for itself).
uint32_t decode_utf8(const uint8_t* text, uint32_t* code_point) {
  const uint32_t lead = text[0];
  uint32_t length;
  uint32_t value;
  uint32_t shortest;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1f;
    shortest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0f;
    shortest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07;
    shortest = 0x10000;
  } else {
    return 0;
  }
  // Stops at the first byte that is no continuation, the NUL included.
  for (uint32_t i = 1; i < length; ++i) {
    if ((text[i] & 0xc0) != 0x80) return 0;
    value = value << 6 | (text[i] & 0x3f);
  }
  if (value < shortest || value >= 0x110000 || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code_point = value;
  return length;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = system_table->ConOut;
  if (out == nullptr) return EFI_UNSUPPORTED;
  return out->OutputString(out, text);
}

void console_write(const char* text) {
  CHAR16 chunk[chunk_size];
  uint32_t count = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint32_t code_point;
    uint32_t length;
    if (*p == '\n') {
      chunk[count++] = u'\r';
      chunk[count++] = u'\n';
      ++p;
    } else if ((length = decode_utf8(p, &code_point)) != 0) {
      if (code_point < 0x10000) {
        chunk[count++] = CHAR16(code_point);
      } else {
        chunk[count++] = CHAR16(0xd800 + ((code_point - 0x10000) >> 10));
        chunk[count++] = CHAR16(0xdc00 + (code_point & 0x3ff));
      }
      p += length;
    } else {
      chunk[count++] = CHAR16(*p++);
    }
    if (count > chunk_flush || *p == 0) {
      chunk[count] = 0;
      (void)console_write_utf16(chunk);
      count = 0;
    }
  }
}

int32_t stub_print(const char* format, ...) {
  const int32_t threshold = message_threshold;
  const char* text = format;
  if (format[0] == '\x01' && format[1] >= '0' && format[1] <= '7') {
    if (format[1] - '0' >= threshold) return 0;
    console_write("EFI stub: ");
    text = format + 2;
  } else if (format[0] == '\x01' && format[1] == 'c') {
    if (threshold < 0) return 0;
    text = format + 2;
  } else if (threshold < 0) {
    return 0;
  }

  char message[message_size];
  va_list args;
  va_start(args, format);
  const int32_t length = stub_vsnprintf(message, message_size, text, args);
  va_end(args);
  console_write(message);
  if (length < 0 || uint32_t(length) >= message_size) {
    console_write("[Message truncated]\n");
    return -1;
  }
  return length;
}

EFI_STATUS wait_for_key_with_timeout(uint32_t timeout, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = system_table->ConIn;
  if (in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* boot = system_table->BootServices;

  EFI_EVENT timer;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;

  // Trigger time in units of 100 ns.
  status = boot->SetTimer(timer, TimerRelative, uint64_t(timeout) * 10);
  if (status == EFI_SUCCESS) {
    EFI_EVENT events[2] = {in->WaitForKey, timer};
    UINTN index;
    status = boot->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS) status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
  }
  (void)boot->CloseEvent(timer);
  return status;
}

}  // namespace efi
