// Fuzz target for stub_vsnprintf: formats built from the input, each
// conversion given an argument of the type it consumes, into buffers of
// every size.  Checks: nothing is written past the buffer (the sanitizer
// watches an exact-size heap buffer), the text is terminated whenever the
// size is not 0, the answer equals the unbounded length, and the stored
// bytes are the unbounded text, cut at most inside one UTF-8 character
// whose first byte became the NUL.  The 8-bit text it formats is ASCII, so
// that the cut can be recognised.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi/format.h"

namespace {

using efi::stub_snprintf;

enum class Kind { word, wide_word, pointer };

struct Arg {
  Kind kind;
  int32_t word;
  int64_t wide_word;
  const void* pointer;
};

struct Plan {
  std::string format;
  std::vector<Arg> args;
};

constexpr size_t max_args = 6;
constexpr unsigned char marker = 0xaa;

// Passes the plan's arguments with their exact types: a recursion that
// adds one argument per level, so every type sequence has its own call.
template <size_t Depth, typename... A>
int32_t invoke(const Plan& plan, char* buffer, uint32_t size, A... args) {
  if constexpr (Depth == max_args) {
    return stub_snprintf(buffer, size, plan.format.c_str(), args...);
  } else {
    if (Depth == plan.args.size()) return stub_snprintf(buffer, size, plan.format.c_str(), args...);
    const Arg& a = plan.args[Depth];
    switch (a.kind) {
      case Kind::word:
        return invoke<Depth + 1>(plan, buffer, size, args..., a.word);
      case Kind::wide_word:
        return invoke<Depth + 1>(plan, buffer, size, args..., a.wide_word);
      case Kind::pointer:
        break;
    }
    return invoke<Depth + 1>(plan, buffer, size, args..., a.pointer);
  }
}

uint32_t utf8_length(unsigned char lead) {
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

void check(const Plan& plan, uint32_t size) {
  const int32_t length = invoke<0>(plan, nullptr, 0);
  if (length < 0) std::abort();
  std::vector<char> whole(size_t(length) + 1);
  if (invoke<0>(plan, whole.data(), uint32_t(whole.size())) != length) std::abort();
  if (whole[size_t(length)] != 0) std::abort();

  char* buffer = static_cast<char*>(std::malloc(size));
  std::memset(buffer, marker, size);
  if (invoke<0>(plan, buffer, size) != length) std::abort();
  if (size > 0) {
    const uint32_t end = uint32_t(length) < size ? uint32_t(length) : size - 1;
    if (buffer[end] != 0) std::abort();
    // The 8-bit input is ASCII, so every byte from 0x80 up belongs to a
    // UTF-8 character of a UTF-16 argument: the stored text must hold
    // only whole characters.
    uint32_t i = 0;
    while (i < end && buffer[i] == whole[i]) {
      const uint32_t n = utf8_length(static_cast<unsigned char>(whole[i]));
      if (i + n > end || std::memcmp(buffer + i, whole.data() + i, n) != 0) std::abort();
      i += n;
    }
    if (i < end) {
      // One character cut at the end: NUL at its first byte, nothing after.
      const auto lead = static_cast<unsigned char>(whole[i]);
      if (buffer[i] != 0 || utf8_length(lead) == 1 || i + utf8_length(lead) < size) std::abort();
      for (uint32_t j = i + 1; j < end; ++j) {
        if (static_cast<unsigned char>(buffer[j]) != marker) std::abort();
      }
    }
  }
  std::free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  // Strings the conversions may point at: 8-bit text and UTF-16 text of
  // any units (lone surrogates included), all terminated.
  std::vector<std::string> texts(3);
  std::vector<std::u16string> wide_texts(3);
  for (auto& t : texts) {
    for (char c : in.ConsumeRandomLengthString(40)) {
      if (c == 0) break;
      t += char(c & 0x7f);
    }
  }
  for (auto& t : wide_texts) {
    const size_t units = in.ConsumeIntegralInRange<size_t>(0, 20);
    for (size_t u = 0; u < units; ++u) {
      const char16_t unit = in.ConsumeIntegral<char16_t>();
      if (unit != 0) t += unit;
    }
  }

  Plan plan;
  auto small_number = [&] { return in.ConsumeIntegralInRange<int32_t>(-300, 300); };
  while (in.remaining_bytes() > 0 && plan.format.size() < 200) {
    if (in.ConsumeBool()) {
      const char c = char(in.ConsumeIntegral<char>() & 0x7f);
      if (c == '%')
        plan.format += "%%";
      else if (c != 0)
        plan.format += c;
      continue;
    }
    if (plan.args.size() + 3 > max_args) break;
    std::string spec = "%";
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const char flag_chars[] = "-0+ #";
    for (int f = 0; f < 5; ++f) {
      if (flags & (1u << f)) spec += flag_chars[f];
    }
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 1:
        spec += std::to_string(in.ConsumeIntegralInRange<int>(0, 300));
        break;
      case 2:
        spec += '*';
        plan.args.push_back({Kind::word, small_number(), 0, nullptr});
        break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 1:
        spec += '.';
        break;
      case 2:
        spec += '.' + std::to_string(in.ConsumeIntegralInRange<int>(0, 300));
        break;
      case 3:
        spec += ".*";
        plan.args.push_back({Kind::word, small_number(), 0, nullptr});
        break;
    }
    const char* const qualifiers[] = {"", "h", "hh", "l", "ll"};
    const char* qualifier = qualifiers[in.ConsumeIntegralInRange<int>(0, 4)];
    spec += qualifier;
    const bool ll = std::strcmp(qualifier, "ll") == 0;
    const bool l = std::strcmp(qualifier, "l") == 0;
    // Conversions, and characters that end the output.
    const char conversions[] = "csdiuoxXp%znf";
    const char conversion =
        conversions[in.ConsumeIntegralInRange<size_t>(0, sizeof conversions - 2)];
    spec += conversion;
    plan.format += spec;
    switch (conversion) {
      case 'c':
        // %c: an ASCII byte; %lc: any UTF-16 unit in the low 16 bits.
        plan.args.push_back(
            {Kind::word, in.ConsumeIntegral<int32_t>() & (l ? -1 : 0x7f), 0, nullptr});
        break;
      case 's': {
        const size_t pick = in.ConsumeIntegralInRange<size_t>(0, 3);
        const void* text = pick == 3 ? nullptr
                           : l       ? static_cast<const void*>(wide_texts[pick].c_str())
                                     : static_cast<const void*>(texts[pick].c_str());
        plan.args.push_back({Kind::pointer, 0, 0, text});
        break;
      }
      case 'p':
        plan.args.push_back(
            {Kind::pointer, 0, 0, reinterpret_cast<const void*>(in.ConsumeIntegral<uintptr_t>())});
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (ll) {
          plan.args.push_back({Kind::wide_word, 0, in.ConsumeIntegral<int64_t>(), nullptr});
        } else {
          plan.args.push_back({Kind::word, in.ConsumeIntegral<int32_t>(), 0, nullptr});
        }
        break;
      default:
        break;  // ends the output; whatever follows is never read
    }
  }

  for (uint32_t buffer_size : {0u, 1u, 2u, 3u, 4u, 7u, 64u}) check(plan, buffer_size);
  const int32_t length = invoke<0>(plan, nullptr, 0);
  for (uint32_t cut = 0; cut < 6; ++cut) {
    if (uint32_t(length) + 2 > cut) check(plan, uint32_t(length) + 2 - cut);
  }
  return 0;
}
