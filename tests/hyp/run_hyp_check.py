#!/usr/bin/env python3
"""Runs one row of the hypervisor-mode stub checks: boots the test harness
under QEMU with the row's machine, processor and check name (passed as the
semihosting command line), and compares the harness's "key=value" report
with the row's expectations.  Rows whose check stops the processor for good
are read through the QEMU monitor instead: the program counter must sit at
the given offset of the stub's vector table, in HYP mode.

  run_hyp_check.py --list
  run_hyp_check.py --harness hyp-harness.bin --row NAME
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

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


GIC_FIELD = 0xf0000000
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
    "changed": Subset("r4", "r7"), "mode": 0x1a,
}

CHECKS = [
    # (row stem, machine, check, expectations, stop offset or None)
    ("setup", VIRT, "setup",
     {**SETUP, "id_pfr1": Masked(GIC_FIELD, 0)}, None),
    ("setup-gicv3", VIRT_GICV3, "setup",
     {**SETUP, "id_pfr1": Masked(GIC_FIELD, 0x10000000), "pre.ich_hcr": 1,
      "icc_hsre": Masked(0x9, 0x9), "ich_hcr": 0}, None),
    ("not-hyp", "virt", "not-hyp",
     {"entry_mode": 0x13, "changed": "r4", "r4": 0x13, "mode": 0x13}, None),
    ("set-vector-base", VIRT, "set-vector-base",
     {"mode": 0x13, "call.changed": "r0,r1", "call.r0": 0,
      "call.r1": Same("probe_vectors"), "call.spsr": 0x800001da,
      "hvbar_seen": Same("probe_vectors"), "again.r0": 0,
      "hvbar": Same("stub_table")}, None),
    ("bad-call", VIRT, "bad-call",
     {"mode": 0x13, "call": [2, 3, 0x80000000, 0xffffffff],
      "call.r0": 0x0badca11, "call.changed": "r0",
      "hvbar": Same("stub_table")}, None),
    ("jump", VIRT, "jump",
     {"mode": 0x13, "jump.mode": 0x1a, "jump.hvbar": Same("stub_table"),
      "jump.kept": 11, "mode_after": 0x13}, None),
    ("hvc-in-hyp", VIRT, "hvc-in-hyp", {}, 0x08),
    ("undefined-in-hyp", VIRT, "undefined-in-hyp", {}, 0x04),
]
CPUS = {"a15": "cortex-a15", "a7": "cortex-a7"}

ROWS = {f"{stem}-{short}": (machine, cpu, check, expect, stop)
        for stem, machine, check, expect, stop in CHECKS
        for short, cpu in CPUS.items()}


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


def qemu_command(qemu, machine, cpu, check, harness, monitor):
    return [qemu, "-M", machine, "-cpu", cpu, "-m", "256", "-display", "none", "-nic", "none",
            "-serial", "stdio", "-monitor", monitor,
            "-semihosting-config", f"enable=on,target=native,arg={check}",
            "-kernel", harness]


def run_to_end(cmd, expect):
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if e.stdout else ""
        return out, [f"no end within {TIMEOUT} s (the harness stopped)"]
    lines = run.stdout.splitlines()
    faults = compare(expect, parse(lines))
    if run.returncode != 0 or "end ok" not in lines:
        faults.append(f"harness ended with status {run.returncode}")
    if run.stderr.strip():
        faults.append("qemu: " + run.stderr.strip())
    return run.stdout, faults


def monitor_command(path, command):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.settimeout(0.5)
        s.sendall(command.encode() + b"\n")
        reply = b""
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                if b"PSR=" in reply:
                    break
                continue
            if not chunk:
                break
            reply += chunk
        return reply.decode(errors="replace")


def run_to_stop(cmd_for, stop):
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "monitor")
        proc = subprocess.Popen(cmd_for(f"unix:{sock},server=on,wait=off"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        lines, halting = [], threading.Event()

        def reader():
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if line.strip() == "halting":
                    halting.set()
        threading.Thread(target=reader, daemon=True).start()
        try:
            if not halting.wait(TIMEOUT):
                return "\n".join(lines), ["the harness never reached its fault"]
            time.sleep(0.3)  # let the processor settle in its endless branch
            regs = monitor_command(sock, "info registers")
        finally:
            proc.kill()
            proc.wait()
    out = "\n".join(lines) + "\n" + regs
    values = parse(lines)
    pc = re.search(r"R15=([0-9a-f]{8})", regs)
    psr = re.search(r"PSR=[0-9a-f]{8} \S+ .*?(\w+32)", regs)
    faults = compare({"stub_table": Masked(0x1f, 0)}, values)
    if not pc or not psr or not values.get("stub_table"):
        return out, faults + ["no program counter or stub table address to compare"]
    want = int(values["stub_table"][0], 16) + stop
    if int(pc.group(1), 16) != want:
        faults.append(f"pc {pc.group(1)}, want {want:08x} (stub table + {stop:#x})")
    if psr.group(1) != "hyp32":
        faults.append(f"processor in {psr.group(1)}, want hyp32")
    return out, faults


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true", help="print the row names")
    ap.add_argument("--row")
    ap.add_argument("--harness")
    ap.add_argument("--qemu", default=shutil.which("qemu-system-arm") or "qemu-system-arm")
    args = ap.parse_args()
    if args.list:
        print(";".join(ROWS))
        return 0
    if args.row not in ROWS or not args.harness:
        ap.error("--row must name a row (see --list) and --harness the raw image")
    machine, cpu, check, expect, stop = ROWS[args.row]

    def cmd_for(monitor):
        return qemu_command(args.qemu, machine, cpu, check, args.harness, monitor)

    if stop is None:
        out, faults = run_to_end(cmd_for("none"), expect)
    else:
        out, faults = run_to_stop(cmd_for, stop)
    print(out)
    for fault in faults:
        print("FAIL:", fault)
    print(f"{args.row}: {'FAILED' if faults else 'passed'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
