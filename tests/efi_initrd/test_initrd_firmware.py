#!/usr/bin/env python3
"""The initrd and "dtb=" files under the UEFI test firmware on QEMU's virt
machine, one row per boot: with -kernel, the firmware offers -initrd
through LoadFile2 on the initrd media device path, and its kernel loader's
file system holds the same file as "initrd", which "dtb=" can name.

  test_initrd_firmware.py --list
  test_initrd_firmware.py --row NAME --image IMAGE"""

import os
import random
import sys
from dataclasses import dataclass

from support import firmware, rows
from support.report import check, parse_report

LOADED = "EFI stub: Loaded initrd from QUELM_EFI_INITRD_MEDIA_GUID device path"
FROM_FILE = "EFI stub: Using DTB from command line"


@dataclass(frozen=True)
class Row:
    name: str
    initrd: str  # "", "blob" (random bytes) or "dtb" (the machine's own tree)
    append: str
    boots: bool = True
    console: tuple = ()  # lines the stub must print
    absent: tuple = ()  # lines it must not print


ROWS = [
    Row("initrd-offered", "blob", "console=ttyAMA0", console=(LOADED,)),
    Row("no-initrd-offered", "", "console=ttyAMA0", absent=(LOADED,)),
    Row("dtb-names-the-loaders-initrd-file", "dtb", "dtb=initrd console=ttyAMA0",
        console=(FROM_FILE, LOADED)),
    Row("dtb-names-a-missing-file", "dtb", "dtb=/missing.dtb console=ttyAMA0", boots=False,
        console=("EFI stub: ERROR: Failed to open file: missing.dtb",
                 "EFI stub: ERROR: Failed to load device tree!")),
]


def initrd_file(row, fw):
    """The row's initrd in the work folder, or None."""
    path = os.path.join(fw.workdir, "initrd.bin")
    if row.initrd == "blob":
        with open(path, "wb") as f:
            f.write(random.Random(12345).randbytes(12345))
    elif row.initrd == "dtb":
        fw.machine_tree(path)
    else:
        return None
    return path


def run_row(row, args, workdir):
    fw = firmware.FirmwareBoot(workdir)
    initrd = initrd_file(row, fw)
    # A failed boot ends in the firmware's menu: its messages come within
    # seconds.
    qemu = fw.edk2({}, timeout=60 if row.boots else 25)
    out = qemu.kernel(args.image, append=row.append, initrd=initrd).run().stdout
    print(out[-4000:])
    report = parse_report(out)
    console = firmware.stub_console(out)
    for line in row.console:
        check(line in console, "the stub did not print " + line)
    for line in row.absent:
        check(line not in console, "the stub printed " + line)
    if not row.boots:
        check(not report.complete, "booted despite the failure")
        return
    check(report.complete, "no complete report from the kernel")
    check("EFI stub: ERROR" not in console, "the stub printed an error")
    if not initrd:
        check("chosen.quelm,initrd-start" not in report, "an initrd without one offered")
        return
    cell = lambda key: int(report[key].strip("<>").split()[-1], 16)  # noqa: E731
    start = cell("chosen.quelm,initrd-start")
    end = cell("chosen.quelm,initrd-end")
    check(start % 4096 == 0, "the initrd starts at 0x%x, not on a page" % start)
    check(end - start == os.path.getsize(initrd), "the initrd is 0x%x bytes" % (end - start))


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row, files={"image": ("IMAGE",)}))
