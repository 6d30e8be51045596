#!/usr/bin/env python3
"""Runs the cache test payload under QEMU and checks what it reports, one
row per boot: each scenario of the table below is a row, and a scenario
with a trace has a second row, NAME.trace, which drives QEMU's gdb stub: a
breakpoint on every CP15 instruction of the on, off and clean routines (and
on the load of the evicting clean) records the operations each traced call
performs, with the value written, and the runner compares them with the
operations the case must perform.

Usage: run_harness.py --list | --row NAME --elf-dir DIR
"""
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass

from support import project, rows
from support.debug import run_gdb
from support.qemu import Qemu

OBJDUMP = "arm-none-eabi-objdump"
TIMEOUT = 60

DSB, ISB, ICIALLU = "mcr c7,c10,4 00000000", "mcr c7,c5,4 00000000", "mcr c7,c5,0 00000000"
V7_TAIL = [DSB, ICIALLU, DSB, ISB]
V7_HEAD = ["mrc c1,c0,0"]            # control register, CP15BEN already set
V7_BY_ADDRESS = V7_HEAD + ["mrc c0,c1,5", "mrc c0,c0,1"]
DATA_CACHE_OPS = re.compile(r"mcr c7,c(6|7|10|11|14|15),[0-3]\b|mrc c7,c14,3|ldr")
DCINV, DCCI_INDEX = "mcr c7,c6,0 00000000", "mcr c7,c14,2"


def lines(first, last, step=64):
    """DCCIMVAC on every line from first to last, both included."""
    return [f"mcr c7,c14,1 {a:08x}" for a in range(first, last + 1, step)]


def v7_clean(first, last, step=64):
    return V7_BY_ADDRESS + lines(first, last, step) + V7_TAIL


def clean(start, end, deferred, ops):
    """Traced clean_cache_range over [start, end)."""
    return (f"clean={start:x}:{end:x}:{deferred}", ops)


def evict(size, step):
    """clean_caches_v4_evict: one load every step bytes over size bytes from
    the routine's 64-byte block (filled in by the runner), then invalidate."""
    return ["mrc c0,c0,1", ("evict", size, step), ICIALLU, DCINV, DSB]


# Cases of clean_cache_range on the processors that run by address
# (64-byte smallest data line; 32 bytes on cortex-a9).
V7_CLEAN_CASES = [
    clean(0x7fff0000, 0x80010000, 0, v7_clean(0x7fff0000, 0x8000ffc0)),  # 2048 lines
    clean(0x40000123, 0x40000124, 0, v7_clean(0x40000100, 0x40000100)),  # one byte
    clean(0x40000fc1, 0x40001041, 0, v7_clean(0x40000fc0, 0x40001040)),  # partial ends
    clean(0x40001000, 0x40001000, 0, V7_BY_ADDRESS + V7_TAIL),           # empty
    clean(0xffffff00, 0x00000000, 0, v7_clean(0xffffff00, 0xffffffc0)),  # ends at 4 GiB
    clean(0xffffffc1, 0xffffffff, 0, v7_clean(0xffffffc0, 0xffffffc0)),  # topmost line
    clean(0x40000000, 0x40100000, 1, V7_HEAD + V7_TAIL),                 # deferred
]

# The protection-unit row on arm946: region 7 over 4 GiB, cacheable,
# buffered, full access; control register from its reset value 0x78 (QEMU
# keeps M clear, so the off routine reads 0x107c back).
MPU_V4_ON = ["mcr c6,c7,0 0000003f", "mcr c6,c7,1 0000003f", "mcr c2,c0,0 00000080",
             "mcr c2,c0,1 00000080", "mcr c3,c0,0 00000080", "mcr c5,c0,1 0000c000",
             "mcr c5,c0,0 0000c000", DSB, ICIALLU, DCINV, "mrc c1,c0,0",
             "mcr c1,c0,0 0000107d", ICIALLU, DCINV]
MPU_V4_OFF = ["mrc c1,c0,0", "mcr c1,c0,0 00001070", DSB, DCINV, ICIALLU]
MPU_V4_CLEAN = [f"{DCCI_INDEX} {e << 26 | s << 5:08x}" for s in range(7, -1, -1)
                for e in range(63, -1, -1)] + [ICIALLU, DSB]

# Register cycle and identity maps on every processor; `maps` are
# (kernel address, attributes, cacheable sections expected); `trace` the
# traced calls (harness argument, operations expected, in order).
SCENARIOS = [
    dict(name="cortex-a15-virt", machine="virt", cpu="cortex-a15", mem=2048, load=0x40010000,
         midr=0x414fc0f0, cycle=0x40208000,
         maps=[(0x80008000, 0x0e, 258), (0x80048000, 0x0e, 258), (0x40008000, 0x1e, 256)],
         trace=V7_CLEAN_CASES),
    dict(name="cortex-a15-high", machine="vexpress-a15", cpu="cortex-a15", mem=2048,
         load=0x80010000, midr=0x414fc0f0, cycle=0xfff08000,
         maps=[(0xf0004000, 0x0e, 2), (0xfff08000, 0x0e, 2), (0xeff08000, 0x0e, 258),
               (0xefffc000, 0x0e, 258)]),
    dict(name="cortex-a7-virt", machine="virt", cpu="cortex-a7", mem=1024, load=0x40010000,
         midr=0x410fc075, cycle=0x40208000, maps=[(0x40208000, 0x0e, 258)],
         trace=V7_CLEAN_CASES),
    dict(name="cortex-a9-vexpress", machine="vexpress-a9", cpu="cortex-a9", mem=1024,
         load=0x60010000, midr=0x410fc090, cycle=0x60208000, maps=[(0x60208000, 0x0e, 258)],
         trace=[clean(0x60000000, 0x60000041, 0, v7_clean(0x60000000, 0x60000040, 32)),
                clean(0x60000000, 0x60100000, 1, V7_HEAD + V7_TAIL)]),
    dict(name="arm926-versatilepb", machine="versatilepb", cpu="arm926", mem=128, load=0x100000,
         midr=0x41069265, cycle=0x408000,
         maps=[(0x208000, 0x1e, 257), (0x8000, 0x1e, 256), (0x2000000, 0x1e, 258)],
         trace=[clean(0, 0x10000, 0, ["mrc c7,c14,3", ICIALLU, DSB]), clean(0, 0x10000, 1, [])]),
    dict(name="arm1136-versatilepb", machine="versatilepb", cpu="arm1136", mem=128,
         load=0x100000, midr=0x4117b363, cycle=0x408000, maps=[(0x208000, 0x1e, 257)],
         trace=[clean(0, 0x10000, 0, ["mcr c7,c14,0 00000000", ICIALLU, "mcr c7,c15,0 00000000", DSB]),
                clean(0, 0x10000, 1, [ICIALLU, DSB])]),
    dict(name="arm1176-versatilepb", machine="versatilepb", cpu="arm1176", mem=128,
         load=0x100000, midr=0x410fb767, cycle=0x408000, maps=[(0x208000, 0x0e, 257)],
         trace=[clean(0, 0x10000, 1, V7_HEAD + V7_TAIL)]),
    # CTR[20:18] = 5, bit 14 clear, CTR[13:12] = 2: 32 KiB in 32-byte steps.
    dict(name="pxa255-versatilepb", machine="versatilepb", cpu="pxa255", mem=128, load=0x100000,
         midr=0x69052d00, cycle=0x408000, maps=[(0x208000, 0x1e, 257)],
         trace=[clean(0, 0x10000, 0, evict(0x8000, 32)), clean(0, 0x10000, 1, [])]),
    # ARMv4T: CTR[20:18] = 4, CTR[13:12] = 1: 16 KiB in 16-byte steps.
    dict(name="ti925t-versatilepb", machine="versatilepb", cpu="ti925t", mem=128, load=0x100000,
         midr=0x54029252, cycle=0x408000, maps=[(0x208000, 0x1e, 257)],
         trace=[clean(0, 0x10000, 0, evict(0x4000, 16)), clean(0, 0x10000, 1, [])]),
    # ARMv4, the payload built without BX.  A real SA-1110 reads CTR as
    # MIDR; QEMU's reads it as 0, which gives 1 KiB in 8-byte steps.
    dict(name="sa1110-versatilepb", machine="versatilepb", cpu="sa1110", mem=128, load=0x100000,
         arch="armv4-", midr=0x6901b119, cycle=0x408000, maps=[(0x208000, 0x1e, 257)],
         trace=[clean(0, 0x10000, 0, evict(0x400, 8)), clean(0, 0x10000, 1, [])]),
    dict(name="arm946-versatilepb", machine="versatilepb", cpu="arm946", mem=128, load=0x100000,
         midr=0x41059461, maps=[],
         trace=[("on=408000", MPU_V4_ON), ("off", MPU_V4_OFF),
                clean(0, 0x10000, 0, MPU_V4_CLEAN), clean(0, 0x10000, 1, [])]),
]

CP15 = re.compile(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(mcr|mrc)\s+15, 0, (\w+), cr(\d+), cr(\d+), \{(\d)\}")
FUNC = re.compile(r"^[0-9a-f]+ <(\w+)>:")


TRACED = ("enable_caches_", "disable_caches_", "clean_caches_", "load_translation_and_enable")
EVICT_LOAD = re.compile(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+ldr\s+r3, \[r0\], r2")


def cp15_instructions(elf):
    """{address: (operation, register to record)} for the CP15 instructions
    of the on, off and clean routines, and the load of the evicting clean."""
    out, inside = {}, False
    for line in subprocess.run([OBJDUMP, "-d", elf], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        m = FUNC.match(line)
        if m:
            inside = m.group(1).startswith(TRACED)
            continue
        m = EVICT_LOAD.match(line)
        if inside and m:
            out[int(m.group(1), 16)] = ("ldr", "r0")
            continue
        m = CP15.match(line)
        if inside and m:
            addr, kind, rt, crn, crm, opc2 = m.groups()
            out[int(addr, 16)] = (f"{kind} c{crn},c{crm},{opc2}", rt)
    return out


GDB_SCRIPT = r'''
import gdb, json
cfg = json.load(open(CFG))
ops = {int(a): v for a, v in cfg["ops"].items()}
for a in ops:
    gdb.execute("break *%d" % a, to_string=True)
gdb.execute("break *%d" % cfg["mark"], to_string=True)
with open(cfg["out"], "w") as out:
    while True:
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error:
            break
        try:
            pc = int(gdb.parse_and_eval("$pc")) & 0xffffffff
        except gdb.error:
            break
        if pc == cfg["mark"]:
            out.write("mark %d\n" % (int(gdb.parse_and_eval("$r0")) & 0xffffffff))
        elif pc in ops:
            op, rt = ops[pc]
            if op == "ldr" or op.startswith("mcr"):
                rt = {"sl": "r10", "fp": "r11", "ip": "r12"}.get(rt, rt)
                op += " %08x" % (int(gdb.parse_and_eval("$" + rt)) & 0xffffffff)
            out.write(op + "\n")
'''


@dataclass(frozen=True)
class Row:
    name: str
    scenario: dict
    traced: bool  # the trace run of the scenario, else its plain run


ROWS = [Row(sc["name"] + suffix, sc, traced) for sc in SCENARIOS
        for suffix, traced in (("", False), (".trace", True)) if not traced or sc.get("trace")]


def harness_qemu(sc, elf, args, workdir):
    return Qemu(sc["machine"], sc["cpu"], sc["mem"], TIMEOUT, workdir).semihosting(
        "harness", *args).kernel(elf)


def run(sc, elf, workdir):
    args = [f"map={k:x}:{a:x}" for k, a, _ in sc["maps"]]
    if "cycle" in sc:
        args.append(f"cycle={sc['cycle']:x}")
    errors = []
    result = harness_qemu(sc, elf, args, workdir).run()
    if result.status is None:
        return [f"time-out; output so far:\n{result.output}"]
    out = result.output  # semihosting writes to standard error
    if f"midr={sc['midr']:08x}" not in out:
        errors.append(f"MIDR differs from {sc['midr']:08x}")
    for k, _, n in sc["maps"]:
        if f"ok map {k:08x} cacheable={n}\n" not in out:
            errors.append(f"map {k:08x}: want {n} cacheable sections")
    if result.status != 0 or "FAIL" in out:
        errors.append(f"payload reported failure (status {result.status})")
    if errors:
        errors.append(out)
    return errors


def trace(sc, elf, workdir):
    evict_base = project.symbols(elf)["clean_caches_v4_evict"] & ~0x3f
    cases = []
    for arg, ops in sc["trace"]:
        want = []
        for op in ops:
            if isinstance(op, tuple):  # ("evict", size, step)
                want += [f"ldr {a:08x}" for a in range(evict_base, evict_base + op[1], op[2])]
            else:
                want.append(op)
        cases.append((arg, want))
    args = [arg for arg, _ in cases]
    cfg = dict(mark=project.symbols(elf)["trace_mark"], out=os.path.join(workdir, "trace"),
               ops={str(a): v for a, v in cp15_instructions(elf).items()})
    with open(os.path.join(workdir, "cfg.json"), "w") as f:
        json.dump(cfg, f)
    script = os.path.join(workdir, "trace.py")
    with open(script, "w") as f:
        f.write(f"CFG = {os.path.join(workdir, 'cfg.json')!r}\n" + GDB_SCRIPT)
    qemu = harness_qemu(sc, elf, args, workdir)
    stub = qemu.gdb()
    with qemu.start() as running:
        run_gdb(stub, ["source " + script], workdir, TIMEOUT * 3, elf=elf)
        status = running.wait()
        if status is None:
            return ["trace: time-out"]
        out = running.output()
    with open(cfg["out"]) as f:
        recorded = f.read().splitlines()
    errors = []
    if status != 0 or "FAIL" in out:
        errors.append(f"trace run reported failure (status {status}):\n{out}")
    # Split at the marks: mark 1 opens a case, mark 2 closes it.
    got, current = [], None
    for r in recorded:
        if r == "mark 1":
            current = []
        elif r == "mark 2":
            got.append(current)
            current = None
        elif current is not None:
            current.append(r)
    if len(got) != len(cases):
        return errors + [f"trace: {len(got)} cases recorded, {len(cases)} run"]
    for (name, want), ops in zip(cases, got):
        if name.endswith(":1") and any(DATA_CACHE_OPS.search(o) for o in ops if o != DSB):
            errors.append(f"{name}: data-cache work while deferred: {ops}")
        if ops != want:
            n = next((i for i, (a, b) in enumerate(zip(ops, want)) if a != b), min(len(ops), len(want)))
            errors.append(f"{name}: {len(ops)} operations, want {len(want)}; first difference at "
                          f"{n}: {ops[n:n + 3]} / {want[n:n + 3]}")
    return errors


def run_row(row, args, workdir):
    sc = row.scenario
    elf = os.path.join(args.elf_dir, f"cache-harness-{sc.get('arch', '')}{sc['load']:08x}.elf")
    return (trace if row.traced else run)(sc, elf, workdir)


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row, files={"elf-dir": ("DIR",)},
                       tools=("qemu-system-arm", "gdb-multiarch", OBJDUMP)))
