#!/usr/bin/env python3
"""Boots of the image under real firmware on QEMU's virt machine, one row
per boot: U-Boot's boot-loader road (extlinux, bootz), with and without the
self-copy, and the PE/COFF image started as a UEFI application by EDK2 and
by U-Boot's UEFI loader (tests/firmware/uefi_boot checks that whole road).

  test_firmware.py --list
  test_firmware.py --row NAME --small IMAGE KERNEL --big IMAGE KERNEL"""

import sys
from dataclasses import dataclass

from support import firmware, rows
from support.project import define
from support.qemu import MACHINES
from support.report import Handover, check, check_handover, parse_report

APPEND = "quelm-firmware-test console=ttyAMA0"


@dataclass(frozen=True)
class Row:
    name: str
    kernel: str  # "small" or "big": which sample image boots
    uefi: str = ""  # "edk2" or "uboot": started as a UEFI application; "": by bootz


ROWS = [
    Row("uboot-bootz", "small"),
    Row("uboot-bootz-big", "big"),
    Row("edk2-pe", "small", uefi="edk2"),
    Row("uboot-pe", "small", uefi="uboot"),
]


def run_row(row, args, workdir):
    image, kernel_file = getattr(args, row.kernel)
    fw = firmware.FirmwareBoot(workdir)
    if row.uefi:
        # EDK2 and U-Boot's UEFI loader accept the PE/COFF headers, load the
        # image from the boot volume and call its entry point: the EFI stub
        # runs (under EDK2 through to the kernel).
        start = fw.edk2 if row.uefi == "edk2" else fw.uboot
        out = start({"/EFI/BOOT/BOOTARM.EFI": image}).run().stdout
        if row.uefi == "edk2":
            check("EFI stub: Booting Quelm Kernel..." in out, "no stub message:\n" + out[-3000:])
            check(parse_report(out).complete, "no complete report:\n" + out[-3000:])
        else:
            check("Booting /efi\\boot\\bootarm.efi" in out, "U-Boot did not start the image:\n"
                  + out[-3000:])
            check("EFI stub: Entering in SVC mode" in out, "no stub message:\n" + out[-3000:])
        return
    # The kernel gets U-Boot's tree and lands at RAM + the load offset.
    conf = f"default q\nlabel q\n  kernel /boot.img\n  append {APPEND}\n"
    result = fw.uboot({"/extlinux/extlinux.conf": conf, "/boot.img": image}).run()
    out = result.stdout
    print(out[-3000:])
    check("Starting kernel" in out, "U-Boot did not start the kernel")
    with open(kernel_file, "rb") as f:
        kernel = f.read()
    report = parse_report(out)
    check_handover(report, Handover(
        kernel, fdt=True, load=MACHINES["virt"].ram_base + define("KERNEL_LOAD_OFFSET")))
    check(report.get("chosen.bootargs") == f'"{APPEND}"',
          "bootargs %s" % report.get("chosen.bootargs"))
    check(result.status == 0, "QEMU ended with status %s" % result.status)


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row,
                       files={"small": ("IMAGE", "KERNEL"), "big": ("IMAGE", "KERNEL")}))
