#!/usr/bin/env python3
"""Kernel placement and page services on real firmware, one row per
firmware.

Boots the sample image whose UEFI entry is placement_app.cc (built by the
ARM build) from a FAT disk under QEMU and reads the app's report from the
serial console.

  test_memory_placement.py --list | --row NAME --app PLACEMENT_IMAGE"""

import re
import sys
from dataclasses import dataclass

from support import firmware, rows
from support.project import define

CHECKS = ["layout", "region reserved", "tail freed", "pages below a limit",
          "pages given back", "region given back"]


def check_report(serial):
    """Problems found in the serial output; empty when the run passed."""
    problems = []
    m = re.search(r"DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)", serial)
    if m is None:
        problems.append("no placement debug line")
    else:
        kernel, reserve = int(m.group(1), 16), int(m.group(2), 16)
        # The region starts 0x3000 past the kernel's base.
        offset = define("KERNEL_LOAD_OFFSET")
        if kernel % define("KERNEL_BASE_ALIGNMENT") != offset or reserve != kernel - offset + 0x3000:
            problems.append(f"kernel 0x{kernel:x} and region 0x{reserve:x} do not match")
    for name in CHECKS:
        if f"placement check {name}: ok" not in serial:
            problems.append(f"check '{name}' not passed")
    if "FAILED" in serial:
        problems.append("a check failed")
    if "placement done" not in serial:
        problems.append("the app did not finish")
    return problems


@dataclass(frozen=True)
class Row:
    name: str  # the firmware: "edk2" or "uboot"


ROWS = [Row("edk2"), Row("uboot")]


def run_row(row, args, workdir):
    return firmware.run_test_app(args.app, check_report, "placement", workdir,
                                 firmware_name=row.name)


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row, files={"app": ("PLACEMENT_IMAGE",)}))
