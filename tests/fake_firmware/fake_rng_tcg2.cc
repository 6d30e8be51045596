/*
 * Answers random-number and event-log requests from data that a test sets in FakeRng and FakeTcg2.
 * Both working services let firmware().enter() answer first, then read the owning object at call
 * time, so a test can change its fields between calls. Construction fills the protocol, and
 * install() publishes its address, so the object must stay in place while it is in use.
 */
#include "tests/fake_firmware/fake_rng_tcg2.h"

namespace fake {
namespace {

EFI_STATUS rng_get_info(EFI_RNG_PROTOCOL*, UINTN*, EFI_GUID*) {
  firmware().unexpected(Service::Rng_GetInfo);
  return EFI_UNSUPPORTED;
}

EFI_STATUS rng_get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length,
                       uint8_t* value) {
  if (auto status = firmware().enter(Service::Rng_GetRNG, self, algorithm, length, value)) {
    return *status;
  }
  FakeRng& rng = protocol_owner<FakeRng>(self);
  // A null algorithm depends on default_supported alone; any other is compared by content, not by
  // address.
  const bool supported =
      algorithm == nullptr
          ? rng.default_supported
          : rng.raw_supported && guid_equal(*algorithm, guid::EFI_RNG_ALGORITHM_RAW);
  if (!supported) return EFI_UNSUPPORTED;
  // An empty bytes must stop here, since the loop below takes a remainder by its size.
  if (value == nullptr || length == 0 || rng.bytes.empty()) return EFI_INVALID_PARAMETER;
  // With the default 32 bytes, a length of 40 wraps at value[32], which gets 0xa0 again.
  for (UINTN i = 0; i < length; ++i) value[i] = rng.bytes[i % rng.bytes.size()];
  return EFI_SUCCESS;
}

EFI_STATUS tcg2_get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                              EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                              BOOLEAN* truncated) {
  if (auto status = firmware().enter(Service::Tcg2_GetEventLog, self, format, location, last_entry,
                                     truncated)) {
    return *status;
  }
  FakeTcg2& tcg = protocol_owner<FakeTcg2>(self);
  const std::optional<FakeTcg2::Answer>* answer = nullptr;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) answer = &tcg.tcg_1_2;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) answer = &tcg.crypto_agile;
  // An unknown format leaves answer null, while a known one may point to an optional that the test
  // left empty.
  if (answer == nullptr || !answer->has_value()) return EFI_INVALID_PARAMETER;
  if (location == nullptr || last_entry == nullptr || truncated == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *location = (*answer)->location;
  *last_entry = (*answer)->last_entry;
  *truncated = (*answer)->truncated;
  // The outputs are already written, so an error status set by the test still comes with them.
  return (*answer)->status;
}

}  // namespace

FakeRng::FakeRng() : protocol{}, bytes(32) {
  protocol.GetInfo = &rng_get_info;
  protocol.GetRNG = &rng_get_rng;
  // Gives 0xa0 to 0xbf, all different, so a shifted or repeated byte shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xa0 + i);
}

void FakeRng::install() {
  static_assert(offsetof(FakeRng, protocol) == 0);
  firmware().install(firmware().add_handle(), guid::EFI_RNG_PROTOCOL, &protocol);
}

FakeTcg2::FakeTcg2() : protocol{} { protocol.GetEventLog = &tcg2_get_event_log; }

void FakeTcg2::install() {
  static_assert(offsetof(FakeTcg2, protocol) == 0);
  firmware().install(firmware().add_handle(), guid::EFI_TCG2_PROTOCOL, &protocol);
}

}  // namespace fake
