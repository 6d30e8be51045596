#!/usr/bin/env python3
"""Kernel placement and page services on real firmware.

Links placement_app.cc in place of the stub's entry into the image's boot
object, packs the sample kernel with it, boots the result from a FAT disk
under QEMU and reads the app's report from the serial console."""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "firmware"))
import firmware  # noqa: E402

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
        if kernel % 0x200000 != 0x8000 or reserve != kernel - 0x5000:
            problems.append(f"kernel 0x{kernel:x} and region 0x{reserve:x} do not match")
    for name in CHECKS:
        if f"placement check {name}: ok" not in serial:
            problems.append(f"check '{name}' not passed")
    if "FAILED" in serial:
        problems.append("a check failed")
    if "placement done" not in serial:
        problems.append("the app did not finish")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--arm-build", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--firmware", choices=["edk2", "uboot"], required=True)
    args = parser.parse_args()
    return firmware.run_test_app(args.arm_build, args.kernel,
                                 os.path.join(HERE, "placement_app.cc"), check_report,
                                 "placement", firmware_name=args.firmware)


if __name__ == "__main__":
    sys.exit(main())
