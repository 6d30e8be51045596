#!/usr/bin/env python3
"""Pack a raw kernel image into the boot image.

The kernel is compressed as one .xz stream (CRC32 check, ARM branch filter
then LZMA2 with a 32 MiB dictionary), followed by its little-endian 32-bit
size, and linked after the boot code.  The result is both a raw ARM boot
image and a PE32 UEFI application.  Nothing is written to the output path
unless every step succeeded."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf_file  # noqa: E402

XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=dict=32MiB"]

# Words that hold link-time addresses on purpose: they are read as offsets
# (header, extension table) or as link-time constants (link_info_block),
# or fixed up at run time (global_table, every word of it; its size comes
# from the ELF).  No other absolute word may exist.
LINK_TIME_WORDS = [("image_header", 0x1000), ("extension_table", 28), ("link_info_block", 20)]
FIXED_UP_TABLE = "global_table"


class PackError(Exception):
    pass


def run(cmd, what):
    try:
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
    return path


def check_relocations(elf):
    """Fail unless every absolute word of the link lies where it is meant
    to, and nothing reaches code or data through a GOT or PLT."""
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
    for name in (".got", ".got.plt", ".plt", ".rel.dyn", ".dynamic"):
        sec = elf.section(name)
        if sec is not None and sec.size:
            bad.append(f"unexpected section {name} ({sec.size} bytes)")
    expected = gt_size // 4
    if len(fixed_up) != expected:
        bad.append(f"global_table has {len(fixed_up)} absolute words, expected {expected}")
    if bad:
        raise PackError("the link is not position independent:\n  " + "\n  ".join(bad))


def pack(args):
    if not os.path.isfile(args.kernel) and args.xz_stream is None:
        raise PackError(f"{args.kernel}: no such kernel image")
    if args.xz_stream is None and os.path.getsize(args.kernel) == 0:
        raise PackError(f"{args.kernel}: the kernel image is empty")
    prefix = args.toolchain_prefix
    tools = {t: find_tool(prefix + t) for t in ("as", "ld", "objcopy", "gcc")}
    xz = find_tool("xz")
    for path, what in ((args.boot_object, "boot code object"), (args.linker_script, "linker script")):
        if not os.path.isfile(path):
            raise PackError(f"{path}: {what} not found (build the project first)")

    out_dir = os.path.dirname(os.path.abspath(args.output)) or "."
    if not os.path.isdir(out_dir) or not os.access(out_dir, os.W_OK):
        raise PackError(f"{args.output}: cannot write to {out_dir}")

    with tempfile.TemporaryDirectory(prefix="pack-image.") as tmp:
        stream = os.path.join(tmp, "payload.bin")
        if args.xz_stream is not None:
            with open(args.xz_stream, "rb") as f:
                data = f.read()
            unpacked = args.unpacked_size if args.unpacked_size is not None else len(data)
        else:
            unpacked = os.path.getsize(args.kernel)
            data = run([xz, *XZ_OPTIONS, "--stdout", "--keep", args.kernel], "xz")
        if unpacked > 0xFFFFFFFF:
            raise PackError("the kernel image is larger than 4 GiB")
        with open(stream, "wb") as f:
            f.write(data + unpacked.to_bytes(4, "little"))

        payload_s = os.path.join(tmp, "payload.S")
        with open(payload_s, "w") as f:
            f.write(f"""\t.section .payload, "a", %progbits
\t.p2align 0
\t.global payload_start
\t.global unpacked_size
\t.global payload_end
payload_start:
\t.incbin "payload.bin", 0, {len(data)}
unpacked_size:
\t.incbin "payload.bin", {len(data)}, 4
payload_end:
""")
        payload_o = os.path.join(tmp, "payload.o")
        run([tools["as"], "-I", tmp, "-o", payload_o, payload_s], "assembling the payload")
        libgcc = run([tools["gcc"], "-print-libgcc-file-name"], "locating libgcc").decode().strip()

        elf = os.path.join(tmp, "image.elf")
        # --fix-v4bx: ARMv4 has no BX; the code is ARM state throughout.
        run([tools["ld"], "-static", "-nostdlib", "--no-undefined", "--gc-sections", "--fix-v4bx",
             "--emit-relocs", "--build-id=none", "-T", args.linker_script,
             f"--defsym=kernel_bss_size={args.bss_size}",
             *[f"--require-defined={sym}" for sym in args.keep_symbol],
             "-o", elf, args.boot_object, payload_o, libgcc], "linking the image")
        image_elf = elf_file.ElfFile(elf)
        check_relocations(image_elf)

        img = os.path.join(tmp, "image.img")
        run([tools["objcopy"], "-O", "binary", elf, img], "objcopy")
        size = os.path.getsize(img)
        if size != image_elf.symbol("image_end"):
            raise PackError(f"image is {size:#x} bytes, image_end says {image_elf.symbol('image_end'):#x}")

        try:
            if args.elf:
                shutil.copyfile(elf, args.elf + ".tmp")
                os.replace(args.elf + ".tmp", args.elf)
            shutil.copyfile(img, args.output + ".tmp")
            os.replace(args.output + ".tmp", args.output)
        except OSError as e:
            for p in (args.output + ".tmp", (args.elf or "") + ".tmp"):
                if p != ".tmp" and os.path.exists(p):
                    os.unlink(p)
            raise PackError(f"cannot write the output: {e.strerror}")
    return size


def main(argv=None):
    p = argparse.ArgumentParser(prog="pack-image", description=__doc__.splitlines()[0])
    p.add_argument("kernel", help="raw kernel image, entered at its first byte")
    p.add_argument("-o", "--output", required=True, help="boot image to write")
    p.add_argument("--elf", help="also keep the linked ELF with symbols here")
    p.add_argument("--bss-size", type=lambda s: int(s, 0), default=0,
                   help="size of the kernel's zero-initialised data after its image (default 0)")
    p.add_argument("--boot-object", required=True, help=argparse.SUPPRESS)
    p.add_argument("--linker-script", required=True, help=argparse.SUPPRESS)
    p.add_argument("--toolchain-prefix", default="arm-none-eabi-", help=argparse.SUPPRESS)
    # Tests only: link a prepared stream as it is (the kernel argument is
    # then ignored), with the given unpacked size.
    p.add_argument("--xz-stream", help=argparse.SUPPRESS)
    p.add_argument("--unpacked-size", type=lambda s: int(s, 0), help=argparse.SUPPRESS)
    # Tests only: keep a section that nothing references through the link.
    p.add_argument("--keep-symbol", action="append", default=[], help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if not 0 <= args.bss_size <= 0xFFFFFFFF:
        p.error("--bss-size must fit in 32 bits")
    try:
        size = pack(args)
    except (PackError, elf_file.ElfError) as e:
        print(f"pack-image: {e}", file=sys.stderr)
        return 1
    print(f"pack-image: wrote {args.output} ({size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
