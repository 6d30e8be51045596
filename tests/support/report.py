"""The sample kernel's report and the checks of what it was handed.

The sample kernel writes "QK key=value" lines on the UART (registers 0-2,
processor mode, control registers, where it runs, its size and checksum,
the device tree's /chosen, the UEFI tables) and "QK end" last."""

import re
import zlib
from dataclasses import dataclass
from typing import Collection, List, Optional

from support.project import define


class CheckFailed(Exception):
    """A check of a run failed; the message says which."""


def check(condition: object, message: str):
    if not condition:
        raise CheckFailed(message)


class Report(dict):
    """The report's keys and values (text as printed); complete once the
    kernel wrote its last line."""

    complete: bool = False
    entered: bool = False  # the kernel wrote at least one line

    def number(self, key: str) -> int:
        check(key in self, "the report has no %s" % key)
        return int(self[key], 16)


def parse_report(text: str) -> Report:
    report = Report()
    for line in text.splitlines():
        if line == "QK end":
            report.complete = True
            continue
        m = re.match(r"QK ([^=]+)=(.*)$", line)
        if m:
            report.entered = True
            report[m.group(1)] = m.group(2)
    return report


def checksum(data: bytes) -> int:
    """The checksum the kernel reports of its own image."""
    return zlib.crc32(data)


@dataclass(frozen=True)
class Handover:
    """What the kernel must have been handed.  Registers and the load
    address left None are not checked."""
    kernel: bytes  # the kernel's file: size and checksum must match
    r1: Optional[int] = None
    r2: Optional[int] = None
    fdt: bool = False  # r2 must hold a device tree
    modes: Collection[int] = (define("PSR_MODE_SVC"),)
    load: Optional[int] = None


def handover_problems(report: Report, want: Handover) -> List[str]:
    """What differs from the hand-over the boot image promises (r0 = 0, the
    row's r1 and r2, a privileged mode, MMU and data cache off, the kernel
    intact at its address); empty when all holds."""
    if not report.complete:
        return ["the kernel's report is missing or incomplete"]
    problems = []

    def expect(condition: object, message: str):
        if not condition:
            problems.append(message)

    try:
        expect(report.number("r0") == 0, "r0 = %s, not 0" % report["r0"])
        if want.r1 is not None:
            expect(report.number("r1") == want.r1, "r1 = %s, want 0x%08x" % (report["r1"], want.r1))
        if want.r2 is not None:
            expect(report.number("r2") == want.r2, "r2 = %s, want 0x%08x" % (report["r2"], want.r2))
        if want.fdt:
            expect(report.get("fdt") == "yes", "r2 = %s holds no device tree" % report.get("r2"))
        mode = report.number("cpsr_mode")
        expect(mode in want.modes, "processor mode 0x%x, want %s"
               % (mode, " or ".join("0x%x" % m for m in sorted(want.modes))))
        off = define("SCTLR_M_BIT") | define("SCTLR_C_BIT")
        sctlr = report.number("sctlr")
        expect(not sctlr & off, "SCTLR 0x%08x: MMU or data cache on" % sctlr)
        if mode == define("PSR_MODE_HYP"):
            hsctlr = report.number("hsctlr")
            expect(not hsctlr & (define("HSCTLR_M_BIT") | define("HSCTLR_C_BIT")),
                   "HSCTLR 0x%08x: HYP MMU or data cache on" % hsctlr)
        if want.load is not None:
            load = report.number("load")
            expect(load == want.load, "kernel entered at 0x%08x, want 0x%08x" % (load, want.load))
        expect(report.number("size") == len(want.kernel),
               "kernel size %s, its file has 0x%x bytes" % (report["size"], len(want.kernel)))
        expect(report.number("sum") == checksum(want.kernel),
               "kernel checksum %s, its file has 0x%08x: the kernel was not unpacked intact"
               % (report["sum"], checksum(want.kernel)))
    except CheckFailed as missing:
        problems.append(str(missing))
    return problems


def check_handover(report: Report, want: Handover):
    """handover_problems, raised as one CheckFailed."""
    problems = handover_problems(report, want)
    check(not problems, "; ".join(problems))
