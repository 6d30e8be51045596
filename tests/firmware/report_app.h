// The entry of a test application that reports its checks on the console
// and ends the boot: every message level shown, the checks run, a "done"
// line that tells the test the app finished, then a power-off so that
// QEMU exits.
#pragma once

#include "efi/console.h"
#include "efi/options_state.h"
#include "efi/system_table.h"
#include "efi/uefi/runtime_services.h"

namespace efi {

// Prints "<name> done" once checks() returns.  Does not return while the
// firmware's ResetSystem works; answers EFI_SUCCESS if it does.
inline EFI_STATUS run_report_app(EFI_SYSTEM_TABLE* table, void (*checks)(), const char* name) {
  system_table = table;
  message_threshold = 10;
  checks();
  stub_print("%s done\n", name);
  table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace efi
