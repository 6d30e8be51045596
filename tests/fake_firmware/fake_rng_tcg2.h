// RNG and TCG2 protocols of the fake firmware, for the random-seed and
// event-log tests.  Each is installed on a handle of its own with install()
// while a FakeFirmware is alive.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "efi/uefi/rng.h"
#include "efi/uefi/tcg2.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

// EFI_RNG_PROTOCOL whose algorithms and bytes a test chooses.  GetRNG
// answers EFI_UNSUPPORTED for an algorithm it lacks (a null algorithm asks
// for the default; the raw algorithm is the only other one), else fills
// the buffer from bytes, repeated.  Other answers come through fail() and
// hook() on Service::Rng_GetRNG.
struct FakeRng {
  FakeRng();
  void install();

  EFI_RNG_PROTOCOL protocol;
  bool raw_supported = true;
  bool default_supported = true;
  std::vector<uint8_t> bytes;
};

// EFI_TCG2_PROTOCOL answering a chosen log per format.  GetEventLog writes
// the three outputs of the format's answer and answers its status; a
// format without an answer gets EFI_INVALID_PARAMETER and no outputs.
struct FakeTcg2 {
  struct Answer {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
  };

  FakeTcg2();
  void install();

  EFI_TCG2_PROTOCOL protocol;
  std::optional<Answer> tcg_1_2;       // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
  std::optional<Answer> crypto_agile;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
};

}  // namespace fake
