// Test harness for the hypervisor-mode stub: runs the one check named on
// the semihosting command line, prints what it saw as "key=value" lines on
// the UART, and ends the emulator through semihosting.  The runner
// (run_hyp_check.py) holds the expected values; the harness only fails by
// itself on a fault or when it runs in the wrong mode.
#include "harness.h"

#include "boot/cp15.h"
#include "boot/hyp_stub.h"
#include "uart.h"

namespace {

constexpr uint32_t kUartBase = 0x09000000;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kExitOk = 0x20026;     // ADP_Stopped_ApplicationExit
constexpr uint32_t kExitFailed = 0x20023; // ADP_Stopped_RunTimeErrorUnknown
// CPSR bits a call must keep: mode, T, F, I, A and E; the flags may change.
constexpr uint32_t kCpsrControlMask = 0x3ff;
// A supervisor SPSR as the start code keeps it: boot_mode of a HYP entry.
constexpr uint32_t kSpsrPattern = 0x800001da;

// Presets that hyp_stub_setup must clear or mask: traps and routing in HCR,
// coprocessor traps in HCPTR, a CP15 trap in HSTR, the instruction cache in
// HSCTLR, trap and enable bits above HPMN in HDCR, and PL1 control bits.
constexpr uint32_t kPresetHcr = 0x00082019;  // TSC, TWI, IMO, FMO, VM
constexpr uint32_t kPresetHcptr = 0x00000c00;  // TCP11, TCP10
constexpr uint32_t kPresetHstr = 0x00008000;  // T15
constexpr uint32_t kPresetHsctlrBits = 1u << 12;  // I
constexpr uint32_t kPresetHdcr = 0x8ff;
constexpr uint32_t kPresetSctlr = 0x00d80980;
constexpr uint32_t kPresetVpidr = 0x12345678;
constexpr uint32_t kPresetVmpidr = 0x80000f0f;
constexpr uint32_t kPresetIchHcr = 1;  // En

[[noreturn]] void finish(bool ok) {
  uart::put_text(ok ? "end ok\n" : "end failed\n");
  semihost_call(kSysExit, reinterpret_cast<const void*>(ok ? kExitOk : kExitFailed));
  for (;;) {
  }
}

void put_key(const char* key, uint32_t value) {
  uart::put_text(key);
  uart::put_char('=');
  uart::put_hex32(value);
  uart::put_char('\n');
}

void put_register_name(uint32_t n) {
  uart::put_char('r');
  if (n >= 10) uart::put_char('1');
  uart::put_char(static_cast<char>('0' + n % 10));
}

// key=the registers a call changed, as a comma list ("none" if none): r0
// against the argument, r1-r12 against their patterns, sp, SPSR, and the
// CPSR's control bits.
void put_changes(const char* key, const RegisterProbe& p, uint32_t arg) {
  uart::put_text(key);
  uart::put_char('=');
  bool any = false;
  auto mark = [&any](bool changed, const char* name, uint32_t n) {
    if (!changed) return;
    if (any) uart::put_char(',');
    any = true;
    if (name)
      uart::put_text(name);
    else
      put_register_name(n);
  };
  for (uint32_t n = 0; n < 13; ++n)
    mark(p.r[n] != (n == 0 ? arg : probe_pattern(n)), nullptr, n);
  mark(p.sp_after != p.sp_before, "sp", 0);
  mark(p.spsr_after != p.spsr_before, "spsr", 0);
  mark(((p.cpsr_after ^ p.cpsr_before) & kCpsrControlMask) != 0, "cpsr", 0);
  uart::put_text(any ? "\n" : "none\n");
}

void put_hyp_registers(const char* prefix, const HypRegisters& h) {
  struct Field {
    const char* name;
    uint32_t value;
  };
  // Built at run time from the record: no table of pointers in data.
  const Field fields[] = {
      {"hvbar", h.hvbar},   {"hcr", h.hcr},       {"hcptr", h.hcptr},
      {"hstr", h.hstr},     {"hsctlr", h.hsctlr}, {"hdcr", h.hdcr},
      {"sctlr", h.sctlr},   {"vpidr", h.vpidr},   {"vmpidr", h.vmpidr},
      {"midr", h.midr},     {"mpidr", h.mpidr},   {"id_pfr1", h.id_pfr1},
      {"icc_hsre", h.icc_hsre}, {"ich_hcr", h.ich_hcr}};
  for (const Field& f : fields) {
    uart::put_text(prefix);
    put_key(f.name, f.value);
  }
}

uint32_t mode_of(uint32_t psr) { return psr & PSR_MODE_MASK; }

void require_mode(uint32_t entry_cpsr, uint32_t mode) {
  if (mode_of(entry_cpsr) == mode) return;
  put_key("error.entry_mode", mode_of(entry_cpsr));
  finish(false);
}

void put_addresses() {
  put_key("load", harness_load_address());
  put_key("stub_table", stub_table_address());
  put_key("probe_vectors", probe_vectors_address());
}

// Entered in HYP mode: install the stub and go on in supervisor mode, as
// the start code does.
void install_stub_and_drop(uint32_t entry_cpsr) {
  require_mode(entry_cpsr, PSR_MODE_HYP);
  RegisterProbe probe;
  probe_call(hyp_stub_setup, 0, &probe);
  drop_to_svc();
  put_key("mode", mode_of(current_cpsr()));
}

// hyp_stub_setup in HYP mode over preset registers: what it wrote, which
// of the presets the processor kept, and which general registers it changed.
void check_setup(uint32_t entry_cpsr) {
  require_mode(entry_cpsr, PSR_MODE_HYP);
  HypRegisters preset;
  read_hyp_registers(&preset);
  preset.hcr = kPresetHcr;
  preset.hcptr = kPresetHcptr;
  preset.hstr = kPresetHstr;
  preset.hsctlr |= kPresetHsctlrBits;
  preset.hdcr = kPresetHdcr;
  preset.sctlr = kPresetSctlr;
  preset.vpidr = kPresetVpidr;
  preset.vmpidr = kPresetVmpidr;
  preset.ich_hcr = kPresetIchHcr;
  write_hyp_presets(&preset);
  HypRegisters before;
  read_hyp_registers(&before);
  put_hyp_registers("pre.", before);

  RegisterProbe probe;
  probe_call(hyp_stub_setup, 0, &probe);
  HypRegisters after;
  read_hyp_registers(&after);
  put_hyp_registers("", after);
  put_changes("changed", probe, 0);
  put_key("mode", mode_of(probe.cpsr_after));
  put_addresses();
}

// Entered in a mode other than HYP: hyp_stub_setup touches nothing but r4.
// (Any HYP register access from PL1 would be an undefined instruction,
// which the harness reports as a fault.)
void check_not_hyp(uint32_t entry_cpsr) {
  put_key("entry_mode", mode_of(entry_cpsr));
  RegisterProbe probe;
  probe_call(hyp_stub_setup, 0, &probe);
  put_changes("changed", probe, 0);
  put_key("r4", probe.r[4]);
  put_key("mode", mode_of(probe.cpsr_after));
}

// HYP_CALL_SET_VECTOR_BASE through hyp_request_vector_base: its answer and
// kept registers, then an HVC that lands in the harness's HYP vectors (so
// HVBAR really moved) and reports HVBAR, putting the stub's table back.
void check_set_vector_base(uint32_t entry_cpsr) {
  install_stub_and_drop(entry_cpsr);
  set_spsr(kSpsrPattern);
  RegisterProbe probe;
  probe_call(hyp_request_vector_base, probe_vectors_address(), &probe);
  put_changes("call.changed", probe, probe_vectors_address());
  put_key("call.r0", probe.r[0]);
  put_key("call.r1", probe.r[1]);
  put_key("call.spsr", probe.spsr_after);
  put_key("hvbar_seen", hvc_call(0x5eed, stub_table_address()));
  put_key("again.r0", hvc_call(HYP_CALL_SET_VECTOR_BASE, stub_table_address()));
  HypRegisters h;
  read_hyp_registers_from_svc(&h);
  put_key("hvbar", h.hvbar);
  put_addresses();
}

// Call numbers other than 0 and 1: answered with HYP_STUB_BAD_CALL, r0
// the only register changed, HVBAR left alone.
void check_bad_call(uint32_t entry_cpsr) {
  install_stub_and_drop(entry_cpsr);
  const uint32_t numbers[] = {2, 3, 0x80000000, 0xffffffff};
  for (uint32_t number : numbers) {
    RegisterProbe probe;
    probe_call(reinterpret_cast<void (*)()>(hvc_call), number, &probe);
    put_key("call", number);  // the keys below repeat, once per number
    put_key("call.r0", probe.r[0]);
    put_changes("call.changed", probe, number);
  }
  HypRegisters h;
  read_hyp_registers_from_svc(&h);
  put_key("hvbar", h.hvbar);
  put_addresses();
}

// HYP_CALL_JUMP: the target runs in HYP mode with the caller's r2-r12.
void check_jump(uint32_t entry_cpsr) {
  install_stub_and_drop(entry_cpsr);
  JumpProbe j;
  probe_jump(&j);
  put_key("jump.mode", mode_of(j.cpsr));
  put_key("jump.hvbar", j.hvbar);
  uint32_t kept = 0;
  for (uint32_t n = 2; n <= 11; ++n) kept += j.r2_r12[n - 2] == probe_pattern(n);
  kept += j.r2_r12[10] == j.return_address;
  put_key("jump.kept", kept);  // of r2-r12
  put_key("mode_after", mode_of(current_cpsr()));
  put_addresses();
}

// With the stub installed, an HVC or an undefined instruction in HYP mode
// stops in the stub's table; the runner reads the program counter.
void check_stop_in_hyp(uint32_t entry_cpsr, void (*fault)()) {
  require_mode(entry_cpsr, PSR_MODE_HYP);
  RegisterProbe probe;
  probe_call(hyp_stub_setup, 0, &probe);
  put_addresses();
  uart::put_text("halting\n");
  fault();
  uart::put_text("error=returned\n");
  finish(false);
}

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

extern "C" void report_fault(uint32_t vector, uint32_t return_address) {
  uart::set_base(kUartBase);
  put_key("fault.vector", vector);
  put_key("fault.at", return_address);
  finish(false);
}

extern "C" void harness_main(uint32_t entry_cpsr) {
  uart::set_base(kUartBase);
  static char name[48];  // zero-initialised data, cleared at entry
  if (semihost_get_cmdline(name, sizeof name - 1) != 0) {
    uart::put_text("error=no command line\n");
    finish(false);
  }
  uart::put_text("check=");
  uart::put_text(name);
  uart::put_char('\n');

  if (same(name, "setup")) {
    check_setup(entry_cpsr);
  } else if (same(name, "not-hyp")) {
    check_not_hyp(entry_cpsr);
  } else if (same(name, "set-vector-base")) {
    check_set_vector_base(entry_cpsr);
  } else if (same(name, "bad-call")) {
    check_bad_call(entry_cpsr);
  } else if (same(name, "jump")) {
    check_jump(entry_cpsr);
  } else if (same(name, "hvc-in-hyp")) {
    check_stop_in_hyp(entry_cpsr, hvc_in_hyp);
  } else if (same(name, "undefined-in-hyp")) {
    check_stop_in_hyp(entry_cpsr, undefined_in_hyp);
  } else {
    uart::put_text("error=unknown check\n");
    finish(false);
  }
  finish(true);
}
