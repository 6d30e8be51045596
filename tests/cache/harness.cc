// Cache test payload: runs the cache and MMU routines under QEMU with
// chosen registers and reports over semihosting.  The runner passes the
// cases on the semihosting command line:
//   map=K:A      build_identity_map with r4 = K, r6 = A; check all 4096 entries
//   cycle=K      enable_caches, clean_cache_range, disable_caches; check the
//                registers each keeps and the MMU state it leaves
//   clean=S:E:D  clean_cache_range over [S, E) with caches_deferred = D
//   on=K, off    enable_caches with r4 = K, disable_caches
// clean, on and off run between trace_mark(1) and trace_mark(2), where the
// runner's debugger splits the operations it records into cases.
// Every case prints one "ok ..." or "FAIL ..." line; any failure makes
// QEMU exit with status 1.
#include <stdint.h>

extern "C" {
struct Regs {
  uint32_t r[16];  // r0-r14, and [15] = the return address the call was given
};
void run_routine(uint32_t fn, const Regs* in, Regs* out);
void trace_mark(uint32_t n);
uint32_t read_sctlr();
uint32_t read_ttbr0();
uint32_t read_dacr();
uint32_t read_midr();
void build_identity_map();
void enable_caches();
void disable_caches();
void clean_cache_range();
int harness_main();
}

namespace {

constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kExitSuccess = 0x20026;  // ADP_Stopped_ApplicationExit
constexpr uint32_t kExitFailure = 0x20023;  // ADP_Stopped_RunTimeErrorUnknown

uint32_t semihost(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

char line[160];
unsigned line_len;
bool failed;

void put(const char* s) {
  while (*s && line_len + 1 < sizeof line) line[line_len++] = *s++;
}
void put_hex(uint32_t v) {
  char s[9];
  for (int i = 7; i >= 0; --i, v >>= 4) s[i] = "0123456789abcdef"[v & 0xf];
  s[8] = 0;
  put(s);
}
void put_dec(uint32_t v) {
  char s[11];
  int i = 10;
  s[i] = 0;
  do {
    uint32_t q = 0, r = v;  // no division routine: subtract
    while (r >= 10) r -= 10, ++q;
    s[--i] = static_cast<char>('0' + r);
    v = q;
  } while (v);
  put(s + i);
}
void end_line() {
  line[line_len++] = '\n';
  line[line_len] = 0;
  semihost(kSysWrite0, line);
  line_len = 0;
}
void result(bool ok, const char* what, uint32_t arg) {
  put(ok ? "ok " : "FAIL ");
  put(what);
  put(" ");
  put_hex(arg);
  end_line();
  failed |= !ok;
}

uint32_t fn(void (*f)()) { return reinterpret_cast<uint32_t>(f); }

// Registers that no routine should see as meaningful: a call that keeps a
// register must hand back exactly this.
Regs sentinels() {
  Regs in;
  for (uint32_t i = 0; i < 16; ++i) in.r[i] = 0x5e000000u | (i << 16) | 0xa5;
  in.r[13] = 0x0badd00c;  // stack pointer: faults if a routine uses the stack
  return in;
}

// True when out keeps in's value in every register of mask (bit n = rn);
// r14 is compared with the return address the call was given.
bool kept(const Regs& in, const Regs& out, uint32_t mask, const char* what) {
  bool ok = true;
  for (uint32_t i = 0; i < 15; ++i) {
    if (!(mask & (1u << i))) continue;
    uint32_t want = i == 14 ? out.r[15] : in.r[i];
    if (out.r[i] == want) continue;
    put("FAIL ");
    put(what);
    put(" changed r");
    put_dec(i);
    put(" to ");
    put_hex(out.r[i]);
    end_line();
    ok = false;
  }
  failed |= !ok;
  return ok;
}

constexpr uint32_t regs(uint32_t lo, uint32_t hi) {
  return ((1u << (hi + 1)) - 1) & ~((1u << lo) - 1);
}

uint32_t table_address(uint32_t kernel) { return (kernel - 0x4000) & ~0x3fffu; }

// Checks the 4096 entries at the table of kernel address K against the
// flat map with window attributes A; returns the number of entries that
// are not the uncached kind, or -1 after reporting the first mismatch.
int check_map(uint32_t kernel, uint32_t attr) {
  const uint32_t t = table_address(kernel);
  const uint32_t window = t & ~0x3ffffu;
  const uint32_t window_end = window + 0x10000000u;
  const uint32_t code = fn(build_identity_map) >> 20;
  const volatile uint32_t* entry = reinterpret_cast<const volatile uint32_t*>(t);
  int cacheable = 0;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t base = i << 20;
    uint32_t want = base | 0xc12;
    if (window <= base && base < window_end) want = base | 0xc00 | attr;
    if (i == code || (i == code + 1 && code != 4095)) want = base | 0xc00 | attr | 0x4;
    if (entry[i] != want) {
      put("FAIL map ");
      put_hex(kernel);
      put(" entry ");
      put_dec(i);
      put(" = ");
      put_hex(entry[i]);
      put(" want ");
      put_hex(want);
      end_line();
      failed = true;
      return -1;
    }
    cacheable += (want & 0xfff) != 0xc12;
  }
  return cacheable;
}

void map_case(uint32_t kernel, uint32_t attr) {
  Regs in = sentinels(), out;
  in.r[4] = kernel;
  in.r[6] = attr;
  run_routine(fn(build_identity_map), &in, &out);
  bool ok = kept(in, out, regs(4, 8) | regs(11, 14), "build_identity_map");
  if (out.r[3] != table_address(kernel)) {
    result(false, "map table address", out.r[3]);
    return;
  }
  int n = check_map(kernel, attr);
  if (n < 0 || !ok) return;
  put("ok map ");
  put_hex(kernel);
  put(" cacheable=");
  put_dec(static_cast<uint32_t>(n));
  end_line();
}

enum class Family { v4, v6, v7 };

Family family(uint32_t midr) {
  const uint32_t arch = (midr >> 16) & 0xf;
  if (arch == 0xf) return Family::v7;
  return arch == 7 ? Family::v6 : Family::v4;
}

void cycle_case(uint32_t kernel) {
  const Family fam = family(read_midr());
  Regs in = sentinels(), out;
  in.r[4] = kernel;
  run_routine(fn(enable_caches), &in, &out);
  kept(in, out, regs(4, 5) | regs(7, 8) | regs(13, 13), "enable_caches");

  const uint32_t sctlr = read_sctlr();
  uint32_t on = 0x1 | 0x4 | 0x1000;  // M, C, I
  uint32_t off = 0x2 | (1u << 28);   // A, TRE
  if (fam != Family::v7) on |= 0x8 | 0x4000, off = 0;
  if (fam == Family::v6) on |= 1u << 22, off = 0x2;
  result((sctlr & on) == on && (sctlr & off) == 0, "enable_caches control", sctlr);
  result(read_ttbr0() == table_address(kernel), "enable_caches ttbr0", read_ttbr0());
  const uint32_t dacr = fam == Family::v7 ? 0xfffffffd : 0xffffffff;
  result(read_dacr() == dacr, "enable_caches dacr", read_dacr());
  const int n = check_map(kernel, fam == Family::v7 ? 0x0e : 0x1e);
  result(n > 0, "enable_caches map", kernel);

  in = sentinels();
  in.r[0] = kernel - 0x4000;
  in.r[1] = kernel;
  in.r[4] = kernel;
  run_routine(fn(clean_cache_range), &in, &out);
  kept(in, out, regs(4, 8) | regs(13, 14), "clean_cache_range");

  in = sentinels();
  run_routine(fn(disable_caches), &in, &out);
  kept(in, out, regs(4, 8) | regs(10, 11) | regs(13, 14), "disable_caches");
  result((read_sctlr() & 0x5) == 0, "disable_caches control", read_sctlr());
}

// One traced call of an entry point; keep = the registers it must keep.
void traced_case(void (*entry)(), const Regs& in, uint32_t keep, const char* what) {
  Regs out;
  trace_mark(1);
  run_routine(fn(entry), &in, &out);
  trace_mark(2);
  result(kept(in, out, keep, what), what, in.r[0]);
}

// Command line: words separated by spaces; NAME=HEX[:HEX...].
const char* cursor;

bool next_word(char* name, unsigned size) {
  while (*cursor == ' ') ++cursor;
  if (!*cursor) return false;
  unsigned n = 0;
  while (*cursor && *cursor != ' ' && *cursor != '=') {
    if (n + 1 < size) name[n++] = *cursor;
    ++cursor;
  }
  name[n] = 0;
  if (*cursor == '=') ++cursor;
  return true;
}

uint32_t next_hex() {
  uint32_t v = 0;
  for (;; ++cursor) {
    const char c = *cursor;
    if (c >= '0' && c <= '9') v = v << 4 | (c - '0');
    else if (c >= 'a' && c <= 'f') v = v << 4 | (c - 'a' + 10);
    else break;
  }
  if (*cursor == ':') ++cursor;
  return v;
}

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

char cmdline[512];

}  // namespace

int harness_main() {
  struct {
    char* buf;
    uint32_t len;
  } block = {cmdline, sizeof cmdline - 1};
  if (semihost(kSysGetCmdline, &block) != 0) block.len = 0;
  cmdline[block.len] = 0;
  cursor = cmdline;

  put("midr=");
  put_hex(read_midr());
  end_line();
  char name[16];
  next_word(name, sizeof name);  // the program name
  while (next_word(name, sizeof name)) {
    if (same(name, "map")) {
      const uint32_t k = next_hex();
      map_case(k, next_hex());
    } else if (same(name, "cycle")) {
      cycle_case(next_hex());
    } else if (same(name, "clean")) {
      Regs in = sentinels();
      in.r[0] = next_hex();
      in.r[1] = next_hex();
      in.r[4] = 0x40008000u | (next_hex() & 1);
      traced_case(clean_cache_range, in, regs(4, 8) | regs(13, 14), "clean");
    } else if (same(name, "on")) {
      Regs in = sentinels();
      in.r[4] = next_hex();
      traced_case(enable_caches, in, regs(4, 5) | regs(7, 8) | regs(13, 13), "on");
    } else if (same(name, "off")) {
      traced_case(disable_caches, sentinels(), regs(4, 8) | regs(10, 11) | regs(13, 14), "off");
    } else {
      result(false, "unknown case", 0);
    }
  }
  const uint32_t status = failed ? kExitFailure : kExitSuccess;
  semihost(kSysExit, reinterpret_cast<const void*>(status));
  return 0;
}
