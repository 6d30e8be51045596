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

Usage: benchmark.py --image sample-big.img --elf sample-big.elf --kernel sample-kernel-big.bin
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

import run_boot

GDB = "gdb-multiarch"
RAM_BASE = 0x40000000
HIGH_LOAD = RAM_BASE + 0x4000000
KERNEL_ENTRY = RAM_BASE + run_boot.KERNEL_LOAD_OFFSET
TIMEOUT = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(image, load, gdb_steps, workdir):
    """Boots `image` under the gdb stub and runs `gdb_steps`; answers the
    instruction counts that each "monitor info replay" in them printed."""
    port = free_port()
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256",
           "-display", "none", "-serial", "null", "-monitor", "none", "-semihosting", "-no-reboot", "-nic", "none",
           "-icount", "shift=0,rr=record,rrfile=%s" % os.path.join(workdir, "replay.bin"),
           "-S", "-gdb", "tcp:127.0.0.1:%d" % port]
    if load == "kernel":
        cmd += ["-kernel", image]
    else:
        cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, load),
                "-device", "loader,addr=0x%x,cpu-num=0" % load]
    qemu = subprocess.Popen(cmd, env=run_boot.qemu_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        gdb = [GDB, "-q", "-nx", "-batch", "-ex", "set architecture arm",
               "-ex", "set confirm off", "-ex", "target remote 127.0.0.1:%d" % port]
        for step in gdb_steps + ["kill"]:
            gdb += ["-ex", step]
        out = subprocess.run(gdb, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=TIMEOUT).stdout
    finally:
        qemu.kill()
        qemu.wait()
    counts = [int(n) for n in re.findall(r"instruction count = (\d+)", out)]
    if not counts:
        sys.exit("no instruction count from QEMU:\n" + out)
    return counts, out


def to_kernel_entry(image, load, workdir):
    counts, _ = measure(image, load, ["break *0x%x" % KERNEL_ENTRY, "continue", "monitor info replay"], workdir)
    return counts[-1]


def decode_only(image, elf, workdir):
    """Instructions from xz_unpack's entry to its return, image loaded high."""
    entry = HIGH_LOAD + run_boot.elf_symbols(elf)["xz_unpack"]
    steps = ["break *0x%x" % entry, "continue", "monitor info replay",
             "delete", "tbreak *$lr", "continue", "monitor info replay"]
    counts, out = measure(image, HIGH_LOAD, steps, workdir)
    if len(counts) < 2:
        sys.exit("xz_unpack did not return:\n" + out)
    return counts[-1] - counts[-2]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--kernel", required=True, help="the kernel the image carries (.bin)")
    args = parser.parse_args()
    unpacked = os.path.getsize(args.kernel)
    symbols = run_boot.elf_symbols(args.elf)
    packed = symbols["payload_end"] - symbols["payload_start"]

    with tempfile.TemporaryDirectory(prefix="qemu-bench-") as workdir:
        rows = [
            ("reset to kernel entry, loaded at RAM + 64 MiB", to_kernel_entry(args.image, HIGH_LOAD, workdir)),
            ("reset to kernel entry, -kernel (self-copy)", to_kernel_entry(args.image, "kernel", workdir)),
            ("decode only (xz_unpack), same stream", decode_only(args.image, args.elf, workdir)),
        ]
    print("kernel: %d bytes unpacked, payload %d bytes (%.1f%%)" % (unpacked, packed, 100.0 * packed / unpacked))
    print("%-48s %14s %12s" % ("", "instructions", "per byte"))
    for name, count in rows:
        print("%-48s %14d %12.2f" % (name, count, count / unpacked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
