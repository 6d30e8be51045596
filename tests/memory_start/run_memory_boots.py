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
fdtput; versatilepb has none, so its tree is qemu/versatilepb.dts.

Exit status 0 on pass, 1 on a failed check, 2 on a usage or set-up error.
"""

import dataclasses
import os
import subprocess
import sys
from typing import Sequence, Tuple

from support import rows
from support.debug import run_gdb
from support.project import define
from support.qemu import MACHINES, Qemu, dump_tree
from support.report import Handover, check, check_handover, parse_report

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU_TIMEOUT = 25  # seconds per QEMU run

VIRT_MEMORY = "/memory@40000000"
TREE_OFFSET = 0x1000000  # the tree's place, from RAM start


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    machine: str  # a key of support.qemu.MACHINES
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


def make_tree(tree: str, cpu: str, edits: Sequence[Tuple[str, ...]], workdir: str) -> str:
    """A tree blob in workdir: "virt" (QEMU's own, for cpu) or a .dts of
    qemu/, with fdtput's edits applied."""
    path = os.path.join(workdir, "tree.dtb")
    if tree == "virt":
        dump_tree("virt", cpu, 256, path, workdir, edits)
        return path
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path,
                    os.path.join(HERE, "qemu", tree)], check=True)
    for edit in edits:
        subprocess.run(["fdtput", path, *edit], check=True)
    return path


def run(row, image, kernel_file, workdir):
    machine = MACHINES[row.machine]
    image_at = machine.ram_base + row.load
    tree_at = machine.ram_base + TREE_OFFSET
    board = machine.board_id
    qemu = Qemu(row.machine, row.cpu, 256, QEMU_TIMEOUT, workdir).semihosting()
    qemu.load(image, image_at).load(make_tree(row.tree, row.cpu, row.edits, workdir), tree_at)
    serial = qemu.serial_file()
    stub = qemu.gdb()
    with qemu.start() as running:
        run_gdb(stub, ["set $r0 = 0", "set $r1 = 0x%x" % board, "set $r2 = 0x%x" % tree_at,
                       "set $pc = 0x%x" % image_at, "detach"], workdir, QEMU_TIMEOUT)
        status = running.wait()
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print(text, end="")
    check(status == 0, "QEMU ended with status %s (None: still running after %d s)"
          % (status, QEMU_TIMEOUT))
    with open(kernel_file, "rb") as f:
        kernel = f.read()
    check_handover(parse_report(text), Handover(
        kernel, r1=board, r2=tree_at, fdt=True,
        load=row.memory_start + define("KERNEL_LOAD_OFFSET")))


def run_row(row, args, workdir):
    image, kernel = getattr(args, row.kernel)
    run(row, image, kernel, workdir)


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row,
                       files={"small": ("IMAGE", "KERNEL"), "big": ("IMAGE", "KERNEL")},
                       tools=("qemu-system-arm", "dtc", "fdtput", "gdb-multiarch")))
