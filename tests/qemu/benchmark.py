#!/usr/bin/env python3
"""Unpacking speed of the boot image, in guest instructions (not a test).

Method: qemu-system-arm on virt (cortex-a15) with -icount shift=0 in record
mode (rr=record), which keeps an exact count of executed guest
instructions that the monitor command "info replay" reports; the gdb stub
stops the guest at chosen addresses and gdb's "monitor info replay" reads
the count there.  (This QEMU ships no TCG plugins, so the instruction
counting plugin is not available.)

Figures, each per unpacked byte of the kernel:
- reset to the kernel's first instruction, image loaded high (no self-copy);
- the same with the image loaded by -kernel (self-copy before unpacking);
- decode only: the instructions spent inside xz_unpack on the same stream,
  the baseline that the start code's own work adds to.
With --pack-image the same figures follow for a payload of real ARM machine
code: the code and constant data of the ARM-state C, C++, maths and
compiler run-time libraries that the ARM toolchain installs (packages
gcc-arm-none-eabi, libnewlib-arm-none-eabi, libstdc++-arm-none-eabi-newlib),
for ARMv4T and ARMv5TE, packed by that build's packing tool.  Each payload
also shows the wrapper size: the image less its payload.

Usage: benchmark.py --image sample-big.img --elf sample-big.elf --kernel sample-kernel-big.bin
                    [--pack-image build/pack-image]
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

from support import project
from support.debug import run_gdb
from support.project import define
from support.qemu import Qemu

RAM_BASE = 0x40000000
HIGH_LOAD = RAM_BASE + 0x4000000
KERNEL_ENTRY = RAM_BASE + define("KERNEL_LOAD_OFFSET")
TIMEOUT = 300
# The toolchain's ARM-state multilibs (its thumb/ ones hold Thumb code):
# the default, ARMv4T, and ARMv5TE with soft-float calls.
LIBRARY_MULTILIBS = ([], ["-marm", "-march=armv5te+fp", "-mfloat-abi=softfp"])
LIBRARIES = ("libstdc++.a", "libc.a", "libm.a", "libgcc.a")
SHT_PROGBITS, SHF_ALLOC = 1, 2


def measure(image, load, gdb_steps, workdir):
    """Boots `image` under the gdb stub and runs `gdb_steps`; answers the
    instruction counts that each "monitor info replay" in them printed."""
    qemu = Qemu("virt", "cortex-a15", 256, TIMEOUT, workdir).serial("null").semihosting()
    qemu.echo = False
    qemu.extra(["-icount", "shift=0,rr=record,rrfile=%s" % os.path.join(workdir, "replay.bin")])
    if load == "kernel":
        qemu.kernel(image)
    else:
        qemu.load(image, load).enter(load)
    stub = qemu.gdb()
    with qemu.start():
        out = run_gdb(stub, ["set architecture arm", *gdb_steps, "kill"], workdir, TIMEOUT)
    counts = [int(n) for n in re.findall(r"instruction count = (\d+)", out)]
    if not counts:
        sys.exit("no instruction count from QEMU:\n" + out)
    return counts, out


def to_kernel_entry(image, load, workdir):
    counts, _ = measure(image, load, ["break *0x%x" % KERNEL_ENTRY, "continue", "monitor info replay"], workdir)
    return counts[-1]


def decode_only(image, elf, workdir):
    """Instructions from xz_unpack's entry to its return, image loaded high."""
    entry = HIGH_LOAD + project.symbols(elf)["xz_unpack"]
    steps = ["break *0x%x" % entry, "continue", "monitor info replay",
             "delete", "tbreak *$lr", "continue", "monitor info replay"]
    counts, out = measure(image, HIGH_LOAD, steps, workdir)
    if len(counts) < 2:
        sys.exit("xz_unpack did not return:\n" + out)
    return counts[-1] - counts[-2]


def archive_members(path):
    """The ELF objects of an ar archive, in archive order."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"!<arch>\n":
        sys.exit("%s: not an ar archive" % path)
    pos = 8
    while pos + 60 <= len(data):
        size = int(data[pos + 48:pos + 58])
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if body[:4] == b"\x7fELF":
            yield body


def loaded_sections(obj):
    """The bytes an object puts in memory: its code, constant and
    initialised data sections, in section order."""
    (shoff,) = struct.unpack_from("<I", obj, 0x20)
    (shnum,) = struct.unpack_from("<H", obj, 0x30)
    out = []
    for i in range(shnum):
        _, sh_type, flags, _, offset, size = struct.unpack_from("<6I", obj, shoff + i * 40)
        if sh_type == SHT_PROGBITS and flags & SHF_ALLOC:
            out.append(obj[offset:offset + size])
    return b"".join(out)


def library_payload(pack_image, workdir):
    """Packs the toolchain libraries' machine code with pack_image; answers
    the image, ELF and kernel paths."""
    image, elf, kernel = (os.path.join(workdir, "libraries." + ext) for ext in ("img", "elf", "bin"))
    with open(kernel, "wb") as f:
        for flags in LIBRARY_MULTILIBS:
            for lib in LIBRARIES:
                path = subprocess.run(["arm-none-eabi-gcc", *flags, "-print-file-name=" + lib], check=True,
                                      stdout=subprocess.PIPE, text=True).stdout.strip()
                if not os.path.isfile(path):
                    sys.exit("%s %s not found: install gcc-arm-none-eabi libnewlib-arm-none-eabi "
                             "libstdc++-arm-none-eabi-newlib" % (" ".join(flags), lib))
                for obj in archive_members(path):
                    f.write(loaded_sections(obj))
    subprocess.run([pack_image, kernel, "-o", image, "--elf", elf], check=True, stdout=subprocess.DEVNULL)
    return image, elf, kernel


def report(title, image, elf, kernel, workdir):
    unpacked = os.path.getsize(kernel)
    symbols = project.symbols(elf)
    packed = symbols["payload_end"] - symbols["payload_start"]
    rows = [
        ("reset to kernel entry, loaded at RAM + 64 MiB", to_kernel_entry(image, HIGH_LOAD, workdir)),
        ("reset to kernel entry, -kernel (self-copy)", to_kernel_entry(image, "kernel", workdir)),
        ("decode only (xz_unpack), same stream", decode_only(image, elf, workdir)),
    ]
    print("%s: %d bytes unpacked, payload %d bytes (%.1f%%), wrapper %d bytes" % (
        title, unpacked, packed, 100.0 * packed / unpacked, os.path.getsize(image) - packed))
    print("%-48s %14s %12s" % ("", "instructions", "per byte"))
    for name, count in rows:
        print("%-48s %14d %12.2f" % (name, count, count / unpacked))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--kernel", required=True, help="the kernel the image carries (.bin)")
    parser.add_argument("--pack-image", help="the same build's packing tool: also measure the toolchain libraries")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qemu-bench-") as workdir:
        report("kernel", args.image, args.elf, args.kernel, workdir)
        if args.pack_image:
            print()
            report("toolchain libraries", *library_payload(args.pack_image, workdir), workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
