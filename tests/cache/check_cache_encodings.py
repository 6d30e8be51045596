#!/usr/bin/env python3
"""Checks, by disassembling a linked ELF file, the cache routines of the
processors that QEMU cannot emulate (protection-unit, DEC, Intel, Marvell
and Faraday rows): the CP15 operations each one performs in code order,
the constants it programs, and that the clean routines return at once
while caches_deferred (r4 bit 0) is set.  Also checks that the MMU
switch-on keeps its control-register write, read-back and return within
one 32-byte block.

Usage: check_cache_encodings.py ELF
"""
import re
import subprocess
import sys

from check_cache_table import report
from support.project import ElfFile

OBJDUMP = "arm-none-eabi-objdump"

CTRL, DRAIN, ICINV, DCINV, IDCINV = "c1,c0,0", "c7,c10,4", "c7,c5,0", "c7,c6,0", "c7,c7,0"
TLB, UINV = "c8,c7,0", "c7,c0,0"

# Routine: (CP15 operations in code order, as "mcr|mrc CRn,CRm,opc2";
# immediates it must move into a register).
EXPECTED = {
    "enable_caches_mpu_v4": (
        ["mcr c6,c7,0", "mcr c6,c7,1", "mcr c2,c0,0", "mcr c2,c0,1", "mcr c3,c0,0",
         "mcr c5,c0,1", "mcr c5,c0,0", "mcr " + DRAIN, "mcr " + ICINV, "mcr " + DCINV,
         "mrc " + CTRL, "mcr " + CTRL, "mcr " + ICINV, "mcr " + DCINV],
        {0x3f, 0x80, 0xc000, 0x1000, 0x2d}),
    "enable_caches_mpu_v3": (
        ["mcr c6,c7,0", "mcr c2,c0,0", "mcr c3,c0,0", "mcr c5,c0,0", "mcr " + UINV,
         "mrc " + CTRL, "mcr " + CTRL, "mcr " + UINV],
        {0x3f, 0x80, 0xc000, 0x0d}),
    "enable_caches_v4_invalidating": (
        ["mcr " + IDCINV, "mcr " + DRAIN, "mcr " + TLB, "mrc " + CTRL, "mcr " + TLB],
        {0x1000}),
    "load_translation_and_enable": (
        ["mcr c2,c0,0", "mcr c3,c0,0", "mcr " + CTRL, "mrc " + CTRL], {0x0d}),
    "disable_caches_mpu_v4": (
        ["mrc " + CTRL, "mcr " + CTRL, "mcr " + DRAIN, "mcr " + DCINV, "mcr " + ICINV], {0x0d}),
    "disable_caches_mpu_v3": (["mrc " + CTRL, "mcr " + CTRL, "mcr " + UINV], {0x0d}),
    "disable_caches_v4": (["mrc " + CTRL, "mcr " + CTRL, "mcr " + IDCINV, "mcr " + TLB], {0x0d}),
    "clean_caches_mpu_v4": (["mcr c7,c14,2", "mcr " + ICINV, "mcr " + DRAIN],
                            {7 << 5, 63 << 26, 1 << 26, 1 << 5}),
    "clean_caches_mpu_v3": (["mcr " + UINV], set()),
    "clean_caches_whole_v4": (["mcr c7,c14,0", "mcr " + ICINV, "mcr " + DRAIN], set()),
    "clean_caches_v4_evict": (["mrc c0,c0,1", "mcr " + ICINV, "mcr " + DCINV, "mcr " + DRAIN],
                              {0x10000, 32, 1024, 8, 0x3f}),
}
RETURNS_AT_ONCE_WHEN_DEFERRED = ["clean_caches_mpu_v3", "clean_caches_mpu_v4",
                                 "clean_caches_whole_v4", "clean_caches_v5_test",
                                 "clean_caches_v4_evict"]

FUNC = re.compile(r"^([0-9a-f]+) <(\w+)>:")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)$")
CP15 = re.compile(r"^(mcr|mrc)\s+15, (\d), \w+, cr(\d+), cr(\d+), \{(\d)\}")
IMM = re.compile(r"#(-?\d+)")


def disassemble(path):
    """{routine: [(address, text)]} of the linked file, each routine cut at
    its symbol's size (data without a symbol may follow it)."""
    sizes = {name: size for name, (_, size) in ElfFile(path).symbols.items()}
    out, current, end = {}, None, 0
    text = subprocess.run([OBJDUMP, "-d", path], check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        m = FUNC.match(line)
        if m:
            current = out.setdefault(m.group(2), [])
            end = int(m.group(1), 16) + sizes.get(m.group(2), 0)
            continue
        m = INSN.match(line)
        if m and current is not None and int(m.group(1), 16) < end:
            current.append((int(m.group(1), 16), m.group(3).split(";")[0].split("@")[0].strip()))
    return out


def check(path):
    code = disassemble(path)
    errors = []
    for name, (ops, imms) in EXPECTED.items():
        insns = code.get(name)
        if not insns:
            errors.append(f"{name}: missing")
            continue
        got, moved = [], set()
        for _, t in insns:
            m = CP15.match(t)
            if m:
                kind, opc1, crn, crm, opc2 = m.groups()
                if opc1 != "0":
                    errors.append(f"{name}: {t}: opc1 must be 0")
                got.append(f"{kind} c{crn},c{crm},{opc2}")
            elif re.match(r"(mov|mvn|orr|sub|subs|bic|add)\b", t):
                moved |= {int(v) & 0xffffffff for v in IMM.findall(t)}
        if got != ops:
            errors.append(f"{name}: CP15 operations {got}, want {ops}")
        if not imms <= moved:
            errors.append(f"{name}: constants {sorted(imms - moved)} not found")
    for name in RETURNS_AT_ONCE_WHEN_DEFERRED:
        head = [t for _, t in code.get(name, [])[:2]]
        if head != ["tst\tr4, #1", "movne\tpc, lr"]:
            errors.append(f"{name}: does not return at once while deferred: {head}")
    # The control-register write, its read-back and the return share one
    # aligned 32-byte block.
    tail = [a for a, _ in code.get("load_translation_and_enable", [])][-3:]
    if len(tail) != 3 or tail[0] // 32 != tail[-1] // 32:
        errors.append(f"load_translation_and_enable: last three instructions at {tail}")
    return report(path, f"{len(EXPECTED)} routines disassembled", errors)


if __name__ == "__main__":
    sys.exit(check(sys.argv[1]))
