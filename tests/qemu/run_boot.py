#!/usr/bin/env python3
"""Emulated boots of the boot image (or of the sample kernel alone) under
qemu-system-arm, one scenario per run.

A boot scenario passes when the sample kernel's report ("QK key=value"
lines on the UART) shows the hand-over the boot image promises: r0 = 0,
r1 = the machine number QEMU passed, r2 = QEMU's device tree or ATAG list,
supervisor mode (HYP where the machine starts in HYP) with MMU and data
cache off, the kernel at its expected address and intact (checksum of its
whole file).  A halt scenario builds a broken image and passes when the
processor sits in the branch-to-self of `halt_with_message` without the
kernel ever reporting.

Exit status 0 on pass, 1 on a failed check, 2 on a usage or set-up error.
"""

import dataclasses
import os
import subprocess
import sys
import time

from support import project, rows
from support.debug import Monitor
from support.project import XZ_OPTIONS, define
from support.qemu import MACHINES, Qemu, Result
from support.report import CheckFailed, Handover, check, check_handover, parse_report

QEMU_TIMEOUT = 25  # seconds per QEMU run
QEMU_KERNEL_OFFSET = 0x10000  # where -kernel puts a raw image, from RAM start
APPEND = "quelm-test console=ttyAMA0"
MODE_SVC = define("PSR_MODE_SVC")
MODE_HYP = define("PSR_MODE_HYP")
BRANCH_TO_SELF = 0xEAFFFFFE


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    machine: str  # -M value; its part before the first comma keys support.qemu.MACHINES
    cpu: str
    memory_mib: int
    load: str  # "kernel" (-kernel) or "loader+0xOFFSET" (-device loader at RAM start + offset)
    kernel: str  # "small" or "big": which sample kernel the image carries
    expect: str  # "boot", or "halt:" and how the payload is broken (magic, block, truncated)
    extra: tuple = ()
    mode: int = MODE_SVC  # processor mode the kernel must be entered in
    self_copy: bool = False  # halt rows: the image copies itself first, so it halts in the copy
    dtb: str = ""  # a tree of trees/ for -dtb (QEMU adds bootargs to it)
    chosen: tuple = ()  # (property, value as reported) pairs the tree's /chosen must show
    reservations: int = 0  # memory-reservation entries of the tree at r2


HYP = "virt,virtualization=on"
LOADER_64M = "loader+0x4000000"
LOADER_127M = "loader+0x7f00000"

SCENARIOS = [
    Scenario("virt-a15.kernel", "virt", "cortex-a15", 256, "kernel", "small", "boot"),
    Scenario("virt-a15.kernel-big", "virt", "cortex-a15", 256, "kernel", "big", "boot"),
    Scenario("virt-a15.loader-64m", "virt", "cortex-a15", 256, LOADER_64M, "small", "boot"),
    Scenario("virt-a15.loader-127m", "virt", "cortex-a15", 256, LOADER_127M, "small", "boot"),
    Scenario("virt-a15.loader-64m-big", "virt", "cortex-a15", 256, LOADER_64M, "big", "boot"),
    Scenario("virt-a7.kernel", "virt", "cortex-a7", 256, "kernel", "small", "boot"),
    Scenario("virt-a7.kernel-big", "virt", "cortex-a7", 256, "kernel", "big", "boot"),
    Scenario("virt-a7.loader-64m", "virt", "cortex-a7", 256, LOADER_64M, "small", "boot"),
    Scenario("vexpress-a9.kernel", "vexpress-a9", "cortex-a9", 256, "kernel", "small", "boot"),
    Scenario("vexpress-a9.kernel-big", "vexpress-a9", "cortex-a9", 256, "kernel", "big", "boot"),
    Scenario("vexpress-a9.dtb", "vexpress-a9", "cortex-a9", 256, "kernel", "small", "boot",
             dtb="vexpress-a9.dts", reservations=1,
             chosen=(("quelm,uefi-system-table", "<0x00000000 0x6fe00000>"),
                     ("quelm,uefi-mmap-desc-ver", "<0x00000001>"),
                     ("quelm,probe-bytes", "[01 02 03]"),
                     ("quelm,probe-strings", '"one","two"'))),
    Scenario("vexpress-a9.loader-64m", "vexpress-a9", "cortex-a9", 256, LOADER_64M, "small", "boot"),
    Scenario("versatilepb-arm926.kernel", "versatilepb", "arm926", 256, "kernel", "small", "boot"),
    Scenario("versatilepb-arm926.kernel-big", "versatilepb", "arm926", 256, "kernel", "big", "boot"),
    Scenario("versatilepb-arm926.loader-64m", "versatilepb", "arm926", 256, LOADER_64M, "small", "boot"),
    Scenario("versatilepb-arm1176.kernel", "versatilepb", "arm1176", 256, "kernel", "small", "boot"),
    Scenario("versatilepb-arm1176.kernel-big", "versatilepb", "arm1176", 256, "kernel", "big", "boot"),
    Scenario("versatilepb-arm1176.loader-64m", "versatilepb", "arm1176", 256, LOADER_64M, "small", "boot"),
    Scenario("virt-a15-hyp.kernel", HYP, "cortex-a15", 256, "kernel", "small", "boot",
             mode=MODE_HYP),
    Scenario("virt-a15-hyp.kernel-big", HYP, "cortex-a15", 256, "kernel", "big", "boot",
             mode=MODE_HYP),
    Scenario("virt-a7-hyp.kernel", HYP, "cortex-a7", 256, "kernel", "small", "boot",
             mode=MODE_HYP),
    Scenario("virt-a7-hyp.kernel-big", HYP, "cortex-a7", 256, "kernel", "big", "boot",
             mode=MODE_HYP),
    Scenario("virt-a7-hyp.loader-64m", HYP, "cortex-a7", 256, LOADER_64M, "small", "boot",
             mode=MODE_HYP),
    Scenario("virt-a15.bad-magic", "virt", "cortex-a15", 256, "kernel", "small", "halt:magic"),
    Scenario("virt-a15.bad-block", "virt", "cortex-a15", 256, "kernel", "small", "halt:block"),
    Scenario("virt-a15.truncated", "virt", "cortex-a15", 256, "kernel", "small", "halt:truncated"),
    Scenario("virt-a15.bad-block-big", "virt", "cortex-a15", 256, "kernel", "big", "halt:block", self_copy=True),
    Scenario("versatilepb-arm926.bad-magic", "versatilepb", "arm926", 256, LOADER_64M, "small", "halt:magic"),
]


def machine_of(scenario):
    return MACHINES[scenario.machine.split(",")[0]]


def entry_address(scenario):
    """Where the first byte of what QEMU boots lies, and where it is entered."""
    ram = machine_of(scenario).ram_base
    if scenario.load == "kernel":
        return ram + QEMU_KERNEL_OFFSET
    return ram + int(scenario.load.split("+")[1], 16)


def compile_tree(scenario, workdir):
    """The scenario's tree as a blob in workdir, or None."""
    if not scenario.dtb:
        return None
    blob = os.path.join(workdir, "tree.dtb")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trees", scenario.dtb)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", blob, source], check=True)
    return blob


def qemu_for(scenario, boot_file, workdir, tree=None):
    qemu = Qemu(scenario.machine, scenario.cpu, scenario.memory_mib, QEMU_TIMEOUT, workdir)
    qemu.semihosting()
    if scenario.load == "kernel":
        qemu.kernel(boot_file, append=APPEND, dtb=tree)
    else:
        qemu.load(boot_file, entry_address(scenario)).enter(entry_address(scenario))
    return qemu.extra(scenario.extra)


def serial_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def check_exit(result: Result):
    check(result.status is not None, "QEMU still ran after %d s: no semihosting exit" % QEMU_TIMEOUT)
    check(result.status == 0, "QEMU exited with %d:\n%s" % (result.status, result.output))


# ---- boot scenarios ----------------------------------------------------------

def expected_kernel_address(scenario, direct):
    if direct:
        return entry_address(scenario)
    return (entry_address(scenario) & define("MEMORY_START_MASK")) + define("KERNEL_LOAD_OFFSET")


def check_boot(scenario, report, kernel_bytes, direct):
    machine = machine_of(scenario)
    booted_by_kernel_option = scenario.load == "kernel"
    want = Handover(kernel_bytes, r1=machine.board_id if booted_by_kernel_option else 0,
                    modes=(scenario.mode,), load=expected_kernel_address(scenario, direct))
    check_handover(report, want)

    r2 = report.number("r2")
    if not booted_by_kernel_option:
        check(r2 == 0, "r2 = 0x%08x; QEMU passes 0 to a loader boot" % r2)
    elif machine.handover == "fdt" or scenario.dtb:
        check(report.get("fdt") == "yes", "r2 = 0x%08x holds no device tree" % r2)
        check(report.get("chosen.bootargs") == '"%s"' % APPEND,
              "the tree at r2 is not QEMU's: bootargs %s" % report.get("chosen.bootargs"))
        for name, value in scenario.chosen:
            got = report.get("chosen." + name)
            check(got == value, "/chosen %s reads %s, want %s" % (name, got, value))
        check(report.number("fdt.reservations") == scenario.reservations,
              "the tree has %s reservations, want %d" % (report["fdt.reservations"], scenario.reservations))
    else:
        check(r2 == machine.ram_base + 0x100, "r2 = 0x%08x, not QEMU's ATAG list" % r2)
        check(report.get("atag.cmdline") == '"%s"' % APPEND,
              "ATAG command line %s" % report.get("atag.cmdline"))


def run_boot(scenario, boot_file, kernel_file, direct, workdir):
    qemu = qemu_for(scenario, boot_file, workdir, compile_tree(scenario, workdir))
    serial = qemu.serial_file()
    result = qemu.run()
    text = serial_text(serial)
    print(text, end="")
    check_exit(result)
    with open(kernel_file, "rb") as f:
        check_boot(scenario, parse_report(text), f.read(), direct)


# ---- halt scenarios ----------------------------------------------------------

def flip(data, offset, count=1):
    for i in range(offset, offset + count):
        data[i] ^= 0xFF


def broken_image(how, image, elf, kernel_file, pack_image, workdir):
    """A broken copy of the image and its ELF: (image path, ELF path)."""
    symbols = project.symbols(elf)
    if how == "truncated":
        with open(kernel_file, "rb") as f:
            stream = subprocess.run(["xz", "-c"] + XZ_OPTIONS, input=f.read(), check=True,
                                    stdout=subprocess.PIPE).stdout
        stream_path = os.path.join(workdir, "truncated.xz")
        with open(stream_path, "wb") as f:
            f.write(stream[:len(stream) * 2 // 3])
        out_img, out_elf = os.path.join(workdir, "truncated.img"), os.path.join(workdir, "truncated.elf")
        subprocess.run([pack_image, kernel_file, "--xz-stream", stream_path, "-o", out_img, "--elf", out_elf],
                       check=True)
        return out_img, out_elf
    data = bytearray(open(image, "rb").read())
    start, end = symbols["payload_start"], symbols["payload_end"]
    if how == "magic":
        flip(data, start)
    elif how == "block":
        flip(data, (start + end) // 2, 16)
    else:
        raise CheckFailed("unknown way to break a payload: %s" % how)
    path = os.path.join(workdir, "broken.img")
    with open(path, "wb") as f:
        f.write(data)
    return path, elf


def run_halt(scenario, image, elf, kernel_file, pack_image, workdir):
    how = scenario.expect.split(":")[1]
    broken, broken_elf = broken_image(how, image, elf, kernel_file, pack_image, workdir)
    symbols = project.symbols(broken_elf)
    with open(broken, "rb") as f:
        trailer = f.read()[symbols["payload_end"] - 4:symbols["payload_end"]]
    unpacked_size = int.from_bytes(trailer, "little")
    load = entry_address(scenario)
    loop = load + project.halt_loop_offset(broken_elf)
    if scenario.self_copy:
        loop += project.copy_offset(load, symbols, expected_kernel_address(scenario, direct=False), unpacked_size)
    qemu = qemu_for(scenario, broken, workdir)
    serial = qemu.serial_file()
    monitor_path = qemu.monitor()
    with qemu.start() as running, Monitor(monitor_path) as monitor:
        pc = monitor.wait_for_pc(loop, time.monotonic() + QEMU_TIMEOUT, running.running)
        check(running.running(), "QEMU ended instead of halting (status %s):\n%s"
              % (running.wait(0), running.output()))
        check(pc == loop, "the processor never reached halt_with_message's loop at "
                          "0x%08x; last PC 0x%08x" % (loop, pc))
        monitor.command("stop")
        check(monitor.pc() == loop and monitor.word(loop) == BRANCH_TO_SELF,
              "the processor is not held in a branch-to-self at 0x%08x" % loop)
        print("halted in halt_with_message's loop at 0x%08x" % loop)
    text = serial_text(serial)
    check("QK " not in text, "the kernel was entered:\n" + text)


# ---- main --------------------------------------------------------------------

def run_row(scenario, args, workdir):
    image, elf, kernel = getattr(args, scenario.kernel)
    if scenario.expect == "boot":
        run_boot(scenario, kernel if args.direct else image, kernel, args.direct, workdir)
    else:
        check(not args.direct, "halt scenarios need the boot image")
        run_halt(scenario, image, elf, kernel, args.pack_image, workdir)


def options(parser):
    parser.add_argument("--direct", action="store_true",
                        help="boot the kernel alone, without a boot image (proves kernel and runner)")


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, SCENARIOS, run_row,
                       files={"small": ("IMAGE", "ELF", "KERNEL"), "big": ("IMAGE", "ELF", "KERNEL"),
                              "pack-image": ("PACK_IMAGE",)},
                       tools=("qemu-system-arm", "dtc", "xz"), options=options))
