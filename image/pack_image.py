#!/usr/bin/env python3
"""Pack a kernel into the boot image.

The kernel is its raw image, entered at its first byte, or its ARM ELF
file, from which the raw image (the loadable segments) and the size of its
zero-initialised data are taken.  The raw image is compressed as one .xz
stream (CRC32 check, ARM branch filter then LZMA2 with a 32 MiB dictionary),
followed by its little-endian 32-bit size, and linked after the boot code.
The result is both a raw ARM boot image and a PE32 UEFI application.

Before anything is written the payload is read back out of the linked image
and checked to decode to the kernel.  The image and the ELF are written
through temporary files of this run and renamed into place at the end: on
any failure neither is written, and no other file is touched."""

import argparse
import contextlib
import fcntl
import lzma
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf_file  # noqa: E402

XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=dict=32MiB"]

# The trailer and the extension table hold 32-bit sizes.
MAX_SIZE = 0xFFFFFFFF
CHUNK = 1 << 20

# Words that hold link-time addresses on purpose: they are read as offsets
# (header, extension table) or as link-time constants (link_info_block),
# or fixed up at run time (global_table, every word of it; its size comes
# from the ELF).  No other absolute word may exist.
LINK_TIME_WORDS = [("image_header", 0x1000), ("extension_table", 28), ("link_info_block", 20)]
FIXED_UP_TABLE = "global_table"
# Tables that would need run-time fix-ups or a dynamic loader: each must be
# absent or empty.
EMPTY_SECTIONS = (".got", ".got.plt", ".plt", ".rel.dyn", ".dynamic",
                  ".iplt", ".igot.plt", ".rel.iplt")
# Where the linker script gathers C++ dynamic initialisers and finalisers.
INITIALISERS = ".init_array"


class PackError(Exception):
    pass


def run(cmd, what, cwd, stdin=None, stdout=subprocess.PIPE):
    try:
        res = subprocess.run(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd)
    except OSError as e:
        raise PackError(f"{what}: cannot run {cmd[0]}: {e.strerror}")
    if res.returncode != 0:
        raise PackError(f"{what} failed:\n{res.stderr.decode(errors='replace').strip()}")
    return res.stdout


def find_tool(name):
    path = shutil.which(name)
    if path is None:
        raise PackError(f"missing toolchain: {name} not found on PATH "
                        "(install gcc-arm-none-eabi, binutils-arm-none-eabi and xz-utils)")
    return os.path.abspath(path)


def read_up_to(src, count):
    """count bytes of src, fewer only at its end."""
    parts = []
    while count:
        data = src.read(count)
        if not data:
            break
        parts.append(data)
        count -= len(data)
    return b"".join(parts)


def copy_bytes(src, dst, count, path):
    while count:
        data = read_up_to(src, min(count, CHUNK))
        if not data:
            raise PackError(f"{path}: the file got shorter while it was read")
        dst.write(data)
        count -= len(data)


class Kernel:
    """The kernel to pack: an open file holding its raw image, the image's
    size and the size of the zero-initialised data that follows it."""

    def __init__(self, path, bss_option, workdir):
        self.path = path
        self.file = open_kernel(path)
        size = os.fstat(self.file.fileno()).st_size
        if size == 0:
            raise PackError(f"{path}: the kernel image is empty")
        if read_up_to(self.file, 4) != b"\x7fELF":
            self.size, self.bss_size = size, bss_option or 0
            check_size(path, "the kernel image", self.size)
            return
        if bss_option is not None:
            raise PackError(f"{path}: --bss-size is for raw images; "
                            "this ELF kernel gives its own zero-initialised size")
        try:
            layout = elf_file.kernel_layout(self.file)
        except elf_file.ElfError as e:
            raise PackError(f"{path}: {e}")
        if layout.raw_size == 0:
            raise PackError(f"{path}: the ELF kernel's loadable segments hold no bytes")
        check_size(path, "the kernel's raw image", layout.raw_size)
        check_size(path, "the kernel's zero-initialised data", layout.bss_size)
        self.size, self.bss_size = layout.raw_size, layout.bss_size
        raw = os.path.join(workdir, "kernel.bin")
        with open(raw, "wb") as out:
            for at, offset, count in layout.pieces:
                out.seek(at)
                self.file.seek(offset)
                copy_bytes(self.file, out, count, path)
            out.truncate(layout.raw_size)
        self.file.close()
        self.file = open(raw, "rb", buffering=0)

    def stream(self):
        """The raw image, from its first byte."""
        self.file.seek(0)
        return self.file


def open_kernel(path):
    # Opened before it is looked at, and without blocking on a FIFO, so
    # that what is checked is what gets packed.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise PackError(f"{path}: no such kernel image")
    except OSError as e:
        raise PackError(f"{path}: cannot read the kernel image: {e.strerror}")
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        kind = "is a directory" if stat.S_ISDIR(mode) else "is not a regular file"
        raise PackError(f"{path}: {kind}, not a kernel image")
    # Unbuffered: xz reads the same descriptor, from where seek() puts it.
    return os.fdopen(fd, "rb", buffering=0)


def check_size(path, what, size):
    if size > MAX_SIZE:
        raise PackError(f"{path}: {what} is {size:#x} bytes; "
                        f"its 32-bit size holds at most {MAX_SIZE:#x}")


class Output:
    """A file the tool writes: staged in a temporary file that this run
    creates exclusively in the target's directory, then renamed over the
    target.  A symbolic link as the target is followed to where it points."""

    def __init__(self, path):
        self.path = path
        self.target = os.path.realpath(path)
        self.temp = None
        self.committed = None
        try:
            mode = os.stat(self.target).st_mode
        except FileNotFoundError:
            mode = None
        except OSError as e:
            raise PackError(f"{path}: cannot write: {e.strerror}")
        if mode is not None and stat.S_ISDIR(mode):
            raise PackError(f"{path}: is a directory")
        if mode is not None and not stat.S_ISREG(mode):
            raise PackError(f"{path}: is not a regular file")
        self.directory = os.path.dirname(self.target)
        if not os.path.isdir(self.directory):
            raise PackError(f"{path}: cannot write: no such directory {self.directory}")
        if not os.access(self.directory, os.W_OK | os.X_OK):
            raise PackError(f"{path}: cannot write to {self.directory}")

    def stage(self, source):
        try:
            fd, self.temp = tempfile.mkstemp(
                dir=self.directory, prefix=f".{os.path.basename(self.target)}.", suffix=".tmp")
            with os.fdopen(fd, "wb") as out:
                umask = os.umask(0)
                os.umask(umask)
                os.fchmod(out.fileno(), 0o666 & ~umask)
                with open(source, "rb") as src:
                    shutil.copyfileobj(src, out, CHUNK)
                out.flush()
                os.fsync(out.fileno())
                st = os.fstat(out.fileno())
                self.identity = (st.st_dev, st.st_ino)
        except OSError as e:
            raise PackError(f"{self.path}: cannot write: {e.strerror}")

    def commit(self):
        try:
            os.replace(self.temp, self.target)
        except OSError as e:
            raise PackError(f"{self.path}: cannot write: {e.strerror}")
        self.temp, self.committed = None, self.target

    def discard(self):
        """Removes what this run created: its temporary file, and the target
        when the rename already happened and the file there is still ours."""
        for path in (self.temp, self.committed):
            try:
                if path is not None and (path == self.temp or self.is_ours(path)):
                    os.unlink(path)
            except OSError:
                pass

    def is_ours(self, path):
        st = os.stat(path, follow_symlinks=False)
        return (st.st_dev, st.st_ino) == self.identity


@contextlib.contextmanager
def directory_lock(path):
    """An exclusive lock on the folder path, where the file system offers
    one; the renames stay atomic without it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        yield
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:
            pass
        yield
    finally:
        os.close(fd)


def write_outputs(pairs, report):
    """Stages every (Output, source file), then renames them all into place
    and reports, holding a lock on the first output's directory so that
    concurrent packs to the same files do not interleave their renames.  On
    any failure removes what it created."""
    try:
        for out, source in pairs:
            out.stage(source)
        with directory_lock(pairs[0][0].directory):
            for out, _ in pairs:
                out.commit()
            report()
    except BaseException:
        for out, _ in pairs:
            out.discard()
        raise


def check_link(elf):
    """Fail unless every absolute word of the link lies where it is meant
    to, nothing reaches code or data through a GOT or PLT, and nothing
    needs a C++ dynamic initialiser run."""
    init = elf.section(INITIALISERS)
    if init is not None and init.size:
        words = struct.unpack_from(f"<{init.size // 4}I", elf.data, init.offset)
        names = ", ".join(elf.symbol_name_at(w) for w in words)
        raise PackError("the link has C++ dynamic initialisers or finalisers "
                        f"(.init_array, .ctors), which nothing in the image runs: {names}; "
                        "give each static object a constant initialiser")
    gt_start = elf.symbol(FIXED_UP_TABLE)
    gt_size = elf.symbols[FIXED_UP_TABLE][1]
    allowed = [(gt_start, gt_start + gt_size)]
    for name, size in LINK_TIME_WORDS:
        start = elf.symbol(name)
        allowed.append((start, start + size))
    bad = []
    fixed_up = set()
    for addr, rtype in elf.relocations():
        if rtype in elf_file.GOT_OR_PLT_TYPES or rtype >= elf_file.R_ARM_TLS_FIRST:
            bad.append(f"GOT/PLT relocation type {rtype} at {elf.symbol_name_at(addr)}")
        elif rtype == elf_file.R_ARM_ABS32:
            if not any(lo <= addr < hi for lo, hi in allowed):
                bad.append(f"absolute address at {elf.symbol_name_at(addr)} "
                           "(it would need a run-time fix-up)")
            elif gt_start <= addr < gt_start + gt_size:
                fixed_up.add(addr)
    for name in EMPTY_SECTIONS:
        sec = elf.section(name)
        if sec is not None and sec.size:
            bad.append(f"unexpected section {name} ({sec.size} bytes)")
    expected = gt_size // 4
    if len(fixed_up) != expected:
        bad.append(f"global_table has {len(fixed_up)} absolute words, expected {expected}")
    if bad:
        raise PackError("the link is not position independent:\n  " + "\n  ".join(bad))


def decoded(stream):
    """The chunks that stream decodes to as one .xz stream, which must end
    exactly where the data does."""
    dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    view, pos = memoryview(stream), 0
    try:
        while not dec.eof:
            data = b""
            if dec.needs_input:
                if pos >= len(view):
                    raise PackError("the payload's stream in the image ends early")
                data, pos = view[pos:pos + CHUNK], pos + CHUNK
            out = dec.decompress(data, max_length=CHUNK)
            if out:
                yield out
    except lzma.LZMAError as e:
        raise PackError(f"the payload's stream in the image does not decode: {e}")
    if dec.unused_data or pos < len(view):
        raise PackError("bytes follow the payload's stream in the image")


def verify_image(img, elf, kernel, stream, unpacked, bss_size):
    """Reads the payload back out of the image and checks that it is the
    kernel (or the given stream), that the trailer holds its size, and that
    both places that carry the zero-initialised size hold it."""
    sym = elf.symbol
    start, trailer, end = sym("payload_start"), sym("unpacked_size"), sym("payload_end")
    if not start <= trailer == end - 4 <= len(img) - 4:
        raise PackError(f"the payload's bounds in the image are wrong: {start:#x}, "
                        f"{trailer:#x}, {end:#x}")
    found = int.from_bytes(img[trailer:end], "little")
    if found != unpacked:
        raise PackError(f"the image's size trailer holds {found:#x}, not {unpacked:#x}")
    payload = img[start:trailer]
    if stream is not None:
        if payload != stream:
            raise PackError("the payload in the image is not the given stream")
    else:
        src, length = kernel.stream(), 0
        for chunk in decoded(payload):
            if read_up_to(src, len(chunk)) != chunk:
                raise PackError(f"the payload in the image does not decode to {kernel.path} "
                                f"(first difference at or after byte {length:#x})")
            length += len(chunk)
        if src.read(1) or length != unpacked:
            raise PackError(f"the payload in the image decodes to {length:#x} bytes, "
                            f"not the kernel's {unpacked:#x}")
    for name, offset in (("extension_table", 12), ("kernel_bss_size_word", 0)):
        if struct.unpack_from("<I", img, sym(name) + offset)[0] != bss_size:
            raise PackError(f"the image's zero-initialised size at {name} is not {bss_size:#x}")


def gas_string(path):
    """path as an assembler string literal."""
    out = []
    for b in os.fsencode(path):
        out.append(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else f"\\{b:03o}")
    return '"' + "".join(out) + '"'


def payload_source(stream_path, stream_length, bss_size):
    at = gas_string(stream_path)
    return f"""\t.section .payload, "a", %progbits
\t.p2align 0
\t.global payload_start
\t.global unpacked_size
\t.global payload_end
payload_start:
\t.incbin {at}, 0, {stream_length}
unpacked_size:
\t.incbin {at}, {stream_length}, 4
payload_end:

\t@ The kernel's zero-initialised size: a symbol for the extension table,
\t@ and a word for the EFI stub, which reaches it relative to its code.
\t.global kernel_bss_size
\t.set kernel_bss_size, {bss_size:#x}
\t.section .rodata.kernel_bss_size_word, "a", %progbits
\t.p2align 2
\t.global kernel_bss_size_word
\t.type kernel_bss_size_word, %object
kernel_bss_size_word:
\t.word {bss_size:#x}
\t.size kernel_bss_size_word, 4
"""


def pack(args):
    boot_object = os.path.abspath(args.boot_object)
    linker_script = os.path.abspath(args.linker_script)
    output = Output(args.output)
    outputs = [output]
    if args.elf is not None:
        elf_output = Output(args.elf)
        if elf_output.target == output.target:
            raise PackError(f"{args.elf}: the ELF and the image would be the same file")
        outputs.append(elf_output)
    prefix = args.toolchain_prefix
    tools = {t: find_tool(prefix + t) for t in ("as", "ld", "objcopy", "gcc")}
    xz = find_tool("xz")
    for path, what in ((boot_object, "boot code object"), (linker_script, "linker script")):
        if not os.path.isfile(path):
            raise PackError(f"{path}: {what} not found (build the project first)")

    # Every file is named by its absolute path, and every tool runs in the
    # work folder, so nothing from the caller's folder gets into the link.
    with tempfile.TemporaryDirectory(prefix="pack-image.") as tmp:
        stream = None
        if args.xz_stream is not None:
            try:
                with open(args.xz_stream, "rb") as f:
                    stream = f.read()
            except OSError as e:
                raise PackError(f"{args.xz_stream}: cannot read the stream: {e.strerror}")
            kernel = None
            bss_size = args.bss_size or 0
            unpacked = args.unpacked_size if args.unpacked_size is not None else len(stream)
            check_size(args.xz_stream, "the unpacked size", unpacked)
        else:
            kernel = Kernel(os.path.abspath(args.kernel), args.bss_size, tmp)
            bss_size, unpacked = kernel.bss_size, kernel.size

        payload_bin = os.path.join(tmp, "payload.bin")
        with open(payload_bin, "wb") as f:
            if stream is not None:
                f.write(stream)
            else:
                run([xz, *XZ_OPTIONS, "--stdout"], "xz", tmp, stdin=kernel.stream(), stdout=f)
            stream_length = f.tell()
            f.write(unpacked.to_bytes(4, "little"))

        payload_s = os.path.join(tmp, "payload.S")
        with open(payload_s, "w") as f:
            f.write(payload_source(payload_bin, stream_length, bss_size))
        payload_o = os.path.join(tmp, "payload.o")
        run([tools["as"], "-o", payload_o, payload_s], "assembling the payload", tmp)
        libgcc = run([tools["gcc"], "-print-libgcc-file-name"], "locating libgcc",
                     tmp).decode().strip()
        if not os.path.isabs(libgcc) or not os.path.isfile(libgcc):
            raise PackError(f"locating libgcc: {tools['gcc']} names no library ({libgcc})")

        elf = os.path.join(tmp, "image.elf")
        # --fix-v4bx: ARMv4 has no BX; the code is ARM state throughout.
        run([tools["ld"], "-static", "-nostdlib", "--no-undefined", "--gc-sections", "--fix-v4bx",
             "--emit-relocs", "--build-id=none", "--orphan-handling=error", "-T", linker_script,
             *[f"--require-defined={sym}" for sym in args.keep_symbol],
             "-o", elf, boot_object, payload_o, libgcc], "linking the image", tmp)
        image_elf = elf_file.ElfFile(elf)
        check_link(image_elf)

        img = os.path.join(tmp, "image.img")
        run([tools["objcopy"], "-O", "binary", elf, img], "objcopy", tmp)
        with open(img, "rb") as f:
            image = f.read()
        if len(image) != image_elf.symbol("image_end"):
            raise PackError(f"image is {len(image):#x} bytes, "
                            f"image_end says {image_elf.symbol('image_end'):#x}")
        verify_image(image, image_elf, kernel, stream, unpacked, bss_size)

        capacity = image_elf.symbol("kernel_region_capacity")
        if unpacked + bss_size > capacity:
            print(f"pack-image: warning: the kernel takes {unpacked + bss_size:#x} bytes with "
                  f"its zero-initialised data, more than the {capacity:#x} that the EFI stub "
                  "reserves for it: the image boots from a boot loader but not under UEFI",
                  file=sys.stderr)

        sources = [img, elf]
        write_outputs(list(zip(outputs, sources)),
                      lambda: print(f"pack-image: wrote {args.output} ({len(image)} bytes)"))


def integer(text):
    return int(text, 0)


def main(argv=None):
    p = argparse.ArgumentParser(prog="pack-image", description=__doc__.splitlines()[0])
    p.add_argument("kernel", help="the kernel: its raw image, entered at its first byte, "
                   "or its ARM ELF file")
    p.add_argument("-o", "--output", required=True, help="boot image to write")
    p.add_argument("--elf", help="also keep the linked ELF with symbols here")
    p.add_argument("--bss-size", type=integer,
                   help="for a raw image: the size of the kernel's zero-initialised data "
                   "after it (default 0)")
    p.add_argument("--boot-object", required=True, help=argparse.SUPPRESS)
    p.add_argument("--linker-script", required=True, help=argparse.SUPPRESS)
    p.add_argument("--toolchain-prefix", default="arm-none-eabi-", help=argparse.SUPPRESS)
    # Tests only: link a prepared stream as it is (the kernel argument is
    # then ignored), with the given unpacked size.
    p.add_argument("--xz-stream", help=argparse.SUPPRESS)
    p.add_argument("--unpacked-size", type=integer, help=argparse.SUPPRESS)
    # Tests only: keep a section that nothing references through the link.
    p.add_argument("--keep-symbol", action="append", default=[], help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.bss_size is not None and not 0 <= args.bss_size <= MAX_SIZE:
        p.error("--bss-size must fit in 32 bits")
    try:
        pack(args)
    except (PackError, elf_file.ElfError) as e:
        print(f"pack-image: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"pack-image: {where}{e.strerror}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("pack-image: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
