#!/usr/bin/env python3
"""Checks processor_cache_table as it lies in a linked ELF file (the boot
image or the cache test payload): the 19 rows' ids and masks, each slot a
PC-relative branch to the row's routine or a return in place, and the row
that the dispatch's search selects for chosen main ID register values.

Usage: check_cache_table.py ELF
"""
import struct
import sys

from support.project import ElfFile

RET = None  # slot that returns in place
ROWS = [
    (0x41000000, 0xff00f000, RET, RET, RET),
    (0x41007000, 0xfff8fe00, RET, RET, RET),
    (0x41807200, 0xffffff00, "enable_caches_v4", "disable_caches_v4", RET),
    (0x41007400, 0xff00ff00, "enable_caches_mpu_v3", "disable_caches_mpu_v3", "clean_caches_mpu_v3"),
    (0x41009400, 0xff00ff00, "enable_caches_mpu_v4", "disable_caches_mpu_v4", "clean_caches_mpu_v4"),
    (0x41069260, 0xff0ffff0, "enable_caches_v4", "disable_caches_v4", "clean_caches_v5_test"),
    (0x00007000, 0x0000f000, RET, RET, RET),
    (0x4401a100, 0xffffffe0, "enable_caches_v4", "disable_caches_v4", "clean_caches_v4_evict"),
    (0x6901b110, 0xfffffff0, "enable_caches_v4", "disable_caches_v4", "clean_caches_v4_evict"),
    (0x56056900, 0xffffff00, "enable_caches_v4", "disable_caches_v4", "clean_caches_v4_evict"),
    (0x56158000, 0xfffff000, "enable_caches_v4", "disable_caches_v4", "clean_caches_v5_test"),
    (0x56050000, 0xff0f0000, "enable_caches_v4", "disable_caches_v4", "clean_caches_v5_test"),
    (0x66015261, 0xff01fff1, "enable_caches_v4_invalidating", "disable_caches_v4", "clean_caches_whole_v4"),
    (0x00020000, 0x000f0000, "enable_caches_v4", "disable_caches_v4", "clean_caches_v4_evict"),
    (0x00050000, 0x000f0000, "enable_caches_v4", "disable_caches_v4", "clean_caches_v4_evict"),
    (0x00060000, 0x000f0000, "enable_caches_v4", "disable_caches_v4", "clean_caches_v5_test"),
    (0x0007b000, 0x000ff000, "enable_caches_v6", "disable_caches_v4", "clean_caches_v6"),
    (0x000f0000, 0x000f0000, "enable_caches_v7", "disable_caches_v7", "clean_caches_v7"),
    (0x00000000, 0x00000000, RET, RET, RET),
]

# (MIDR, row the search must select): edge cases of the table, and the
# processors QEMU emulates (as it reports them, and as their manuals do).
MIDR_CASES = [
    (0x41069265, 5), (0x410fc075, 17), (0x41007100, 1), (0x41007310, 6),
    (0x41129200, 13), (0x00000000, 18),
    (0x41807200, 2), (0x418072ff, 2), (0x41807400, 3), (0x41009400, 4), (0x41069260, 5),
    (0x41079260, 18), (0x4401a100, 7), (0x4401a11f, 7), (0x4401a120, 18), (0x6901b11f, 8),
    (0x56056930, 9), (0x56158abc, 10), (0x56456100, 11), (0x66015261, 12),
    (0x66015260, 18), (0x69052100, 14), (0x41069200, 15), (0x4107b362, 16),
    (0x4117b363, 16), (0x410fb767, 17), (0x410fb022, 17),
    (0x414fc0f0, 17), (0x412fc0f1, 17), (0x410fc090, 17), (0x410fc080, 17),
]

RETURN_INSN = 0xe1a0f00e  # mov pc, lr


def read_words(elf, addr, count):
    for sec in elf.sections:
        if sec.addr <= addr and addr + 4 * count <= sec.addr + sec.size and sec.type == 1:
            off = sec.offset + addr - sec.addr
            return list(struct.unpack_from(f"<{count}I", elf.data, off))
    raise SystemExit(f"no section holds {addr:#x}")


def slot_target(insn, addr):
    """Routine address a slot branches to, RET for a return; None if it is
    neither (an absolute load or anything else)."""
    if insn == RETURN_INSN:
        return RET
    if insn & 0xff000000 == 0xea000000:  # B, always
        off = insn & 0xffffff
        off -= (off & 0x800000) << 1
        return (addr + 8 + (off << 2)) & 0xffffffff
    return "other"


def select(rows, midr):
    for i, (rid, mask) in enumerate(rows):
        if (rid ^ midr) & mask == 0:
            return i
    return None


def report(path, what, errors):
    """Prints the errors and a summary line; returns the exit status."""
    for e in errors:
        print("FAIL", e)
    print(f"{path}: {what}, {len(errors)} errors")
    return 1 if errors else 0


def main(path):
    elf = ElfFile(path)
    base, size = elf.symbols["processor_cache_table"]
    errors = []
    if size not in (0, 19 * 20):
        errors.append(f"table size {size}, want {19 * 20}")
    words = read_words(elf, base, 19 * 5)
    names = {v[0]: k for k, v in elf.symbols.items()}
    table = []
    for i, want in enumerate(ROWS):
        row = words[5 * i:5 * i + 5]
        table.append((row[0], row[1]))
        if (row[0], row[1]) != want[:2]:
            errors.append(f"row {i}: id/mask {row[0]:#010x}/{row[1]:#010x}, want "
                          f"{want[0]:#010x}/{want[1]:#010x}")
        for slot, (insn, routine) in enumerate(zip(row[2:], want[2:])):
            addr = base + 20 * i + 8 + 4 * slot
            target = slot_target(insn, addr)
            expect = RET if routine is RET else elf.symbols[routine][0]
            if target != expect:
                got = "return" if target is RET else names.get(target, f"{insn:#010x}")
                errors.append(f"row {i} slot {8 + 4 * slot}: {got}, want {routine or 'return'}")
    for midr, row in MIDR_CASES:
        got = select(table, midr)
        if got != row:
            errors.append(f"MIDR {midr:#010x} selects row {got}, want {row}")
    return report(path, f"{len(ROWS)} rows, {len(MIDR_CASES)} MIDRs checked", errors)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
