"""The UEFI road end to end: the image started as a UEFI application by EDK2
and by U-Boot's bootefi on QEMU's virt machine, through the EFI stub and
the start code into the sample kernel, whose report is checked.

Environment: IMAGE and IMAGE_ELF (the sample image and its ELF), KERNEL
(the raw kernel it carries)."""

import os
import sys
import unittest
import zlib
from dataclasses import dataclass

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "qemu"))
import firmware  # noqa: E402
from run_boot import parse_report  # noqa: E402

APPEND = "quelm-uefi-test console=ttyAMA0"
MODE_SVC = 0x13
MODE_HYP = 0x1a
HYP = "virt,virtualization=on"
MEMRESERVE_TABLE_GUID = "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2"
CPU_STATE_TABLE_GUID = "EF79E4AA-3C3D-4989-B902-07A943E550D2"
RUNTIME_MAP_BASE = 0x20000000
SCTLR_M_C = 0x5


@dataclass(frozen=True)
class Row:
    name: str
    loader: str  # "edk2-volume" (\EFI\BOOT\BOOTARM.EFI), "edk2-kernel" (-kernel/-append),
    #              "uboot-distro" (distro boot finds efi/boot/bootarm.efi), "uboot-script"
    #              (a boot script sets bootargs and runs bootefi)
    cpu: str = "cortex-a15"
    machine: str = "virt"
    append: str = ""  # the load options; "" for none
    mode: int = MODE_SVC
    vamap: bool = True  # runtime services moved to virtual addresses
    messages: bool = True  # the stub's information messages shown


# HYP rows run under U-Boot only: EDK2 for 32-bit ARM stops after its banner
# on virt with virtualization=on, before it loads any image.
ROWS = [
    Row("edk2-a15-volume", "edk2-volume"),
    Row("edk2-a15-kernel", "edk2-kernel", append=APPEND),
    Row("edk2-a7-kernel", "edk2-kernel", cpu="cortex-a7", append=APPEND),
    Row("edk2-a15-novamap", "edk2-kernel", append=APPEND + " efi=novamap", vamap=False),
    Row("edk2-a15-quiet", "edk2-kernel", append="quiet " + APPEND, messages=False),
    Row("edk2-a15-noinitrd", "edk2-kernel", append=APPEND + " noinitrd"),
    Row("uboot-a15-distro", "uboot-distro"),
    Row("uboot-a15-script", "uboot-script", append=APPEND),
    Row("uboot-a7-novamap", "uboot-script", cpu="cortex-a7", append=APPEND + " efi=novamap",
        vamap=False),
    Row("uboot-a15-hyp", "uboot-script", machine=HYP, append=APPEND, mode=MODE_HYP),
]


def run_row(row):
    image = os.environ["IMAGE"]
    fw = firmware.FirmwareBoot(machine=row.machine, cpu=row.cpu)
    try:
        if row.loader == "edk2-volume":
            return fw.edk2({"/EFI/BOOT/BOOTARM.EFI": image})
        if row.loader == "edk2-kernel":
            return fw.edk2({}, extra=("-kernel", image, "-append", row.append))
        files = {"/efi/boot/bootarm.efi": image}
        if row.loader == "uboot-script":
            files["/boot.scr"] = firmware.bootefi_script("efi/boot/bootarm.efi", row.append)
        return fw.uboot(files)
    finally:
        fw.close()


def runtime_descriptors(report):
    """(type, physical, virtual, pages) of each runtime descriptor reported."""
    out = []
    for key in sorted(k for k in report if k.startswith("uefi.rt.")):
        out.append(tuple(int(w, 16) for w in report[key].split()))
    return out


class UefiBoots(unittest.TestCase):
    def check_report(self, row, out):
        report = parse_report(out)
        self.assertTrue(report.get("end"), "no complete report from the kernel:\n" + out[-4000:])
        number = lambda key: int(report[key], 16)  # noqa: E731
        with open(os.environ["KERNEL"], "rb") as f:
            kernel = f.read()

        self.assertEqual(number("r0"), 0)
        self.assertEqual(number("r1"), 0xffffffff)
        self.assertEqual(report.get("fdt"), "yes", "r2 holds no device tree")
        self.assertEqual(number("cpsr_mode"), row.mode)
        self.assertEqual(number("sctlr") & SCTLR_M_C, 0, "MMU and data cache off")
        if row.mode == MODE_HYP:
            self.assertEqual(number("hsctlr") & SCTLR_M_C, 0, "HYP MMU and data cache off")
        self.assertEqual(number("sum"), zlib.crc32(kernel), "kernel unpacked intact")
        self.assertEqual(number("fdt.reservations"), 0)

        if row.append:
            self.assertEqual(report.get("chosen.bootargs"), f'"{row.append}"')
        else:
            self.assertNotIn("chosen.bootargs", report)
        self.assertNotIn("chosen.quelm,initrd-start", report)
        for name in ("quelm,uefi-system-table", "quelm,uefi-mmap-start", "quelm,uefi-mmap-size",
                     "quelm,uefi-mmap-desc-size", "quelm,uefi-mmap-desc-ver"):
            self.assertIn("chosen." + name, report)

        self.assertEqual(report.get("uefi.system_table"), "ok")
        guids = [report[k] for k in report if k.startswith("uefi.table.")]
        self.assertEqual(len(guids), number("uefi.tables"))
        self.assertIn(MEMRESERVE_TABLE_GUID, guids)
        self.assertIn(CPU_STATE_TABLE_GUID, guids)

        descriptors = runtime_descriptors(report)
        self.assertEqual(len(descriptors), number("uefi.rt_count"))
        self.assertTrue(descriptors, "the map has no runtime descriptors")
        for _type, phys, virt, _pages in descriptors:
            if row.vamap:
                self.assertGreaterEqual(virt, RUNTIME_MAP_BASE, hex(phys))
                self.assertEqual(virt % 0x10000, phys % 0x10000, hex(phys))
            else:
                self.assertEqual(virt, phys)

        console = firmware.stub_console(out)
        for message in ("EFI stub: Booting Quelm Kernel...", "EFI stub: Exiting boot services..."):
            if row.messages:
                self.assertIn(message, console)
            else:
                self.assertNotIn(message, console)
        self.assertNotIn("EFI stub: ERROR", console)

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row=row.name):
                _rc, out = run_row(row)
                self.check_report(row, out)


if __name__ == "__main__":
    unittest.main()
