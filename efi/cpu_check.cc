#include "efi/cpu_check.h"

#include "efi/console.h"
#include "efi/cpu_state.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/memory.h"

namespace efi {
namespace {

// The VMSA field of ID_MMFR0: 5 is VMSAv7 with the long-descriptor
// translation tables (LPAE), 6 and 7 keep them; no other value is known to.
constexpr uint32_t vmsa_lpae_first = 5;
constexpr uint32_t vmsa_lpae_last = 7;

constexpr bool has_lpae(uint32_t id_mmfr0) {
  const uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
  return vmsa >= vmsa_lpae_first && vmsa <= vmsa_lpae_last;
}
static_assert(!has_lpae(4) && has_lpae(5) && has_lpae(7) && !has_lpae(8));
static_assert(has_lpae(0x10101105) && !has_lpae(0xfffffff0));

static_assert(SCTLR_M_BIT == HSCTLR_M_BIT);

// The control register of the mode the CPSR names; HSCTLR exists only to
// HYP mode.
uint32_t read_control_register(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

}  // namespace

constinit CpuEntryState* cpu_entry_state = nullptr;

EFI_STATUS check_cpu_and_record_state() {
  const uint32_t cpsr = read_cpsr();
  const uint32_t control = read_control_register(cpsr);
  stub_print(LEVEL_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
             (control & SCTLR_M_BIT) != 0 ? "en" : "dis");

  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  void* pool;
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, sizeof(CpuEntryState), &pool);
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_entry_state = static_cast<CpuEntryState*>(pool);
  cpu_entry_state->entry_cpsr = cpsr;
  cpu_entry_state->entry_sctlr = control;

  status = boot->InstallConfigurationTable(&guid::CPU_STATE_TABLE_GUID, cpu_entry_state);
  if (status != EFI_SUCCESS) {
    stub_print(LEVEL_ERROR "ERROR: install_configuration_table() failed\n");
    (void)boot->FreePool(cpu_entry_state);
    return status;
  }

  if (has_lpae(read_id_mmfr0())) return EFI_SUCCESS;

  stub_print(LEVEL_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
  (void)boot->InstallConfigurationTable(&guid::CPU_STATE_TABLE_GUID, nullptr);
  (void)boot->FreePool(cpu_entry_state);
  return EFI_UNSUPPORTED;
}

void record_cpu_state_after_exit() {
  const uint32_t cpsr = read_cpsr();
  cpu_entry_state->exit_cpsr = cpsr;
  cpu_entry_state->exit_sctlr = read_control_register(cpsr);
}

}  // namespace efi
