#!/usr/bin/env python3
"""Runs one row of the hypervisor-mode stub checks: boots the test harness
under QEMU with the row's machine, processor and check name (passed as the
semihosting command line), and compares the harness's "key=value" report
with the row's expectations.  Rows whose check stops the processor for good
are read through the QEMU monitor instead: the program counter must sit at
the given offset of the stub's vector table, in HYP mode.

  run_hyp_check.py --list
  run_hyp_check.py --row NAME --harness hyp-harness.bin
"""
import re
import sys
import threading
import time
from dataclasses import dataclass
from typing import Optional

from support import rows
from support.debug import Monitor
from support.project import define
from support.qemu import Qemu

TIMEOUT = 10  # seconds for one QEMU run


class Subset:
    """A comma list of register names, each of them one of `allowed`."""

    def __init__(self, *allowed):
        self.allowed = set(allowed)

    def matches(self, text, values):
        return text == "none" or set(text.split(",")) <= self.allowed

    def __repr__(self):
        return f"a subset of {sorted(self.allowed)}"


class Masked:
    """A number whose bits under `mask` equal `value`."""

    def __init__(self, mask, value):
        self.mask, self.value = mask, value

    def matches(self, text, values):
        return int(text, 16) & self.mask == self.value

    def __repr__(self):
        return f"(value & {self.mask:#x}) == {self.value:#x}"


class Same:
    """The same number as the report's `key`."""

    def __init__(self, key):
        self.key = key

    def matches(self, text, values):
        return self.key in values and int(text, 16) == int(values[self.key][0], 16)

    def __repr__(self):
        return f"equal to {self.key}"


def matches(expected, text, values):
    if isinstance(expected, int):
        return int(text, 16) == expected
    if isinstance(expected, str):
        return text == expected
    return expected.matches(text, values)


GIC_FIELD = define("ID_PFR1_GIC_MASK")
MODE_SVC = define("PSR_MODE_SVC")
MODE_HYP = define("PSR_MODE_HYP")
VIRT = "virt,virtualization=on"
VIRT_GICV3 = "virt,virtualization=on,gic-version=3"

# After hyp_stub_setup over the harness's presets.  The pre.* keys show that
# the processor kept each preset, so that clearing or masking it is seen.
SETUP = {
    "pre.hcr": 0x00082019, "pre.hcptr": 0x00000c00, "pre.hstr": 0x00008000,
    "pre.hdcr": 0x8ff, "pre.sctlr": 0x00d80980,
    "pre.vpidr": 0x12345678, "pre.vmpidr": 0x80000f0f,
    "hvbar": Same("stub_table"), "hcr": 0, "hcptr": 0, "hstr": 0, "hsctlr": 0,
    "hdcr": 0x1f, "sctlr": 0x00c00820,
    "vpidr": Same("midr"), "vmpidr": Same("mpidr"),
    "changed": Subset("r4", "r7"), "mode": MODE_HYP,
}

CHECKS = [
    # (row stem, machine, check, expectations, stop offset or None)
    ("setup", VIRT, "setup",
     {**SETUP, "id_pfr1": Masked(GIC_FIELD, 0)}, None),
    ("setup-gicv3", VIRT_GICV3, "setup",
     {**SETUP, "id_pfr1": Masked(GIC_FIELD, 0x10000000), "pre.ich_hcr": 1,
      "icc_hsre": Masked(0x9, 0x9), "ich_hcr": 0}, None),
    ("not-hyp", "virt", "not-hyp",
     {"entry_mode": MODE_SVC, "changed": "r4", "r4": MODE_SVC, "mode": MODE_SVC}, None),
    ("set-vector-base", VIRT, "set-vector-base",
     {"mode": MODE_SVC, "call.changed": "r0,r1", "call.r0": 0,
      "call.r1": Same("probe_vectors"), "call.spsr": 0x800001da,
      "hvbar_seen": Same("probe_vectors"), "again.r0": 0,
      "hvbar": Same("stub_table")}, None),
    ("bad-call", VIRT, "bad-call",
     {"mode": MODE_SVC, "call": [2, 3, 0x80000000, 0xffffffff],
      "call.r0": 0x0badca11, "call.changed": "r0",
      "hvbar": Same("stub_table")}, None),
    ("jump", VIRT, "jump",
     {"mode": MODE_SVC, "jump.mode": MODE_HYP, "jump.hvbar": Same("stub_table"),
      "jump.kept": 11, "mode_after": MODE_SVC}, None),
    ("hvc-in-hyp", VIRT, "hvc-in-hyp", {}, 0x08),
    ("undefined-in-hyp", VIRT, "undefined-in-hyp", {}, 0x04),
]
CPUS = {"a15": "cortex-a15", "a7": "cortex-a7"}



@dataclass(frozen=True)
class Row:
    name: str
    machine: str
    cpu: str
    check: str  # the harness's check, on its semihosting command line
    expect: dict
    stop: Optional[int]  # the stub-table offset where the check stops for good


ROWS = [Row(f"{stem}-{short}", machine, cpu, check, expect, stop)
        for stem, machine, check, expect, stop in CHECKS
        for short, cpu in CPUS.items()]


def parse(lines):
    values = {}
    for line in lines:
        key, sep, value = line.strip().partition("=")
        if sep:
            values.setdefault(key, []).append(value)
    return values


def compare(expect, values):
    faults = []
    for key, expected in expect.items():
        got = values.get(key, [])
        if isinstance(expected, list):
            if [int(v, 16) for v in got] != expected:
                faults.append(f"{key}: got {got}, want {[hex(e) for e in expected]}")
            continue
        if not got:
            faults.append(f"{key}: missing")
        for text in got:
            if not matches(expected, text, values):
                faults.append(f"{key}: got {text}, want {expected!r}")
    return faults


def harness_qemu(row, harness, workdir):
    return Qemu(row.machine, row.cpu, 256, TIMEOUT, workdir).serial("stdio").semihosting(
        row.check).kernel(harness)


def run_to_end(qemu, expect):
    result = qemu.run()
    if result.status is None:
        return result.stdout, [f"no end within {TIMEOUT} s (the harness stopped)"]
    lines = result.stdout.splitlines()
    faults = compare(expect, parse(lines))
    if result.status != 0 or "end ok" not in lines:
        faults.append(f"harness ended with status {result.status}")
    if result.stderr.strip():
        faults.append("qemu: " + result.stderr.strip())
    return result.stdout, faults


def run_to_stop(qemu, stop):
    monitor_path = qemu.monitor()
    halting = threading.Event()

    def seen(_running, line):
        if line.strip() == "halting":
            halting.set()

    # The harness prints the stub table's address first, then "halting"
    # just before its fault.
    with qemu.start(on_line=seen) as running, Monitor(monitor_path) as monitor:
        deadline = time.monotonic() + TIMEOUT
        values = parse(running.lines) if halting.wait(TIMEOUT) else {}
        if not values.get("stub_table"):
            return running.output(), ["the harness never reached its fault"]
        want = int(values["stub_table"][0], 16) + stop
        monitor.wait_for_pc(want, deadline, running.running)
        regs = monitor.registers()
        lines = list(running.lines)
    out = "\n".join(lines) + "\n" + regs
    pc = re.search(r"R15=([0-9a-f]{8})", regs)
    psr = re.search(r"PSR=[0-9a-f]{8} \S+ .*?(\w+32)", regs)
    faults = compare({"stub_table": Masked(0x1f, 0)}, values)
    if not pc or not psr:
        return out, faults + ["no program counter or processor mode in the register dump"]
    if int(pc.group(1), 16) != want:
        faults.append(f"pc {pc.group(1)}, want {want:08x} (stub table + {stop:#x})")
    if psr.group(1) != "hyp32":
        faults.append(f"processor in {psr.group(1)}, want hyp32")
    return out, faults


def run_row(row, args, workdir):
    qemu = harness_qemu(row, args.harness, workdir)
    if row.stop is None:
        out, faults = run_to_end(qemu, row.expect)
    else:
        out, faults = run_to_stop(qemu, row.stop)
    print(out)
    return faults


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row, files={"harness": ("HARNESS",)},
                       tools=("qemu-system-arm",)))
