#!/usr/bin/env python3
"""Emulated boots that sit the start code exactly on, or one step beside,
the bounds it decides by: the two no-copy tests of the overlap check, the
two excluded bounds of the cache-deferral window, and the user-mode entry.

Each row plays the boot loader as tests/memory_start does: QEMU starts
halted, -device loader puts the image and a device tree in RAM, and gdb
sets the registers and the PC.  The tree's memory node settles the start
of memory, hence the kernel address; the load address is computed from the
ELF symbols so that the row's bound falls where the row says.  gdb then
watches, in the image and in its copy:
  - the instruction after the copy loop: the image copies itself iff the
    row expects it, to the computed place, and never again from the copy;
  - enable_caches: its caller says whether the caches went on at once
    (place_kernel) or only after the clearing (finish_setup_and_unpack);
  - unpack_kernel: there .data must equal the file's, except that each of
    the ten global_table words holds its link address plus the load delta
    of the image that runs (the copy's, when it moved);
  - boot_kernel: reached once, in the image that runs.
A boot row passes when those hold and the sample kernel reports that it
was entered at the kernel address with r0 = 0, r1, r2 as passed, and is
intact.  The user-mode row passes when the semihosting call is issued in
user mode with r0 = 0x17 and taken as a supervisor call.

The entry-mode rows enter the image in another mode, with the ordinary
r8-r12 (which FIQ mode banks) poisoned: the kernel must report r2 as passed
and be entered in supervisor mode (in HYP mode for a HYP entry at a load
address that is a multiple of 32).  A HYP entry at any other load address
must reach halt_misaligned_hyp_load before the stub is installed and halt
in halt_with_message's loop with its message.

Exit status 0 on pass, 1 on a failed check, 2 on a usage or set-up error.
"""

import dataclasses
import os
import re
import subprocess
import sys

from support import project, rows
from support.debug import run_gdb
from support.project import define
from support.qemu import MACHINES, Qemu, dump_tree
from support.report import CheckFailed, Handover, check, check_handover, parse_report

MACHINE = "virt"
HYP_MACHINE = "virt,virtualization=on"
CPU = "cortex-a15"
RAM_END = 0x50000000  # 256 MiB from 0x40000000
TREE_AT = 0x41000000
QEMU_TIMEOUT = 25  # seconds per QEMU run
HEADROOM = define("HEAP_SIZE") + define("PAGE_DIRECTORY_SIZE")  # above the stack top
DEFERRAL_WINDOW = define("CACHE_DEFERRAL_WINDOW")  # past the end of the zero-initialised data
MODE_USER = define("PSR_MODE_USR")
CPSR_USER = MODE_USER | define("PSR_I_BIT") | define("PSR_F_BIT") | define("PSR_A_BIT")
MODE_SVC = define("PSR_MODE_SVC")
MODE_HYP = define("PSR_MODE_HYP")
SVC_VECTOR = 0x8  # low vectors: VBAR is 0 out of reset
VIRT_MEMORY = "/memory@40000000"


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    anchor: str  # which bound the load address is computed from (see load_address)
    shift: int  # bytes added to that load address
    memory_start: int  # what the tree's memory node settles the start at
    copy: bool  # the image must copy itself
    caches: str  # "now": enable_caches from place_kernel; "deferred": from the common road
    pad: int = 0  # bytes appended to the kernel before packing


MOVED = 0x42000000  # a memory start above the guess, 0x40000000, and above QEMU's own tree there

ROWS = [
    # kernel address == stack top + 0x14000: no copy; 8 bytes below: copy.
    # (Such a kernel lies inside the deferral window, so the test sees it
    # with bit 0 set.)  Shifts are 8 bytes: loads stay 8-byte aligned.
    Row("stack-limit.equal", "stack_limit", 0, MOVED, copy=False, caches="deferred"),
    Row("stack-limit.below", "stack_limit", 8, MOVED, copy=True, caches="deferred"),
    # kernel end == running finish_setup_and_unpack: no copy; a kernel one
    # byte longer (its trailer then unaligned): copy.
    Row("kernel-end.at-finish", "finish", 0, MOVED, copy=False, caches="now"),
    Row("kernel-end.one-byte-past", "finish", 0, MOVED, copy=True, caches="now", pad=1),
    # kernel address == running deferral test: at once; just above: deferred.
    Row("deferral.at-test", "deferral_test", 0, MOVED, copy=True, caches="now"),
    Row("deferral.above-test", "deferral_test", -8, MOVED, copy=True, caches="deferred"),
    # kernel address == window end: at once; just below: deferred.
    Row("deferral.at-window-end", "window_end", 0, MOVED, copy=False, caches="now"),
    Row("deferral.below-window-end", "window_end", 8, MOVED, copy=False, caches="deferred"),
]
USER_ROW = "user-mode.semihosting-call"


@dataclasses.dataclass(frozen=True)
class ModeRow:
    name: str
    cpsr: int  # the entry's CPSR: the mode, IRQ and FIQ masked
    offset: int  # load address past MODE_LOAD
    kernel_mode: int | None  # the mode the kernel is entered in; None: the entry halts


MODE_LOAD = 0x44000000  # the guess, 0x40000000, lies in QEMU's memory node
# The ordinary r8-r12; r9 with mode bits 0x1a, so that a boot_mode read from
# it would take the HYP exit with no stub installed.
POISON = [("r8", 0x11111111), ("r9", 0x1111111A), ("r10", 0x10), ("r11", 0x11), ("r12", 0x12)]
MISALIGNED_HYP_MESSAGE = "HYP mode needs the image loaded at a multiple of 32 bytes"
MODE_ROWS = [
    ModeRow("entry-mode.fiq", 0x1D1, 0, MODE_SVC),
    ModeRow("entry-mode.irq", 0x1D2, 0, MODE_SVC),
    ModeRow("entry-mode.abort", 0x1D7, 0, MODE_SVC),
    ModeRow("entry-mode.undefined", 0x1DB, 0, MODE_SVC),
    ModeRow("entry-mode.system", 0x1DF, 0, MODE_SVC),
    ModeRow("entry-mode.hyp-at-32", 0x1DA, 0x20, MODE_HYP),
    ModeRow("entry-mode.hyp-at-16", 0x1DA, 0x10, None),
]


class Image:
    """The packed image and what the rows compute from its ELF."""

    def __init__(self, image, elf, kernel):
        self.bytes = open(image, "rb").read()
        self.kernel = open(kernel, "rb").read()
        symbols = project.ElfFile(elf).symbols
        self.symbols = {name: value for name, (value, _) in symbols.items()}
        self.sizes = {name: size for name, (_, size) in symbols.items()}
        s = self.symbols
        self.unpacked_size = int.from_bytes(self.bytes[s["unpacked_size"]:s["unpacked_size"] + 4], "little")
        self.copy_loop_end = self.find("prepare_unpack", 0x0FF00000, 0x09300000) + 16  # after ldmdb, stmdb, cmp, bhi
        self.deferral_test = self.find("place_kernel", 0x0FFF0FFF, 0x024F0008)  # adr rN, . (sub rN, pc, #8)
        self.svc = self.find("loader_entry", 0x0FFFFFFF, 0x0F123456)

    def find(self, routine, mask, value):
        """Image offset of the first instruction of routine that matches."""
        start = self.symbols[routine]
        for offset in range(start, start + self.sizes[routine], 4):
            if int.from_bytes(self.bytes[offset:offset + 4], "little") & mask == value:
                return offset
        raise CheckFailed("no instruction 0x%08x/0x%08x in %s" % (value, mask, routine))

    def within(self, routine, address, base):
        start = base + self.symbols[routine]
        return start <= address < start + self.sizes[routine]

    def data_words(self):
        s = self.symbols
        raw = self.bytes[s["data_offset"]:s["image_end"]]
        return [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw), 4)]


def load_address(row, image, base_kernel_size):
    """Where the row loads the image, so that its anchor bound holds with
    equality, plus the row's shift."""
    s = image.symbols
    kernel = row.memory_start + define("KERNEL_LOAD_OFFSET")
    at = {
        "stack_limit": kernel - HEADROOM - s["stack_top"],
        "finish": kernel + base_kernel_size - s["finish_setup_and_unpack"],
        "deferral_test": kernel - image.deferral_test,
        "window_end": kernel - s["zero_data_end"] - DEFERRAL_WINDOW,
    }[row.anchor]
    return at + row.shift


def pack_padded(row, kernel_file, pack_image, workdir):
    """The sample kernel with row.pad bytes appended, packed: (image, ELF, kernel)."""
    padded = os.path.join(workdir, "kernel-padded.bin")
    with open(kernel_file, "rb") as f, open(padded, "wb") as out:
        out.write(f.read() + b"\0" * row.pad)
    image, elf = os.path.join(workdir, "padded.img"), os.path.join(workdir, "padded.elf")
    subprocess.run([pack_image, padded, "-o", image, "--elf", elf], check=True)
    return image, elf, padded


def start_qemu(image_file, load, tree, workdir, machine=MACHINE):
    """QEMU halted before the first instruction, the image and the tree in
    RAM: (the QEMU, its gdb stub's socket, the serial file)."""
    qemu = Qemu(machine, CPU, 256, QEMU_TIMEOUT, workdir).semihosting()
    qemu.load(image_file, load).load(tree, TREE_AT)
    serial = qemu.serial_file()
    return qemu, qemu.gdb(), serial


def gdb_boot(stub, setup, breakpoints, workdir):
    """Run the setup commands, arm the breakpoints ((address, condition,
    commands); each prints its own lines and continues) and continue until
    QEMU ends or the time-out.  Answers gdb's output."""
    script = list(setup)
    for address, condition, commands in breakpoints:
        script += ["break *0x%x if %s" % (address, condition), "commands", "silent"] + commands + ["continue", "end"]
    script.append("continue")
    return run_gdb(stub, script, workdir, QEMU_TIMEOUT)


def hits(out, tag):
    """The values printed by each hit of the breakpoint tagged tag."""
    return [[int(v, 16) for v in m.group(1).split()] for m in re.finditer(r"^QS %s((?: [0-9a-f]+)*)$" % tag, out, re.M)]


def print_gdb(out):
    """gdb's output, without the memory dumps."""
    for line in out.splitlines():
        if not DUMP_LINE.match(line.strip()):
            print(line)


DUMP_LINE = re.compile(r"0x[0-9a-f]+:\s+((?:0x[0-9a-f]+\s*)+)$")


def dumped_words(out):
    words = []
    for line in out.splitlines():
        m = DUMP_LINE.match(line.strip())
        if m:
            words += [int(w, 16) for w in m.group(1).split()]
    return words


def run_row(row, image, image_file, workdir):
    s = image.symbols
    kernel = row.memory_start + define("KERNEL_LOAD_OFFSET")
    load = load_address(row, image, len(image.kernel) - row.pad)
    delta = project.copy_offset(load, s, kernel, image.unpacked_size)
    runs_at = load + delta if row.copy else load
    print("load 0x%08x, kernel 0x%08x, unpacked 0x%x; copy %s to 0x%08x"
          % (load, kernel, image.unpacked_size, row.copy, load + delta))
    tree = os.path.join(workdir, "tree.dtb")
    dump_tree(MACHINE, CPU, 256, tree, workdir,
              (("-t", "x", VIRT_MEMORY, "reg", "0", "0x%x" % row.memory_start,
                "0", "0x%x" % (RAM_END - row.memory_start)),))
    dump = "x/%dxw $pc + %d" % ((s["image_end"] - s["data_offset"]) // 4, s["data_offset"] - s["unpack_kernel"])
    # The same places in the image and in its copy.  Either may hold other
    # code of the other while it runs, so $copied (set once the image has
    # copied itself) tells whose breakpoints count; the kernel may run over
    # all of them, so they go once boot_kernel is reached.
    watched = []
    for base, when in ((load, "$copied == 0"), (load + delta, "$copied == 1")):
        if base != load and not row.copy:
            continue
        watched += [(base + image.copy_loop_end, when, ['printf "QS copied %x %x\\n", $pc, $r5',
                                                        "set $copied = $copied + 1"]),
                    (base + s["enable_caches"], when, ['printf "QS caches %x\\n", $lr']),
                    (base + s["unpack_kernel"], when, ['printf "QS unpack %x\\n", $pc', dump]),
                    (base + s["boot_kernel"], when, ['printf "QS boot %x\\n", $r4', "delete"])]
    qemu, stub, serial = start_qemu(image_file, load, tree, workdir)
    with qemu.start() as running:
        out = gdb_boot(stub, ["set $r0 = 0", "set $r1 = 0x%x" % MACHINES[MACHINE].board_id,
                              "set $r2 = 0x%x" % TREE_AT, "set $pc = 0x%x" % load, "set $copied = 0"],
                       watched, workdir)
        status = running.wait()
    print_gdb(out)

    copies = hits(out, "copied")
    if row.copy:
        destination = ((load + s["prepare_unpack"]) & ~31) + delta
        check(copies == [[load + image.copy_loop_end, destination]],
              "want one copy, from the image, to 0x%08x; saw %s" % (destination, copies))
    else:
        check(copies == [], "the image copied itself: %s" % copies)

    calls = hits(out, "caches")
    check(len(calls) == 1, "enable_caches ran %d times" % len(calls))
    caller = calls[0][0] - 4
    want = ("place_kernel", load) if row.caches == "now" else ("finish_setup_and_unpack", runs_at)
    check(image.within(want[0], caller, want[1]),
          "enable_caches called from 0x%08x, not from %s at 0x%08x" % (caller, want[0], want[1] + s[want[0]]))

    check(hits(out, "boot") == [[kernel]], "boot_kernel not reached in the running image with r4 = 0x%08x" % kernel)
    unpacks = hits(out, "unpack")
    check(unpacks == [[runs_at + s["unpack_kernel"]]],
          "unpack_kernel ran at %s, want once at 0x%08x" % (unpacks, runs_at + s["unpack_kernel"]))
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print(text, end="")
    check(status == 0, "QEMU ended with status %s (None: still running)" % status)
    return out, text, runs_at


def check_data(image, words, runs_at):
    want = image.data_words()
    slots = image.sizes["global_table"] // 4
    want[:slots] = [(w + runs_at) & 0xFFFFFFFF for w in want[:slots]]
    check(len(words) == len(want), "read %d words of .data, want %d" % (len(words), len(want)))
    for i, (got, w) in enumerate(zip(words, want)):
        check(got == w, ".data word %d (offset 0x%x) reads 0x%08x, want 0x%08x%s"
              % (i, 4 * i, got, w, " (global_table slot)" if i < slots else ""))


def boot_row(row, files, pack_image, workdir):
    image_file, elf, kernel_file = files
    if row.pad:
        check(pack_image, "--pack-image is needed to pack a padded kernel")
        image_file, elf, kernel_file = pack_padded(row, files[2], pack_image, workdir)
    image = Image(image_file, elf, kernel_file)
    out, text, runs_at = run_row(row, image, image_file, workdir)
    check_data(image, dumped_words(out), runs_at)
    # The kernel reports its own size and checksum, without the padding.
    check_handover(parse_report(text), Handover(
        image.kernel[:len(image.kernel) - row.pad], r1=MACHINES[MACHINE].board_id, r2=TREE_AT,
        load=row.memory_start + define("KERNEL_LOAD_OFFSET")))


def user_row(files, workdir):
    """Entered in user mode, the image issues SVC 0x123456 with r0 = 0x17
    before it changes mode; without a semihosting host for user mode the
    call is taken as a supervisor call at the SVC vector."""
    image = Image(*files)
    load = MOVED
    tree = os.path.join(workdir, "tree.dtb")
    dump_tree(MACHINE, CPU, 256, tree, workdir)
    qemu, stub, _ = start_qemu(files[0], load, tree, workdir)
    with qemu.start():
        out = gdb_boot(stub, ["set $r0 = 0", "set $r1 = 0", "set $r2 = 0x%x" % TREE_AT,
                              "set $cpsr = 0x%x" % CPSR_USER, "set $pc = 0x%x" % load],
                       [(load + image.svc, "1", ['printf "QS svc %x %x %x\\n", $pc, $cpsr, $r0']),
                        (SVC_VECTOR, "1", ['printf "QS vector %x %x %x\\n", $cpsr, $lr, $r0', "kill"])],
                       workdir)
    print_gdb(out)
    issued = hits(out, "svc")
    check(len(issued) == 1, "the SVC was reached %d times" % len(issued))
    pc, cpsr, r0 = issued[0]
    check(cpsr & define("PSR_MODE_MASK") == MODE_USER,
          "mode 0x%x at the SVC, want user mode" % (cpsr & define("PSR_MODE_MASK")))
    check(r0 == 0x17, "r0 = 0x%x at the SVC, want 0x17" % r0)
    taken = hits(out, "vector")
    check(len(taken) == 1, "the supervisor call was not taken at the SVC vector")
    cpsr, lr, r0 = taken[0]
    check(cpsr & define("PSR_MODE_MASK") == MODE_SVC and lr == pc + 4 and r0 == 0x17,
          "SVC vector reached with CPSR 0x%x, lr 0x%x, r0 0x%x" % (cpsr, lr, r0))


def mode_row(row, files, workdir):
    """Entered in row's mode with the ordinary r8-r12 poisoned (set before
    the mode switch, so FIQ mode gets its own), the kernel reports r2 as
    passed and row's mode; or, for a misaligned HYP load, the entry halts
    before the stub is installed."""
    image = Image(*files)
    load = MODE_LOAD + row.offset
    mode_mask = define("PSR_MODE_MASK")
    hyp = row.cpsr & mode_mask == define("PSR_MODE_HYP")
    tree = os.path.join(workdir, "tree.dtb")
    dump_tree(MACHINE, CPU, 256, tree, workdir)
    s = image.symbols
    watched = []
    if row.kernel_mode is None:
        watched = [(load + s["halt_misaligned_hyp_load"], "1", ['printf "QS misaligned %x\\n", $cpsr']),
                   (load + s["hyp_stub_setup"], "1", ['printf "QS stub\\n"']),
                   (load + s["halt_with_message"], "1", ['printf "QS message %s\\n", (char *) $r0']),
                   (load + project.halt_loop_offset(files[1]), "1", ['printf "QS halted\\n"', "kill"])]
    qemu, stub, serial = start_qemu(files[0], load, tree, workdir, HYP_MACHINE if hyp else MACHINE)
    with qemu.start() as running:
        out = gdb_boot(stub, ["set $%s = 0x%x" % poison for poison in POISON] +
                       ["set $cpsr = 0x%x" % row.cpsr, "set $r0 = 0",
                        "set $r1 = 0x%x" % MACHINES[MACHINE].board_id,
                        "set $r2 = 0x%x" % TREE_AT, "set $pc = 0x%x" % load], watched, workdir)
        status = None if row.kernel_mode is None else running.wait()
    print_gdb(out)
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print(text, end="")
    if row.kernel_mode is None:
        misaligned = hits(out, "misaligned")
        check(len(misaligned) == 1 and misaligned[0][0] & mode_mask == define("PSR_MODE_HYP"),
              "halt_misaligned_hyp_load not reached once in HYP mode: %s" % misaligned)
        check(not hits(out, "stub"), "the hyp stub was installed")
        messages = re.findall(r"^QS message (.*)$", out, re.M)
        check(messages == [MISALIGNED_HYP_MESSAGE], "halt_with_message got %s" % messages)
        check(hits(out, "halted") == [[]], "the processor did not reach halt_with_message's loop")
        check("QK " not in text, "the kernel was entered")
        return
    check(status == 0, "QEMU ended with status %s (None: still running)" % status)
    check_handover(parse_report(text), Handover(
        image.kernel, r1=MACHINES[MACHINE].board_id, r2=TREE_AT, fdt=True, modes=(row.kernel_mode,),
        load=(load & define("MEMORY_START_MASK")) + define("KERNEL_LOAD_OFFSET")))


class UserRow:
    name = USER_ROW


def run(row, args, workdir):
    files = (args.image, args.elf, args.kernel)
    if row.name == USER_ROW:
        user_row(files, workdir)
    elif isinstance(row, ModeRow):
        mode_row(row, files, workdir)
    else:
        boot_row(row, files, args.pack_image, workdir)


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS + [UserRow()] + MODE_ROWS, run,
                       files={"image": ("IMAGE",), "elf": ("ELF",), "kernel": ("KERNEL",),
                              "pack-image": ("PACK_IMAGE",)},
                       tools=("qemu-system-arm", "fdtput", "gdb-multiarch")))
