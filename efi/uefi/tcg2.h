// EFI_TCG2_PROTOCOL: the TPM 2 measurement log.  Only GetEventLog is
// called; the other members are opaque here.
#pragma once

#include "efi/uefi/base_types.h"

namespace efi {

using EFI_TCG2_EVENT_LOG_FORMAT = uint32_t;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct EFI_TCG2_PROTOCOL {
  void* GetCapability;
  EFI_STATUS (*GetEventLog)
  (EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT event_log_format,
   EFI_PHYSICAL_ADDRESS* event_log_location, EFI_PHYSICAL_ADDRESS* event_log_last_entry,
   BOOLEAN* event_log_truncated);
  void* HashLogExtendEvent;
  void* SubmitCommand;
  void* GetActivePcrBanks;
  void* SetActivePcrBanks;
  void* GetResultOfSetActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);

}  // namespace efi
