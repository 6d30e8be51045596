#include "efi/random_seed.h"

#include <string.h>

#include "efi/config_tables.h"
#include "efi/console.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/rng.h"

namespace efi {
namespace {

// Seed bytes must not outlive their use: volatile stores, which the
// compiler may not drop as dead writes before a free.
void wipe(uint8_t* bytes, uint32_t size) {
  volatile uint8_t* p = bytes;
  for (uint32_t i = 0; i < size; ++i) p[i] = 0;
}

// The earlier record's seed_size, read byte-wise: the earlier stage's
// record need not be aligned.
uint32_t read_seed_size(const uint8_t* record) {
  return uint32_t(record[0]) | uint32_t(record[1]) << 8 | uint32_t(record[2]) << 16 |
         uint32_t(record[3]) << 24;
}

void warn_retaining(const void* previous) {
  if (previous != nullptr)
    stub_print(LEVEL_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// A failure after the allocation: the new record is wiped and freed, the
// earlier one stays as it is.
EFI_STATUS discard(RandomSeedRecord* seed, uint32_t total, const void* previous,
                   EFI_STATUS status) {
  wipe(reinterpret_cast<uint8_t*>(seed), 4 + total);
  (void)system_table->BootServices->FreePool(seed);
  stub_print(LEVEL_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
  warn_retaining(previous);
  return status;
}

}  // namespace

EFI_STATUS install_random_seed_table() {
  EFI_BOOT_SERVICES* bs = system_table->BootServices;

  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status =
      bs->LocateProtocol(&guid::EFI_RNG_PROTOCOL, nullptr, reinterpret_cast<void**>(&rng));
  if (status != EFI_SUCCESS) return status;

  auto* previous = static_cast<uint8_t*>(find_configuration_table(guid::RANDOM_SEED_TABLE_GUID));
  uint32_t carried = 0;
  if (previous != nullptr) {
    const uint32_t size = read_seed_size(previous);
    if (size <= RANDOM_SEED_MAX_CARRIED) carried = size;
  }
  const uint32_t total = RANDOM_SEED_FRESH_BYTES + carried;

  RandomSeedRecord* seed = nullptr;
  status = bs->AllocatePool(EfiACPIReclaimMemory, 4 + total, reinterpret_cast<void**>(&seed));
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(previous);
    return status;
  }

  status =
      rng->GetRNG(rng, &guid::EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_FRESH_BYTES, seed->seed_bytes);
  if (status == EFI_UNSUPPORTED) {
    status = rng->GetRNG(rng, nullptr, RANDOM_SEED_FRESH_BYTES, seed->seed_bytes);
  }
  if (status != EFI_SUCCESS) return discard(seed, total, previous, status);

  seed->seed_size = total;
  if (carried != 0) memcpy(seed->seed_bytes + RANDOM_SEED_FRESH_BYTES, previous + 4, carried);

  status = bs->InstallConfigurationTable(&guid::RANDOM_SEED_TABLE_GUID, seed);
  if (status != EFI_SUCCESS) return discard(seed, total, previous, status);

  // The earlier seed now lives on in the new record only.  One that was
  // not merged is left alone.
  if (carried != 0) {
    wipe(previous + 4, carried);
    (void)bs->FreePool(previous);
  }
  return EFI_SUCCESS;
}

}  // namespace efi
