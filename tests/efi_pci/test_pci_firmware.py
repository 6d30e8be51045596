#!/usr/bin/env python3
"""PCI bus-master shutdown on real firmware.

Boots the sample image whose UEFI entry is pci_app.cc (built by the ARM
build) under the EDK2 firmware on a QEMU virt machine with a PCI Express
root port (a PCI-to-PCI bridge on bus 0), a random-number device behind it
(bus 1) and one on bus 0, then checks the app's report from the serial
console.

  test_pci_firmware.py --list | --row edk2 --app PCI_IMAGE"""

import re
import sys
from dataclasses import dataclass

from support import firmware, rows

DEVICES = ["-device", "pcie-root-port,id=rp1,chassis=1,bus=pcie.0",
           "-device", "virtio-rng-pci,bus=rp1",
           "-device", "virtio-rng-pci,bus=pcie.0"]
LINE = re.compile(r"pci function bus (\d+) class ([0-9a-f]{4}) bme (\d)->(\d) drivers (\d+)->(\d+)")


def check_report(serial):
    """Problems found in the serial output; empty when the run passed."""
    problems = []
    rows = [(int(b), int(c, 16), int(b0), int(b1), int(d0), int(d1))
            for b, c, b0, b1, d0, d1 in LINE.findall(serial)]
    for bus, cls, bme0, bme1, drv0, drv1 in rows:
        where = f"bus {bus} class {cls:04x}"
        if cls == 0x0604 and bme1:
            problems.append(f"{where}: bridge still masters the bus")
        if bus == 0 and drv1 != drv0:
            problems.append(f"{where}: drivers on bus 0 changed {drv0}->{drv1}")
        if bus != 0 and cls != 0x0300 and drv1 != 0:
            problems.append(f"{where}: drivers left off bus 0")
    # The machine must have given every rule something to act on.
    if not any(cls == 0x0604 and bus == 0 and bme0 for bus, cls, bme0, *_ in rows):
        problems.append("no bus-0 bridge that mastered the bus beforehand")
    if not any(bus != 0 and drv0 > 0 for bus, _, _, _, drv0, _ in rows):
        problems.append("no driver-managed function off bus 0 beforehand")
    if not any(bus == 0 and cls != 0x0604 and drv0 > 0 for bus, cls, _, _, drv0, _ in rows):
        problems.append("no driver-managed function on bus 0 beforehand")
    for bad in ("unreadable", "ERROR:", "pci no functions"):
        if bad in serial:
            problems.append(f"'{bad}' in the report")
    if "pci done" not in serial:
        problems.append("the app did not finish")
    return problems


@dataclass(frozen=True)
class Row:
    name: str  # the firmware


ROWS = [Row("edk2")]


def run_row(row, args, workdir):
    return firmware.run_test_app(args.app, check_report, "pci ", workdir, extra=DEVICES)


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row, files={"app": ("PCI_IMAGE",)}))
