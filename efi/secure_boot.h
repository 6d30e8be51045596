// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

#include <stdint.h>

namespace efi {

enum SecureBootMode : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,   // the state could not be determined
  SECURE_BOOT_DISABLED = 2,  // off or absent, setup mode, or a volatile MokSBStateRT of 1
  SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT" and folds what it
// finds, failed reads included, into one answer; needs boot services.
// Outcomes: SECURE_BOOT_DISABLED when "SecureBoot" is absent or 0, in
// setup mode, or with a readable volatile "MokSBStateRT" of 1;
// SECURE_BOOT_UNKNOWN (with an error message) when "SecureBoot" cannot be
// read otherwise; else SECURE_BOOT_ENABLED (with an information message).
[[nodiscard]] SecureBootMode query_secure_boot_mode();

}  // namespace efi
