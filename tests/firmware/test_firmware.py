"""Boots of the image under real firmware on QEMU's virt machine.

Environment: IMAGE, IMAGE_BIG, KERNEL, KERNEL_BIG (the sample images and
the raw kernels they carry)."""

import os
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))
import firmware  # noqa: E402
from run_boot import parse_report  # noqa: E402

APPEND = "quelm-firmware-test console=ttyAMA0"
MODE_SVC = 0x13


def value(report, key):
    return int(report[key], 16)


class FirmwareBoots(unittest.TestCase):
    def boot(self, how, files, **kw):
        fw = firmware.FirmwareBoot(**kw)
        self.addCleanup(fw.close)
        rc, out = getattr(fw, how)(files)
        return rc, out

    def assert_kernel_report(self, out, kernel_path, bootargs):
        report = parse_report(out)
        self.assertTrue(report.get("end"), "no complete report from the kernel:\n" + out[-3000:])
        with open(kernel_path, "rb") as f:
            kernel = f.read()
        self.assertEqual(value(report, "r0"), 0)
        self.assertEqual(value(report, "cpsr_mode"), MODE_SVC)
        self.assertEqual(value(report, "sctlr") & 0x5, 0, "MMU and data cache off")
        self.assertEqual(value(report, "sum"), zlib.crc32(kernel), "kernel unpacked intact")
        self.assertEqual(report.get("fdt"), "yes")
        self.assertEqual(report.get("chosen.bootargs"), f'"{bootargs}"')
        return report

    def test_uboot_bootz(self):
        """U-Boot's boot-loader road (extlinux, bootz), with and without the
        self-copy: the kernel gets U-Boot's tree and lands at RAM + 0x8000."""
        for image, kernel in (("IMAGE", "KERNEL"), ("IMAGE_BIG", "KERNEL_BIG")):
            with self.subTest(image=image):
                conf = f"default q\nlabel q\n  kernel /boot.img\n  append {APPEND}\n"
                rc, out = self.boot("uboot", {"/extlinux/extlinux.conf": conf,
                                              "/boot.img": os.environ[image]})
                self.assertIn("Starting kernel", out)
                report = self.assert_kernel_report(out, os.environ[kernel], APPEND)
                self.assertEqual(value(report, "load"), 0x40008000)
                self.assertEqual(rc, 0)

    def test_pe_image_started_by_uefi_firmware(self):
        """EDK2 and U-Boot's UEFI loader accept the PE/COFF headers, load the
        image from the boot volume and call its entry point: the EFI stub
        runs (under EDK2 through to the kernel; tests/firmware/uefi_boot
        checks the whole road)."""
        files = {"/EFI/BOOT/BOOTARM.EFI": os.environ["IMAGE"]}
        _rc, out = self.boot("edk2", files)
        self.assertIn("EFI stub: Booting Quelm Kernel...", out)
        self.assertTrue(parse_report(out).get("end"), "no complete report:\n" + out[-3000:])
        _rc, out = self.boot("uboot", files)
        self.assertIn("Booting /efi\\boot\\bootarm.efi", out)
        self.assertIn("EFI stub: Entering in SVC mode", out)


if __name__ == "__main__":
    unittest.main()
