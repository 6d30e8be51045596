"""The packing tool's errors and options.

Environment: PACK_IMAGE (the wrapper), KERNEL (a raw kernel image),
KERNEL_ELF (the ELF file it was made from), BOOT_OBJECT and LINKER_SCRIPT
(what the wrapper links against)."""

import hashlib
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from support.project import REPO, ElfFile, define

PACK_SCRIPT = str(REPO / "image" / "pack_image.py")
UEFI_CAPACITY = define("KERNEL_REGION_CAPACITY")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def tree(root):
    """Every entry under root: its kind and its content or link target (for
    a large file its size and time of change)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            elif os.path.isfile(path):
                st = os.stat(path)
                content = digests(path) if st.st_size < 1 << 20 else None
                out[rel] = ("file", st.st_size, st.st_mtime_ns, content)
            else:
                out[rel] = ("other",)
    return out


def digests(*paths):
    return tuple(hashlib.sha256(read(p)).hexdigest() for p in paths)


def payload_of(image_path, elf_path):
    """(kernel the image's payload decodes to, its trailer)."""
    img, sym = read(image_path), ElfFile(elf_path).symbol
    trailer = sym("unpacked_size")
    return lzma.decompress(img[sym("payload_start"):trailer]), img[trailer:trailer + 4]


def bss_word(image_path, elf_path):
    ext = ElfFile(elf_path).symbol("extension_table")
    return struct.unpack_from("<I", read(image_path), ext + 12)[0]


class PackTool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pack-test.")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.out = os.path.join(self.tmp, "out.img")
        self.kernel = read(os.environ["KERNEL"])

    def path(self, name):
        return os.path.join(self.tmp, name)

    def pack(self, *args, env=None, cwd=None):
        return subprocess.run([os.environ["PACK_IMAGE"], *args], capture_output=True,
                              text=True, env=env, cwd=cwd)

    def assert_fails(self, res, text):
        self.assertNotEqual(res.returncode, 0)
        self.assertIn(text, res.stderr)
        self.assertFalse(os.path.exists(self.out), "no partial output")
        self.assertEqual([f for f in os.listdir(self.tmp) if f.endswith(".tmp")], [])

    def assert_clean_error(self, res, code, text):
        """One line of error (after the usage line for a bad option)."""
        self.assertEqual(res.returncode, code, res.stderr)
        lines = res.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1 if code == 1 else 2, res.stderr)
        self.assertIn(text, lines[-1])
        self.assertNotIn("wrote", res.stdout)

    def test_errors_leave_no_output(self):
        """Each bad input: a one-line error naming the path, its exit code,
        and nothing in the folder written or changed, an earlier image and
        a same-named temporary file included."""
        kernel, kernel_elf = os.environ["KERNEL"], os.environ["KERNEL_ELF"]
        elf = read(kernel_elf)
        write(self.out, b"old image")
        write(self.out + ".tmp", b"precious")
        os.mkdir(self.path("dir.img"))
        os.mkfifo(self.path("fifo.img"))
        write(self.path("empty.bin"), b"")
        with open(self.path("huge.bin"), "wb") as f:  # sparse: no disk space taken
            f.truncate((1 << 32) + 1)
        write(self.path("x86.elf"), elf[:18] + struct.pack("<H", 3) + elf[20:])
        write(self.path("entry.elf"), elf[:24] + struct.pack("<I", 4) + elf[28:])
        write(self.path("cut.elf"), elf[:60])
        missing, kept = self.path("missing.bin"), self.path("kept.elf")
        cases = [
            # (arguments, message fragment, exit code)
            ([missing, "-o", self.out], f"{missing}: no such kernel image", 1),
            ([self.tmp, "-o", self.out], f"{self.tmp}: is a directory, not a kernel image", 1),
            (["/dev/null", "-o", self.out], "/dev/null: is not a regular file", 1),
            ([self.path("empty.bin"), "-o", self.out], "empty.bin: the kernel image is empty", 1),
            ([self.path("huge.bin"), "-o", self.out],
             "huge.bin: the kernel image is 0x100000001 bytes", 1),
            ([self.path("x86.elf"), "-o", self.out], "x86.elf: not an ARM ELF file", 1),
            ([self.path("entry.elf"), "-o", self.out],
             "entry.elf: entry point 0x4 is not the first loadable byte", 1),
            ([self.path("cut.elf"), "-o", self.out], "cut.elf: the program header table", 1),
            ([kernel_elf, "-o", self.out, "--bss-size", "16"], "--bss-size is for raw images", 1),
            ([kernel, "-o", self.path("dir.img"), "--elf", kept], "dir.img: is a directory", 1),
            ([kernel, "-o", self.out, "--elf", self.path("dir.img")], "dir.img: is a directory", 1),
            ([kernel, "-o", self.path("fifo.img")], "fifo.img: is not a regular file", 1),
            ([kernel, "-o", self.path("none/out.img")], "none/out.img: cannot write", 1),
            ([kernel, "-o", self.out, "--elf", self.out], "the same file", 1),
            ([kernel, "-o", self.out, "--bss-size", "zz"], "--bss-size: invalid", 2),
            ([kernel, "-o", self.out, "--bss-size", "0x100000000"], "must fit in 32 bits", 2),
        ]
        before = tree(self.tmp)
        for args, text, code in cases:
            with self.subTest(text=text):
                self.assert_clean_error(self.pack(*args), code, text)
                self.assertEqual(tree(self.tmp), before)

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
        self.assertEqual(bss_word(self.out, elf), 0x12340)

    def test_elf_kernel_gives_raw_image_and_bss_size(self):
        """The ELF's loadable bytes are the raw image that objcopy makes of
        it; its zero-initialised size is what lies past them up to the end
        of .bss."""
        elf = self.path("out.elf")
        res = self.pack(os.environ["KERNEL_ELF"], "-o", self.out, "--elf", elf)
        self.assertEqual(res.returncode, 0, res.stderr)
        bss = ElfFile(os.environ["KERNEL_ELF"]).section(".bss")
        self.assertEqual(payload_of(self.out, elf),
                         (self.kernel, len(self.kernel).to_bytes(4, "little")))
        self.assertEqual(bss_word(self.out, elf), bss.addr + bss.size - len(self.kernel))
        self.assertGreater(bss.size, 0)

    def test_packs_the_named_kernel_whatever_lies_in_the_folders(self):
        """A payload.bin in the working folder, the kernel itself named
        payload.bin, and earlier temporary names beside the output (a file,
        and a link to a file) change nothing but the output."""
        work = self.path("work")
        os.mkdir(work)
        write(os.path.join(work, "payload.bin"), b"\xfd7zXZ\0" + b"stray" * 4000)
        own = self.path("own")
        os.mkdir(own)
        write(os.path.join(own, "payload.bin"), self.kernel)
        write(self.path("victim.txt"), b"victim")
        write(self.out + ".tmp", b"precious")
        os.symlink(self.path("victim.txt"), self.out + ".elf.tmp")
        for cwd, kernel in ((work, os.environ["KERNEL"]), (own, "payload.bin")):
            with self.subTest(cwd=cwd):
                before = tree(self.tmp)
                elf = self.out + ".elf"
                res = self.pack(kernel, "-o", self.out, "--elf", elf, cwd=cwd)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(payload_of(self.out, elf),
                                 (self.kernel, len(self.kernel).to_bytes(4, "little")))
                after = tree(self.tmp)
                for name in ("out.img", "out.img.elf"):
                    before.pop(name, None)
                    after.pop(name)
                self.assertEqual(after, before)

    def test_concurrent_packs_each_leave_a_whole_image(self):
        """Packs of two kernels into one image and ELF at once: each either
        fails cleanly or succeeds, and the pair left behind is one pack's
        whole output."""
        kernels = [os.environ["KERNEL"], self.path("other.bin")]
        write(kernels[1], self.kernel + b"other kernel" * 100)
        alone = []
        for i, kernel in enumerate(kernels):
            img, elf = self.path(f"alone{i}.img"), self.path(f"alone{i}.elf")
            self.assertEqual(self.pack(kernel, "-o", img, "--elf", elf).returncode, 0)
            alone.append(digests(img, elf))
        self.assertNotEqual(alone[0], alone[1])
        out_dir = self.path("shared")
        os.mkdir(out_dir)
        img, elf = os.path.join(out_dir, "s.img"), os.path.join(out_dir, "s.elf")
        for _ in range(4):
            procs = [subprocess.Popen([os.environ["PACK_IMAGE"], k, "-o", img, "--elf", elf],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for k in kernels]
            succeeded = 0
            for proc in procs:
                out, err = proc.communicate()
                if proc.returncode == 0:
                    self.assertIn(f"wrote {img}", out)
                    succeeded += 1
                else:
                    self.assertNotIn("Traceback", err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
            self.assertGreater(succeeded, 0)
            self.assertIn(digests(img, elf), alone)
            self.assertEqual(sorted(os.listdir(out_dir)), ["s.elf", "s.img"])

    def test_uefi_capacity_warning(self):
        """A kernel that the EFI stub's region cannot hold is still packed
        (boot loaders have no such limit), with a warning naming the limit."""
        size = len(self.kernel)
        for bss, warns in ((UEFI_CAPACITY - size, False), (UEFI_CAPACITY - size + 1, True)):
            with self.subTest(bss=bss):
                res = self.pack(os.environ["KERNEL"], "-o", self.out, "--bss-size", str(bss))
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn("wrote", res.stdout)
                self.assertEqual("warning" in res.stderr, warns, res.stderr)
                if warns:
                    self.assertIn(f"more than the {UEFI_CAPACITY:#x}", res.stderr)

    def test_link_failures(self):
        """Code that would need a run-time fix-up or a constructor run, or a
        section the layout does not place, fails the link, named."""
        cases = [
            # (file, source, symbol to keep, message fragment)
            ("bad.S", '\t.section .data.bad, "aw"\n\t.global bad_pointer\n'
                      '\t.type bad_pointer, %object\nbad_pointer:\n'
                      '\t.word loader_entry\n\t.size bad_pointer, 4\n',
             "bad_pointer", "absolute address at bad_pointer"),
            ("init.cc", "struct Pair { int a, b; };\nint f() { return 42; }\n"
                        "Pair pair = {1, f()};\n",
             None, ".init_array, .ctors), which nothing in the image runs: _GLOBAL__sub_I_"),
            ("orphan.cc", "int f() { return 42; }\nint v = f();\n"
                          "extern \"C\" int read_v() { return v; }\n",
             "read_v", "orphan section `.bss.v'"),
        ]
        for name, source, keep, text in cases:
            with self.subTest(name=name):
                src = self.path(name)
                with open(src, "w") as f:
                    f.write(source)
                bad_o, boot_o = self.path(name + ".o"), self.path(name + ".boot.o")
                compiler = "arm-none-eabi-as" if name.endswith(".S") else "arm-none-eabi-g++"
                flags = [] if name.endswith(".S") else ["-fpie", "-fdata-sections", "-Os", "-c"]
                subprocess.run([compiler, *flags, "-o", bad_o, src], check=True)
                subprocess.run(["arm-none-eabi-ld", "-r", "-o", boot_o,
                                os.environ["BOOT_OBJECT"], bad_o], check=True)
                # --keep-symbol keeps the section alive through --gc-sections.
                res = subprocess.run(
                    [sys.executable, PACK_SCRIPT, "--boot-object", boot_o,
                     "--linker-script", os.environ["LINKER_SCRIPT"], os.environ["KERNEL"],
                     "-o", self.out, *(["--keep-symbol", keep] if keep else [])],
                    capture_output=True, text=True)
                self.assert_fails(res, text)


if __name__ == "__main__":
    unittest.main()
