// check_cpu_and_record_state and record_cpu_state_after_exit against the
// fake firmware and a fake processor: entry modes, MMU states, the VMSA
// field, the failures of pool and table installation, and the exit record.
#include "efi/cpu_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/options_state.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "tests/efi_cpu/fake_cpu.h"
#include "tests/efi_options/option_defaults.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

using namespace efi;
using fake::Service;

// Modes with masks and flags set around them.
constexpr uint32_t hyp = 0x800001da;
// The low five bits of the CPSR hold the mode: 0x1a is HYP, 0x13 SVC, 0x1f system and 0x1b
// undefined. The bits above them are set differently in each value, so code that compared the
// whole word would not pass.
constexpr uint32_t svc = 0x600001d3;
constexpr uint32_t sys = 0x2000001f;
constexpr uint32_t und = 0x000001db;  // one bit away from HYP
// Control values, all different; bit 0 is the MMU enable.
constexpr uint32_t sctlr_on = 0x10c5387d;
constexpr uint32_t sctlr_off = 0x10c5307c;
// These two differ in bit 0 alone, so nothing but that bit can decide between "en" and "dis" in
// HYP mode.
constexpr uint32_t hsctlr_on = 0x30c50835;
constexpr uint32_t hsctlr_off = 0x30c50834;
constexpr uint32_t lpae = 0x10201105;  // VMSA 5, as on Cortex-A15
// Its lowest four bits, the VMSA field, hold 4, one below the first value that is accepted.
constexpr uint32_t no_lpae = 0x10201104;

const std::string refusal_text = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

// mmu is "en" or "dis"; the text supplies the "abled" for both.
std::string entering(const char* mode, const char* mmu) {
  return std::string("EFI stub: Entering in ") + mode + " mode with MMU " + mmu + "abled\r\n";
}

// A fresh firmware and processor for one case.
struct Boot {
  explicit Boot(fake_cpu::Registers cpu) {
    fake_cpu::registers = cpu;
    system_table = fw.table();
    cpu_entry_state = nullptr;
  }
  ~Boot() {
    system_table = nullptr;
    cpu_entry_state = nullptr;
    efi_options_test::reset_options();
    fake_cpu::registers = {};
  }

  // The firmware calls made, console output left out.
  std::vector<fake::Call> service_calls() const {
    // Leaving out the console keeps the checks of call order independent of how many messages are
    // printed.
    std::vector<fake::Call> out;
    for (const fake::Call& c : fw.calls()) {
      if (c.service != Service::ConOut_OutputString) out.push_back(c);
    }
    return out;
  }

  fake::FakeFirmware fw;
};

// Ties the three places together that must name the same record: the global, the configuration
// table and the only live pool. ASSERT returns from this helper alone, so a caller has to test
// cpu_entry_state itself before reading through it.
void expect_installed_record(Boot& b) {
  ASSERT_NE(cpu_entry_state, nullptr);
  EXPECT_EQ(b.fw.find_table(guid::CPU_STATE_TABLE_GUID), cpu_entry_state);
  ASSERT_EQ(b.fw.pools().size(), 1u);
  EXPECT_EQ(b.fw.pools()[0].pointer, cpu_entry_state);
  // Room for four 32-bit words, the CPSR and the control register at entry and the same two at
  // exit.
  EXPECT_EQ(b.fw.pools()[0].size, 16u);
  EXPECT_EQ(b.fw.pools()[0].type, EfiLoaderData);
  const auto calls = b.service_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, Service::AllocatePool);
  EXPECT_EQ(calls[1].service, Service::InstallConfigurationTable);
  EXPECT_TRUE(guid_equal(*calls[1].arg<const EFI_GUID*>(0), guid::CPU_STATE_TABLE_GUID));
  EXPECT_EQ(calls[1].arg<void*>(1), cpu_entry_state);
}

TEST(CpuCheck, EntryModeAndMmu) {
  struct Case {
    const char* what;
    fake_cpu::Registers cpu;
    const char* mode;
    const char* mmu;
    uint32_t entry_sctlr;
  };
  // Each row gives the control register of the other mode the opposite MMU state, so reading the
  // wrong register yields the wrong word. The last two rows show that any mode tested here other
  // than HYP is reported as SVC and uses SCTLR.
  const Case cases[] = {
      {"HYP, HYP MMU off", {hyp, sctlr_on, hsctlr_off, lpae}, "HYP", "dis", hsctlr_off},
      {"HYP, HYP MMU on", {hyp, sctlr_off, hsctlr_on, lpae}, "HYP", "en", hsctlr_on},
      {"SVC, MMU on", {svc, sctlr_on, hsctlr_off, lpae}, "SVC", "en", sctlr_on},
      {"SVC, MMU off", {svc, sctlr_off, hsctlr_on, lpae}, "SVC", "dis", sctlr_off},
      {"system mode, MMU on", {sys, sctlr_on, hsctlr_off, lpae}, "SVC", "en", sctlr_on},
      {"undefined mode, MMU off", {und, sctlr_off, hsctlr_on, lpae}, "SVC", "dis", sctlr_off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boot b(c.cpu);
    EXPECT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
    EXPECT_EQ(b.fw.console_text(), entering(c.mode, c.mmu));
    expect_installed_record(b);
    if (cpu_entry_state == nullptr) continue;
    EXPECT_EQ(cpu_entry_state->entry_cpsr, c.cpu.cpsr);
    EXPECT_EQ(cpu_entry_state->entry_sctlr, c.entry_sctlr);
  }
}

// Only VMSA 5, 6 and 7 carry LPAE; a refusal comes after the record was
// installed and takes it back.
TEST(CpuCheck, VmsaField) {
  struct Case {
    uint32_t id_mmfr0;
    bool accepted;
  };
  // Only the lowest four bits count: 0xfffffff7 passes with 7 there, while 0x00000050 has its 5
  // one field higher and is refused.
  const Case cases[] = {
      {0x0, false},        {0x3, false},        {0x4, false},        {0x5, true},
      {0x6, true},         {0x7, true},         {0x8, false},        {0xf, false},
      {0x10201105, true},  {no_lpae, false},    {0x10201108, false}, {0xfffffff7, true},
      {0xfffffff0, false}, {0x00000050, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id_mmfr0);
    Boot b({svc, sctlr_on, hsctlr_off, c.id_mmfr0});
    if (c.accepted) {
      EXPECT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
      EXPECT_EQ(b.fw.console_text(), entering("SVC", "en"));
      expect_installed_record(b);
      continue;
    }
    EXPECT_EQ(check_cpu_and_record_state(), EFI_UNSUPPORTED);
    EXPECT_EQ(b.fw.console_text(), entering("SVC", "en") + refusal_text);
    EXPECT_EQ(b.fw.find_table(guid::CPU_STATE_TABLE_GUID), nullptr);
    EXPECT_TRUE(b.fw.pools().empty());
    // The undoing has an order. Installing a null pointer under the same GUID removes the table
    // entry, and only then is the pool freed; the other way round, the firmware's table would
    // point at freed memory in between.
    const auto calls = b.service_calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].service, Service::AllocatePool);
    EXPECT_EQ(calls[1].service, Service::InstallConfigurationTable);
    EXPECT_EQ(calls[2].service, Service::InstallConfigurationTable);
    EXPECT_TRUE(guid_equal(*calls[2].arg<const EFI_GUID*>(0), guid::CPU_STATE_TABLE_GUID));
    EXPECT_EQ(calls[2].arg<void*>(1), nullptr);
    EXPECT_EQ(calls[3].service, Service::FreePool);
    // The record's address is taken from the earlier install call, as the pool list is empty by
    // now.
    EXPECT_EQ(calls[3].arg<void*>(0), calls[1].arg<void*>(1));
  }
}

// Failed services: their status comes back unchanged, after the entry line,
// and nothing stays allocated or installed.
TEST(CpuCheck, ServiceFailures) {
  struct Case {
    const char* what;
    Service failing;
    EFI_STATUS status;
    uint32_t id_mmfr0;
    const char* error;
    std::vector<Service> calls;
  };
  // A failed allocation ends the work at once. A failed installation still has to free the pool,
  // but makes no second install call, since there is no entry to remove.
  const std::vector<Service> pool_only = {Service::AllocatePool};
  const std::vector<Service> freed = {Service::AllocatePool, Service::InstallConfigurationTable,
                                      Service::FreePool};
  const Case cases[] = {
      {"pool out of resources", Service::AllocatePool, EFI_OUT_OF_RESOURCES, lpae,
       "ERROR: allocate_pool() failed", pool_only},
      {"pool invalid parameter", Service::AllocatePool, EFI_INVALID_PARAMETER, no_lpae,
       "ERROR: allocate_pool() failed", pool_only},
      {"install out of resources", Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, lpae,
       "ERROR: install_configuration_table() failed", freed},
      // The install failure is reported before the processor is looked at.
      {"install fails without LPAE", Service::InstallConfigurationTable, EFI_DEVICE_ERROR, no_lpae,
       "ERROR: install_configuration_table() failed", freed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boot b({hyp, sctlr_on, hsctlr_on, c.id_mmfr0});
    // Set before the call under test, so that the first use of the service already fails.
    b.fw.fail(c.failing, c.status);
    EXPECT_EQ(check_cpu_and_record_state(), c.status);
    EXPECT_EQ(b.fw.console_text(), entering("HYP", "en") + "EFI stub: " + c.error + "\r\n");
    EXPECT_EQ(b.fw.find_table(guid::CPU_STATE_TABLE_GUID), nullptr);
    EXPECT_TRUE(b.fw.pools().empty());
    const auto calls = b.service_calls();
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].service, c.calls[i]) << i;
    if (c.failing == Service::AllocatePool) {
      EXPECT_EQ(cpu_entry_state, nullptr);
    } else {
      // FreePool takes the pointer as argument 0; InstallConfigurationTable takes it as argument
      // 1, after the GUID.
      EXPECT_EQ(calls[2].arg<void*>(0), calls[1].arg<void*>(1)) << "the record is freed";
    }
  }
}

// The entry line is level 6, the failures level 3.
TEST(CpuCheck, MessageLevels) {
  struct Case {
    int32_t threshold;
    bool entry_shown;
    bool refusal_shown;
  };
  // A message appears when its level is below the threshold. At 6 the entry line of level 6 is
  // still hidden and 7 shows it; the refusal of level 3 is hidden at 3 and appears from 4 on.
  const Case cases[] = {{3, false, false}, {4, false, true}, {6, false, true}, {7, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    Boot b({svc, sctlr_off, hsctlr_off, no_lpae});
    message_threshold = c.threshold;
    // The status is the same at each threshold: a hidden message does not change the outcome.
    EXPECT_EQ(check_cpu_and_record_state(), EFI_UNSUPPORTED);
    EXPECT_EQ(b.fw.console_text(), (c.entry_shown ? entering("SVC", "dis") : "") +
                                       (c.refusal_shown ? refusal_text : ""));
  }
}

// After ExitBootServices: the exit fields take the state then, with the
// control register of the mode then; nothing else is touched or called.
TEST(CpuCheck, RecordAfterExit) {
  struct Case {
    const char* what;
    fake_cpu::Registers entry;
    fake_cpu::Registers exit;
    uint32_t exit_sctlr;
  };
  // The mode at exit chooses the register, not the mode at entry: the third row enters in HYP and
  // leaves in SVC, so it expects sctlr_on. In each row the register that must not be read holds
  // the opposite MMU state.
  const Case cases[] = {
      {"SVC, MMU turned off", {svc, sctlr_on, hsctlr_on, lpae},
       {0x200000d3, sctlr_off, hsctlr_on, lpae}, sctlr_off},
      {"HYP throughout", {hyp, sctlr_on, hsctlr_off, lpae}, {0x000001da, sctlr_off, hsctlr_on, lpae},
       hsctlr_on},
      {"HYP at entry, SVC at exit", {hyp, sctlr_off, hsctlr_on, lpae},
       {svc, sctlr_on, hsctlr_off, lpae}, sctlr_on},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boot b(c.entry);
    ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
    ASSERT_NE(cpu_entry_state, nullptr);
    // The pointer and the entry values are copied first, so that a replaced record or an
    // overwritten entry field is noticed below.
    const CpuEntryState* record = cpu_entry_state;
    const uint32_t entry_cpsr = record->entry_cpsr;
    const uint32_t entry_sctlr = record->entry_sctlr;
    // Boot services may no longer be used after this succeeds, console output included. That is
    // why the number of calls and the console text are saved here and compared after the record is
    // written.
    ASSERT_EQ(b.fw.boot_services()->ExitBootServices(b.fw.image_handle(), b.fw.map_key()),
              EFI_SUCCESS);
    const size_t calls = b.fw.calls().size();
    const std::string console = b.fw.console_text();

    // Changed only now, so that the entry fields were filled from the entry registers and the exit
    // fields can come only from these.
    fake_cpu::registers = c.exit;
    record_cpu_state_after_exit();
    EXPECT_EQ(record->exit_cpsr, c.exit.cpsr);
    EXPECT_EQ(record->exit_sctlr, c.exit_sctlr);
    EXPECT_EQ(record->entry_cpsr, entry_cpsr);
    EXPECT_EQ(record->entry_sctlr, entry_sctlr);
    EXPECT_EQ(cpu_entry_state, record);
    EXPECT_EQ(b.fw.find_table(guid::CPU_STATE_TABLE_GUID), record);
    EXPECT_EQ(b.fw.calls().size(), calls);
    EXPECT_EQ(b.fw.console_text(), console);
  }
}

}  // namespace
