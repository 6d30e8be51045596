// The random seed table for the kernel: 32 fresh bytes from the firmware's
// EFI_RNG_PROTOCOL followed by the seed an earlier boot stage installed
// under the same GUID, if any.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/uefi/status.h"

namespace efi {

// Installed under RANDOM_SEED_TABLE_GUID, in pool memory of type
// EfiACPIReclaimMemory of exactly 4 + seed_size bytes.
struct RandomSeedRecord {
  uint32_t seed_size;    // little-endian
  uint8_t seed_bytes[];  // seed_size bytes
};
static_assert(sizeof(RandomSeedRecord) == 4);
static_assert(offsetof(RandomSeedRecord, seed_size) == 0);
static_assert(offsetof(RandomSeedRecord, seed_bytes) == 4);

inline constexpr uint32_t RANDOM_SEED_FRESH_BYTES = 32;
// An earlier seed is carried over only up to this size (inclusive).
inline constexpr uint32_t RANDOM_SEED_MAX_CARRIED = 512;

// Installs a new seed record.  Outcomes: EFI_SUCCESS; else the status of
// the step that failed (LocateProtocol, AllocatePool, GetRNG after the
// fallback to the default algorithm, InstallConfigurationTable).  On every
// failure the earlier record, if any, stays installed unchanged, and a new
// record is zeroed before it is freed.
[[nodiscard]] EFI_STATUS install_random_seed_table();

}  // namespace efi
