// The processor check at the start of the UEFI entry, and the record of
// the processor state left to the kernel as a configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/uefi/status.h"

namespace efi {

// Under CPU_STATE_TABLE_GUID, in EfiLoaderData pool; never freed once the
// check has passed.  The exit fields hold whatever the pool held until
// record_cpu_state_after_exit writes them.
struct CpuEntryState {
  uint32_t entry_cpsr;   // CPSR when the stub was entered
  uint32_t entry_sctlr;  // HSCTLR then when in HYP mode, else SCTLR
  uint32_t exit_cpsr;    // CPSR after boot services were left
  uint32_t exit_sctlr;   // HSCTLR then when in HYP mode, else SCTLR
};
static_assert(sizeof(CpuEntryState) == 16);
static_assert(offsetof(CpuEntryState, entry_cpsr) == 0);
static_assert(offsetof(CpuEntryState, entry_sctlr) == 4);
static_assert(offsetof(CpuEntryState, exit_cpsr) == 8);
static_assert(offsetof(CpuEntryState, exit_sctlr) == 12);

// The installed record; null until check_cpu_and_record_state allocates it.
extern CpuEntryState* cpu_entry_state;

// Reports the entry mode and MMU state, records them in a CpuEntryState
// installed as a configuration table, and refuses a processor without the
// Large Physical Address Extension.  Outcomes: EFI_SUCCESS, the record
// installed; AllocatePool's status, nothing installed; the status of a
// failed InstallConfigurationTable, the record freed; EFI_UNSUPPORTED
// without LPAE, the table removed and the record freed.
[[nodiscard]] EFI_STATUS check_cpu_and_record_state();

// Completes the record with the state after ExitBootServices.  Needs a
// successful check earlier in the boot; calls no service, prints nothing.
void record_cpu_state_after_exit();

}  // namespace efi
