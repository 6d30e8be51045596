"""The main command's boots: the packed image on both roads under QEMU's
virt machine, each followed by one verdict line.  First QEMU's own loader
enters the image (the boot-loader road), then the EDK2 firmware starts it
as a UEFI application (the UEFI road).

  python3 -m support.roads --image IMAGE --kernel KERNEL [--reports] [-- QEMU_ARGS...]

With --reports the kernel is one that reports what it received (the
sample kernel): a road passes when the kernel was entered intact, as the
hand-over promises.  Another kernel that does not report is shown as
"no report", not judged.  Exit status 1 when a road did not reach the
kernel intact."""

import argparse
import shutil
import sys
import tempfile
from dataclasses import dataclass
from typing import List, Optional, Tuple

from support import firmware
from support.project import define, kernel_image
from support.qemu import Qemu
from support.report import Handover, checksum, handover_problems, parse_report

TIMEOUT = 60  # seconds per road
APPEND = "console=ttyAMA0 quelm-run"
MODES = {define("PSR_MODE_SVC"): "SVC", define("PSR_MODE_HYP"): "HYP"}


@dataclass(frozen=True)
class Road:
    name: str
    title: str
    memory_mib: int
    uefi: bool


ROADS = [
    Road("boot-loader road", "QEMU virt, cortex-a15, image loaded by -kernel", 512, False),
    Road("UEFI road", "EDK2 firmware on QEMU virt, cortex-a15, image started as a UEFI "
         "application", 1024, True),
]


def boot(road: Road, image: str, qemu_args: List[str], workdir: str) -> Tuple[Optional[int], str]:
    """Boot the road, showing QEMU's output as it comes; answers QEMU's exit
    status (None: stopped at the time-out) and its output."""
    qemu = Qemu("virt", "cortex-a15", road.memory_mib, TIMEOUT, workdir).serial("stdio")
    qemu.echo = False
    if road.uefi:
        variables = workdir + "/vars.fd"
        shutil.copyfile(firmware.EDK2_VARS, variables)
        qemu.pflash(firmware.EDK2_CODE, variables)
    qemu.semihosting().kernel(image, append=APPEND).extra(qemu_args)
    with qemu.start(on_line=lambda _running, line: print(line, flush=True)) as running:
        status = running.wait()
    return status, running.output()


def verdict(output: str, kernel: bytes, reports: bool, status: Optional[int]) -> Tuple[bool, str]:
    """(whether the road passed, the line that says what it showed)."""
    report = parse_report(output)
    qemu_errors = [line for line in output.splitlines() if line.startswith("qemu-system-arm:")]
    if qemu_errors:
        ended = qemu_errors[0]
    elif status is None:
        ended = "still running after %d s" % TIMEOUT
    else:
        ended = "QEMU ended with status %d" % status
    if not report.entered:
        if not reports and not qemu_errors:
            return True, "no report (this kernel does not report what it received; %s)" % ended
        return False, "FAILED: kernel not entered (%s)" % ended
    if not report.complete:
        return False, "FAILED: kernel entered, but its report is incomplete (%s)" % ended
    mode = report.get("cpsr_mode", "?")
    right = report.get("sum") and int(report["sum"], 16) == checksum(kernel)
    shown = "kernel entered in %s mode, r0=%s r1=%s r2=%s, checksum %s" % (
        MODES.get(int(mode, 16), mode) if mode != "?" else mode, report.get("r0", "?"),
        report.get("r1", "?"), report.get("r2", "?"), "right" if right else "wrong")
    problems = handover_problems(report, Handover(
        kernel, r1=define("UEFI_MACHINE_NUMBER"), fdt=True, modes=tuple(MODES)))
    if problems:
        return False, "FAILED: %s: %s" % (shown, "; ".join(problems))
    return True, "ok: " + shown


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True, help="the packed boot image")
    parser.add_argument("--kernel", required=True, help="the kernel it carries: its raw image or ELF file")
    parser.add_argument("--reports", action="store_true",
                        help="the kernel reports what it received (the sample kernel)")
    parser.add_argument("qemu_args", nargs="*", help="more QEMU arguments (after --)")
    args = parser.parse_args()
    kernel = kernel_image(args.kernel)
    verdicts = []
    with tempfile.TemporaryDirectory(prefix="quelm-run.") as workdir:
        for road in ROADS:
            print("== %s: %s" % (road.name, road.title), flush=True)
            status, output = boot(road, args.image, args.qemu_args, workdir)
            passed, line = verdict(output, kernel, args.reports, status)
            print("== %s verdict: %s" % (road.name, line), flush=True)
            verdicts.append((road.name, passed, line))
    failed = [name for name, passed, _ in verdicts if not passed]
    if failed:
        print("== %s did not reach the kernel intact" % " and the ".join(failed), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
