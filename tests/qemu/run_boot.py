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

import argparse
import dataclasses
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

QEMU = "qemu-system-arm"
QEMU_TIMEOUT = 25  # seconds per QEMU run
HALT_SETTLE = 0.5  # seconds between two looks at a halted processor
KERNEL_LOAD_OFFSET = 0x8000
MEMORY_START_MASK = 0xF8000000
QEMU_KERNEL_OFFSET = 0x10000  # where -kernel puts a raw image, from RAM start
APPEND = "quelm-test console=ttyAMA0"
MODE_SVC = 0x13
MODE_HYP = 0x1A
SCTLR_M = 1 << 0
SCTLR_C = 1 << 2
BRANCH_TO_SELF = 0xEAFFFFFE
XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=dict=32MiB"]


@dataclasses.dataclass(frozen=True)
class Machine:
    ram_base: int
    board_id: int  # r1 on a -kernel boot
    handover: str  # what r2 holds on a -kernel boot: "fdt" or "atags"


# The machines: facts checked by booting the sample kernel directly.
MACHINES = {
    "virt": Machine(0x40000000, 0xFFFFFFFF, "fdt"),
    "vexpress-a9": Machine(0x60000000, 0x8E0, "atags"),
    "versatilepb": Machine(0x00000000, 0x183, "atags"),
}


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    machine: str  # -M value; its part before the first comma keys MACHINES
    cpu: str
    memory_mib: int
    load: str  # "kernel" (-kernel) or "loader+0xOFFSET" (-device loader at RAM start + offset)
    kernel: str  # "small" or "big": which sample kernel the image carries
    expect: str  # "boot", or "halt:" and how the payload is broken (magic, block, truncated)
    extra: tuple = ()
    mode: int = MODE_SVC  # processor mode the kernel must be entered in
    self_copy: bool = False  # halt rows: the image copies itself first, so it halts in the copy
    pending: str = ""  # set while the row waits for a part of the image still missing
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


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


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


def qemu_command(scenario, boot_file, serial_path, monitor_path, tree=None):
    cmd = [QEMU, "-M", scenario.machine, "-cpu", scenario.cpu, "-m", str(scenario.memory_mib),
           "-display", "none", "-serial", "file:" + serial_path,
           "-monitor", "unix:%s,server,nowait" % monitor_path,
           "-semihosting", "-no-reboot", "-nic", "none"]
    if scenario.load == "kernel":
        cmd += ["-kernel", boot_file, "-append", APPEND]
        if tree:
            cmd += ["-dtb", tree]
    else:
        address = entry_address(scenario)
        cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (boot_file, address),
                "-device", "loader,addr=0x%x,cpu-num=0" % address]
    return cmd + list(scenario.extra)


def qemu_env():
    env = dict(os.environ)
    env["QEMU_AUDIO_DRV"] = "none"  # no sound card probing on the versatile boards
    return env


def parse_report(text):
    """The kernel's "QK key=value" lines as a dict; "end" is True when the
    report is complete."""
    report = {}
    for line in text.splitlines():
        if line == "QK end":
            report["end"] = True
            continue
        m = re.match(r"QK ([^=]+)=(.*)$", line)
        if m:
            report[m.group(1)] = m.group(2)
    return report


def number(report, key):
    check(key in report, "the report has no %s" % key)
    return int(report[key], 16)


def run_in_workdir(name, prefix, body):
    """Run body(workdir) in a fresh temporary folder, removed afterwards;
    print PASS or FAIL and the failed check.  Answers the exit status: 0
    on pass, 1 on a failed check."""
    workdir = tempfile.mkdtemp(prefix=prefix)
    try:
        body(workdir)
    except CheckFailed as e:
        print("FAIL %s: %s" % (name, e))
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("PASS " + name)
    return 0


def exit_status(proc):
    """proc's exit status once it ends, or None while it still runs after
    QEMU_TIMEOUT seconds."""
    try:
        return proc.wait(timeout=QEMU_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None


def missing_tool(tools):
    """The first of tools that is not on the PATH, or None."""
    return next((tool for tool in tools if not shutil.which(tool)), None)


# ---- boot scenarios ----------------------------------------------------------

def expected_kernel_address(scenario, direct):
    if direct:
        return entry_address(scenario)
    return (entry_address(scenario) & MEMORY_START_MASK) + KERNEL_LOAD_OFFSET


def check_boot(scenario, report, kernel_bytes, direct):
    machine = machine_of(scenario)
    check(report.get("end"), "the kernel's report is missing or incomplete")
    check(number(report, "r0") == 0, "r0 = %s, not 0" % report["r0"])
    booted_by_kernel_option = scenario.load == "kernel"
    want_r1 = machine.board_id if booted_by_kernel_option else 0
    check(number(report, "r1") == want_r1, "r1 = %s, want 0x%08x" % (report["r1"], want_r1))

    r2 = number(report, "r2")
    if not booted_by_kernel_option:
        check(r2 == 0, "r2 = 0x%08x; QEMU passes 0 to a loader boot" % r2)
    elif machine.handover == "fdt" or scenario.dtb:
        check(report.get("fdt") == "yes", "r2 = 0x%08x holds no device tree" % r2)
        check(report.get("chosen.bootargs") == '"%s"' % APPEND,
              "the tree at r2 is not QEMU's: bootargs %s" % report.get("chosen.bootargs"))
        for name, value in scenario.chosen:
            got = report.get("chosen." + name)
            check(got == value, "/chosen %s reads %s, want %s" % (name, got, value))
        check(number(report, "fdt.reservations") == scenario.reservations,
              "the tree has %s reservations, want %d" % (report["fdt.reservations"], scenario.reservations))
    else:
        check(r2 == machine.ram_base + 0x100, "r2 = 0x%08x, not QEMU's ATAG list" % r2)
        check(report.get("atag.cmdline") == '"%s"' % APPEND,
              "ATAG command line %s" % report.get("atag.cmdline"))

    mode = number(report, "cpsr_mode")
    check(mode == scenario.mode, "processor mode 0x%x, want 0x%x" % (mode, scenario.mode))
    sctlr = number(report, "sctlr")
    check(not sctlr & (SCTLR_M | SCTLR_C), "SCTLR 0x%08x: MMU or data cache on" % sctlr)
    if scenario.mode == MODE_HYP:
        hsctlr = number(report, "hsctlr")
        check(not hsctlr & (SCTLR_M | SCTLR_C), "HSCTLR 0x%08x: HYP MMU or data cache on" % hsctlr)

    load = number(report, "load")
    want_load = expected_kernel_address(scenario, direct)
    check(load == want_load, "kernel entered at 0x%08x, want 0x%08x" % (load, want_load))
    check(number(report, "size") == len(kernel_bytes),
          "kernel size %s, file has 0x%x bytes" % (report["size"], len(kernel_bytes)))
    want_sum = zlib.crc32(kernel_bytes)
    check(number(report, "sum") == want_sum,
          "kernel checksum %s, file has 0x%08x: the kernel was not unpacked intact" % (report["sum"], want_sum))


def run_boot(scenario, boot_file, kernel_file, direct, workdir):
    serial = os.path.join(workdir, "serial.txt")
    cmd = qemu_command(scenario, boot_file, serial, os.path.join(workdir, "monitor.sock"),
                       compile_tree(scenario, workdir))
    print("+ " + " ".join(cmd))
    try:
        proc = subprocess.run(cmd, env=qemu_env(), timeout=QEMU_TIMEOUT,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        status = None
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print(text, end="")
    check(status is not None, "QEMU still ran after %d s: no semihosting exit" % QEMU_TIMEOUT)
    check(status == 0, "QEMU exited with %d:\n%s" % (status, proc.stdout.decode(errors="replace")))
    with open(kernel_file, "rb") as f:
        check_boot(scenario, parse_report(text), f.read(), direct)


# ---- halt scenarios ----------------------------------------------------------

def elf_symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def halt_loop_offset(elf):
    """Image offset of the branch-to-self inside halt_with_message."""
    out = subprocess.run(["arm-none-eabi-objdump", "-d", "--disassemble=halt_with_message", elf],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+b\s+([0-9a-f]+)\b", line)
        if m and int(m.group(1), 16) == int(m.group(3), 16):
            return int(m.group(1), 16)
    raise CheckFailed("no branch-to-self in halt_with_message of %s" % elf)


def flip(data, offset, count=1):
    for i in range(offset, offset + count):
        data[i] ^= 0xFF


def broken_image(how, image, elf, kernel_file, pack_image, workdir):
    """A broken copy of the image and its ELF: (image path, ELF path)."""
    symbols = elf_symbols(elf)
    if how == "truncated":
        check(pack_image, "--pack-image is needed to build a truncated stream")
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


class Monitor:
    """QEMU's human monitor over a unix socket."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                check(time.time() < deadline, "QEMU's monitor did not come up")
                time.sleep(0.05)
        self.sock.settimeout(5)
        self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            check(chunk, "QEMU's monitor closed")
            data += chunk
        return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", data.decode(errors="replace"))

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self._read_prompt()

    def pc(self):
        m = re.search(r"R15=([0-9a-f]{8})", self.command("info registers"))
        check(m, "no R15 in QEMU's register dump")
        return int(m.group(1), 16)

    def word(self, address):
        m = re.search(r":\s*0x([0-9a-f]+)", self.command("xp /1wx 0x%x" % address))
        check(m, "QEMU could not read 0x%x" % address)
        return int(m.group(1), 16)

    def close(self):
        self.sock.close()


def copy_offset(load, symbols, kernel_address, unpacked_size):
    """How far the image moves itself before unpacking: the copy starts at
    the restart point (`prepare_unpack`, rounded down to 32 bytes) and goes
    to the kernel's end + 0x900, rounded down to 256 bytes."""
    source_start = (load + symbols["prepare_unpack"]) & ~31
    destination = (kernel_address + unpacked_size + 0x900) & ~0xFF
    return destination - source_start


def run_halt(scenario, image, elf, kernel_file, pack_image, workdir):
    how = scenario.expect.split(":")[1]
    broken, broken_elf = broken_image(how, image, elf, kernel_file, pack_image, workdir)
    symbols = elf_symbols(broken_elf)
    with open(broken, "rb") as f:
        trailer = f.read()[symbols["payload_end"] - 4:symbols["payload_end"]]
    unpacked_size = int.from_bytes(trailer, "little")
    load = entry_address(scenario)
    loop = load + halt_loop_offset(broken_elf)
    if scenario.self_copy:
        loop += copy_offset(load, symbols, expected_kernel_address(scenario, direct=False), unpacked_size)
    serial = os.path.join(workdir, "serial.txt")
    monitor_path = os.path.join(workdir, "monitor.sock")
    cmd = qemu_command(scenario, broken, serial, monitor_path)
    print("+ " + " ".join(cmd))
    proc = subprocess.Popen(cmd, env=qemu_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.time() + QEMU_TIMEOUT
    try:
        monitor = Monitor(monitor_path, deadline)
        while True:
            pc = monitor.pc()
            if pc == loop:
                time.sleep(HALT_SETTLE)
                if monitor.pc() == loop:
                    break
            check(proc.poll() is None, "QEMU ended instead of halting (status %s)" % proc.returncode)
            check(time.time() < deadline, "the processor never reached halt_with_message's loop at "
                                          "0x%08x; last PC 0x%08x" % (loop, pc))
            time.sleep(0.2)
        check(monitor.word(loop) == BRANCH_TO_SELF, "the word at 0x%08x is not a branch-to-self" % loop)
        print("halted in halt_with_message's loop at 0x%08x" % loop)
        monitor.close()
    finally:
        proc.kill()
        proc.wait()
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    check("QK " not in text, "the kernel was entered:\n" + text)


# ---- main --------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true",
                        help="print each scenario's name and kernel (small or big), then exit")
    parser.add_argument("--include-pending", action="store_true", help="with --list: rows still pending too")
    parser.add_argument("--scenario")
    parser.add_argument("--image", help="the boot image carrying the scenario's kernel")
    parser.add_argument("--elf", help="that image's ELF")
    parser.add_argument("--kernel", help="the sample kernel's raw image (.bin) the image carries")
    parser.add_argument("--direct", action="store_true",
                        help="boot the kernel alone, without a boot image (proves kernel and runner)")
    parser.add_argument("--pack-image", help="the packing tool, for the truncated-stream rows")
    args = parser.parse_args()

    if args.list:
        for s in SCENARIOS:
            if s.pending and not args.include_pending:
                continue
            print(s.name, s.kernel)
        return 0

    rows = {s.name: s for s in SCENARIOS}
    if args.scenario not in rows:
        parser.error("unknown scenario %r" % args.scenario)
    scenario = rows[args.scenario]
    needed = ["kernel"] if args.direct else ["kernel", "image", "elf"]
    for name in needed:
        path = getattr(args, name)
        if not path or not os.path.exists(path):
            parser.error("--%s: missing file %r" % (name, path))
    if not shutil.which(QEMU):
        parser.error("%s is not installed" % QEMU)

    workdir = tempfile.mkdtemp(prefix="qemu-boot-")
    try:
        if scenario.expect == "boot":
            boot_file = args.kernel if args.direct else args.image
            run_boot(scenario, boot_file, args.kernel, args.direct, workdir)
        else:
            if args.direct:
                parser.error("halt scenarios need the boot image")
            run_halt(scenario, args.image, args.elf, args.kernel, args.pack_image, workdir)
    except CheckFailed as failure:
        print("FAIL %s: %s" % (scenario.name, failure))
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("PASS %s" % scenario.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
