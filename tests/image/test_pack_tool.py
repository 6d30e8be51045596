"""The packing tool's errors and options.

Environment: PACK_IMAGE (the wrapper), KERNEL (a raw kernel image),
BOOT_OBJECT and LINKER_SCRIPT (what the wrapper links against)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "image"))
import elf_file  # noqa: E402


class PackTool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pack-test.")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.out = os.path.join(self.tmp, "out.img")

    def pack(self, *args, env=None):
        return subprocess.run([os.environ["PACK_IMAGE"], *args], capture_output=True,
                              text=True, env=env)

    def assert_fails(self, res, text):
        self.assertNotEqual(res.returncode, 0)
        self.assertIn(text, res.stderr)
        self.assertFalse(os.path.exists(self.out), "no partial output")
        self.assertEqual([f for f in os.listdir(self.tmp) if f.endswith(".tmp")], [])

    def test_errors_leave_no_output(self):
        empty = os.path.join(self.tmp, "empty.bin")
        open(empty, "wb").close()
        cases = [
            ([os.path.join(self.tmp, "missing.bin"), "-o", self.out], "no such kernel image"),
            ([empty, "-o", self.out], "the kernel image is empty"),
        ]
        for args, text in cases:
            with self.subTest(text=text):
                self.assert_fails(self.pack(*args), text)

    def test_unwritable_output(self):
        ro = os.path.join(self.tmp, "ro")
        os.mkdir(ro)
        os.chmod(ro, 0o500)
        self.addCleanup(os.chmod, ro, 0o700)
        target = os.path.join(ro, "out.img") if os.geteuid() != 0 else os.path.join(
            self.tmp, "no-such-dir", "out.img")
        res = self.pack(os.environ["KERNEL"], "-o", target)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("cannot write", res.stderr)
        self.assertFalse(os.path.exists(target))

    def test_missing_toolchain(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        for tool in ("python3", "xz", "sh"):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        env = dict(os.environ, PATH=bin_dir)
        self.assert_fails(self.pack(os.environ["KERNEL"], "-o", self.out, env=env),
                          "missing toolchain: arm-none-eabi-")

    def test_failure_keeps_existing_output(self):
        with open(self.out, "wb") as f:
            f.write(b"old")
        res = self.pack(os.path.join(self.tmp, "missing.bin"), "-o", self.out)
        self.assertNotEqual(res.returncode, 0)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_bss_size_reaches_extension_table(self):
        elf = os.path.join(self.tmp, "out.elf")
        res = self.pack(os.environ["KERNEL"], "-o", self.out, "--elf", elf, "--bss-size", "0x12340")
        self.assertEqual(res.returncode, 0, res.stderr)
        ext = elf_file.ElfFile(elf).symbol("extension_table")
        with open(self.out, "rb") as f:
            img = f.read()
        self.assertEqual(struct.unpack_from("<I", img, ext + 12)[0], 0x12340)

    def test_absolute_address_outside_global_table_fails_the_link(self):
        src = os.path.join(self.tmp, "bad.S")
        with open(src, "w") as f:
            f.write('\t.section .data.bad, "aw"\n\t.global bad_pointer\n'
                    '\t.type bad_pointer, %object\nbad_pointer:\n'
                    '\t.word loader_entry\n\t.size bad_pointer, 4\n')
        bad_o = os.path.join(self.tmp, "bad.o")
        boot_o = os.path.join(self.tmp, "boot.o")
        subprocess.run(["arm-none-eabi-as", "-o", bad_o, src], check=True)
        # --keep-symbol keeps the section alive through --gc-sections.
        subprocess.run(["arm-none-eabi-ld", "-r", "-o", boot_o, os.environ["BOOT_OBJECT"], bad_o],
                       check=True)
        res = subprocess.run(
            [sys.executable, os.path.join(os.path.dirname(__file__), "..", "..", "image",
                                          "pack_image.py"),
             "--boot-object", boot_o, "--linker-script", os.environ["LINKER_SCRIPT"],
             os.environ["KERNEL"], "-o", self.out, "--keep-symbol", "bad_pointer"],
            capture_output=True, text=True)
        self.assert_fails(res, "absolute address at bad_pointer")


if __name__ == "__main__":
    unittest.main()
