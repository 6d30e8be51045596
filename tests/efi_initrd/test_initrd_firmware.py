"""The initrd and "dtb=" files under the UEFI test firmware on QEMU's virt
machine: with -kernel, the firmware offers -initrd through LoadFile2 on the
initrd media device path, and its kernel loader's file system holds the
same file as "initrd", which "dtb=" can name.

Environment: IMAGE (the sample image)."""

import os
import random
import sys
import tempfile
import unittest
from dataclasses import dataclass

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "firmware"))
sys.path.insert(0, os.path.join(HERE, "..", "qemu"))
import firmware  # noqa: E402
from run_boot import parse_report  # noqa: E402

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
    Row("initrd offered", "blob", "console=ttyAMA0", console=(LOADED,)),
    Row("no initrd offered", "", "console=ttyAMA0", absent=(LOADED,)),
    Row("dtb= names the loader's initrd file", "dtb", "dtb=initrd console=ttyAMA0",
        console=(FROM_FILE, LOADED)),
    Row("dtb= names a missing file", "dtb", "dtb=/missing.dtb console=ttyAMA0", boots=False,
        console=("EFI stub: ERROR: Failed to open file: missing.dtb",
                 "EFI stub: ERROR: Failed to load device tree!")),
]


class InitrdUnderUefiFirmware(unittest.TestCase):
    def test_rows(self):
        with tempfile.TemporaryDirectory() as tmp:
            blob = os.path.join(tmp, "initrd.bin")
            with open(blob, "wb") as f:
                f.write(random.Random(12345).randbytes(12345))
            tree = os.path.join(tmp, "virt.dtb")
            fw = firmware.FirmwareBoot()
            self.addCleanup(fw.close)
            fw.machine_tree(tree)
            files = {"blob": blob, "dtb": tree}
            for row in ROWS:
                with self.subTest(row=row.name):
                    self.check(row, files)

    def check(self, row, files):
        extra = ["-kernel", os.environ["IMAGE"], "-append", row.append]
        if row.initrd:
            extra += ["-initrd", files[row.initrd]]
        fw = firmware.FirmwareBoot()
        try:
            # A failed boot ends in the firmware's menu: its messages come
            # within seconds.
            _rc, out = fw.edk2({}, extra=extra, timeout=60 if row.boots else 25)
        finally:
            fw.close()
        report = parse_report(out)
        console = firmware.stub_console(out)
        for line in row.console:
            self.assertIn(line, console)
        for line in row.absent:
            self.assertNotIn(line, console)
        if not row.boots:
            self.assertFalse(report.get("end"), "booted despite the failure")
            return
        self.assertTrue(report.get("end"), "no complete report from the kernel:\n" + out[-4000:])
        self.assertNotIn("EFI stub: ERROR", console)
        if not row.initrd:
            self.assertNotIn("chosen.quelm,initrd-start", report)
            return
        cell = lambda key: int(report[key].strip("<>").split()[-1], 16)  # noqa: E731
        start = cell("chosen.quelm,initrd-start")
        end = cell("chosen.quelm,initrd-end")
        self.assertEqual(start % 4096, 0)
        self.assertEqual(end - start, os.path.getsize(files[row.initrd]))


if __name__ == "__main__":
    unittest.main()
