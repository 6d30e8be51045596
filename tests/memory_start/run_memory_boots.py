#!/usr/bin/env python3
"""Emulated boots in which the device tree, not the image's guess (its load
address rounded down to 128 MiB), settles the start of memory.

QEMU rewrites the memory nodes of any tree it passes with -kernel to its
real RAM, which always holds the guess there.  So each row plays the boot
loader itself: QEMU starts halted, -device loader puts the image and the
row's tree in RAM, and gdb sets r0 = 0, r1 = the machine number, r2 = the
tree and the PC = the image before the first instruction runs.  A row
passes when the sample kernel reports that it was entered at the settled
start + 0x8000 with those registers and is intact (size and checksum).

The virt trees are QEMU's own (dumpdtb) with the memory node edited by
fdtput; versatilepb has none, so its tree is qemu/versatilepb.dts.  Uses
tests/qemu/run_boot.py for QEMU's environment and the kernel's report.

Exit status 0 on pass, 1 on a failed check, 2 on a usage or set-up error.
"""

import argparse
import dataclasses
import os
import socket
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qemu"))
import run_boot  # noqa: E402
from run_boot import check, number  # noqa: E402

VIRT_MEMORY = "/memory@40000000"
TREE_OFFSET = 0x1000000  # the tree's place, from RAM start


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    machine: str  # a key of run_boot.MACHINES
    cpu: str
    load: int  # the image's offset from RAM start
    tree: str  # "virt" (QEMU's own) or a .dts in qemu/
    edits: tuple  # fdtput arguments after the file name, one tuple per call
    memory_start: int  # what the check must settle on
    kernel: str = "small"


ROWS = [
    # The first 32 MiB missing: the start lies below the image.
    Row("virt-a15.reg-above-ram-start", "virt", "cortex-a15", 0x4000000, "virt",
        (("-t", "x", VIRT_MEMORY, "reg", "0", "0x42000000", "0", "0xe000000"),), 0x42000000),
    # A base off 2 MiB, above the image: rounded up.
    Row("virt-a7.reg-rounded-up", "virt", "cortex-a7", 0xa000000, "virt",
        (("-t", "x", VIRT_MEMORY, "reg", "0", "0x4c100000", "0", "0x3f00000"),), 0x4C200000),
    # "quelm,usable-memory" overrules a "reg" that holds the guess.
    Row("virt-a15.usable-memory", "virt", "cortex-a15", 0x4000000, "virt",
        (("-t", "x", VIRT_MEMORY, "quelm,usable-memory", "0", "0x42000000", "0", "0xe000000"),),
        0x42000000),
    # The settled start puts the kernel right past the image's start: the
    # big kernel makes the image copy itself out of the way.
    Row("virt-a15.start-at-image-big", "virt", "cortex-a15", 0x4000000, "virt",
        (("-t", "x", VIRT_MEMORY, "reg", "0", "0x43f00000", "0", "0xc100000"),), 0x44000000,
        kernel="big"),
    # ARMv5, one cell per address and size.
    Row("versatilepb-arm926.reg-above-ram-start", "versatilepb", "arm926", 0x4000000,
        "versatilepb.dts", (), 0x02200000),
]


def make_tree(row, workdir):
    path = os.path.join(workdir, "tree.dtb")
    if row.tree == "virt":
        subprocess.run([run_boot.QEMU, "-M", "virt,dumpdtb=" + path, "-cpu", row.cpu, "-m", "256",
                        "-display", "none", "-nic", "none"], check=True, env=run_boot.qemu_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=run_boot.QEMU_TIMEOUT)
    else:
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path,
                        os.path.join(HERE, "qemu", row.tree)], check=True)
    for edit in row.edits:
        subprocess.run(["fdtput", path] + list(edit), check=True)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(row, image, kernel_file, workdir):
    machine = run_boot.MACHINES[row.machine]
    image_at = machine.ram_base + row.load
    tree_at = machine.ram_base + TREE_OFFSET
    serial = os.path.join(workdir, "serial.txt")
    port = free_port()
    qemu = [run_boot.QEMU, "-M", row.machine, "-cpu", row.cpu, "-m", "256", "-display", "none",
            "-serial", "file:" + serial, "-semihosting", "-no-reboot", "-nic", "none", "-S", "-gdb", "tcp::%d" % port,
            "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, image_at),
            "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (make_tree(row, workdir), tree_at)]
    print("+ " + " ".join(qemu))
    proc = subprocess.Popen(qemu, env=run_boot.qemu_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        gdb = ["gdb-multiarch", "-q", "-batch", "-ex", "target remote 127.0.0.1:%d" % port,
               "-ex", "set $r0 = 0", "-ex", "set $r1 = 0x%x" % machine.board_id,
               "-ex", "set $r2 = 0x%x" % tree_at, "-ex", "set $pc = 0x%x" % image_at, "-ex", "detach"]
        deadline = time.time() + run_boot.QEMU_TIMEOUT
        while subprocess.run(gdb, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=run_boot.QEMU_TIMEOUT).returncode != 0:
            check(time.time() < deadline and proc.poll() is None, "gdb could not set up the boot")
            time.sleep(0.1)
        status = run_boot.exit_status(proc)
    finally:
        proc.kill()
        proc.wait()
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print(text, end="")
    check(status == 0, "QEMU ended with status %s (None: still running after %d s)"
          % (status, run_boot.QEMU_TIMEOUT))
    report = run_boot.parse_report(text)
    check(report.get("end"), "the kernel's report is missing or incomplete")
    check(number(report, "r0") == 0, "r0 = %s, not 0" % report["r0"])
    check(number(report, "r1") == machine.board_id, "r1 = %s" % report["r1"])
    check(number(report, "r2") == tree_at and report.get("fdt") == "yes",
          "r2 = %s, fdt %s: not the row's tree" % (report["r2"], report.get("fdt")))
    load, want = number(report, "load"), row.memory_start + run_boot.KERNEL_LOAD_OFFSET
    check(load == want, "kernel entered at 0x%08x, want 0x%08x" % (load, want))
    with open(kernel_file, "rb") as f:
        kernel = f.read()
    check(number(report, "size") == len(kernel), "kernel size %s" % report["size"])
    check(number(report, "sum") == zlib.crc32(kernel), "kernel checksum %s" % report["sum"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print each row's name, then exit")
    parser.add_argument("--row")
    parser.add_argument("--small", nargs=2, metavar=("IMAGE", "KERNEL"),
                        help="the boot image carrying the small sample kernel, and that kernel (.bin)")
    parser.add_argument("--big", nargs=2, metavar=("IMAGE", "KERNEL"), help="the same for the big one")
    args = parser.parse_args()
    if args.list:
        for row in ROWS:
            print(row.name)
        return 0
    rows = {row.name: row for row in ROWS}
    if args.row not in rows:
        parser.error("unknown row %r" % args.row)
    files = getattr(args, rows[args.row].kernel)
    if not files or not all(os.path.exists(f) for f in files):
        parser.error("--%s: missing files %r" % (rows[args.row].kernel, files))
    missing = run_boot.missing_tool((run_boot.QEMU, "dtc", "fdtput", "gdb-multiarch"))
    if missing:
        parser.error("%s is not installed" % missing)
    return run_boot.run_in_workdir(args.row, "memory-boot-",
                                   lambda workdir: run(rows[args.row], files[0], files[1], workdir))


if __name__ == "__main__":
    sys.exit(main())
