#!/usr/bin/env python3
"""Four modules of the EFI stub under real firmware on QEMU's virt machine,
one boot per row: graphics output and the frame-buffer record, the
processor check and its record, the Secure Boot state, and device-tree
files from the boot volume.  EDK2 runs every row but those in HYP mode,
where it stops after its banner; U-Boot's bootefi runs those.  The sample
kernel's report shows the configuration tables it was handed, with the
first bytes of each.

  test_stub_modules.py --list          the row names, one a line
  test_stub_modules.py --row NAME --image IMAGE --enrol-app ENROL_IMAGE

ENROL_IMAGE is the Secure Boot row's key enrolment application, which
enrols the keys that admit IMAGE.
"""

import os
import struct
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Optional

from support import firmware, rows
from support.project import define
from support.qemu import MACHINES
from support.report import parse_report

FRAMEBUFFER_INFO_TABLE_GUID = "E03FC20A-85DC-406E-B90E-4AB502371D95"
CPU_STATE_TABLE_GUID = "EF79E4AA-3C3D-4989-B902-07A943E550D2"
MODE_SVC = define("PSR_MODE_SVC")
MODE_HYP = define("PSR_MODE_HYP")
HYP = "virt,virtualization=on"
CONSOLE = "console=ttyAMA0"
RAM_BASE = MACHINES["virt"].ram_base
RAM_SIZE = 1024 << 20  # FirmwareBoot's default
EFI_NOT_FOUND = 0x8000000E

# The modes EDK2's ramfb driver offers: 800x600 is current at start.
RAMFB_LISTING = [
    "Available graphics modes are 0-2",
    "  * = current mode",
    "  - = unusable mode",
    "Mode   0   : Resolution 640x480-bgr",
    "Mode   1 * : Resolution 800x600-bgr",
    "Mode   2   : Resolution 1024x768-bgr",
]
KEY_PROMPT = "Press any key to continue (or wait 10 seconds)"
KEY_WAIT_SECONDS = 10

# Only the tree on the volume has this property in /chosen.
MARKER = ("quelm,test-marker", '"volume tree"')
VOLUME_TREE = "test.dtb"
SECURE_BOOT_ON = "UEFI Secure Boot is enabled."


@dataclass(frozen=True)
class Row:
    name: str
    options: str = CONSOLE  # load options (after the image's path when the shell starts it)
    cpu: str = "cortex-a15"
    machine: str = "virt"
    mode: int = MODE_SVC  # the mode the firmware starts the image in
    uboot: bool = False  # started by U-Boot's bootefi from a boot script
    display: bool = False  # a ramfb display device
    framebuffer: Optional[tuple] = None  # (width, height) of the record; None: no record
    errors: tuple = ()  # the stub's error lines expected, in order
    listing: bool = False  # "video=efifb:list" and its key wait
    key: bool = False  # a key sent on the serial line at the prompt
    shell: bool = False  # started by EDK2's shell from the FAT volume, which
    #                      holds the tree with MARKER
    volume_tree: bool = False  # the kernel must get the volume's tree
    status: Optional[int] = None  # the stub returns this status; no kernel
    enrol: bool = False  # the shell first runs an application that enrols
    #                      Secure Boot keys, with the image's hash in db


ROWS = [
    # Graphics: the record describes the mode in force, whatever the request.
    Row("graphics-default", display=True, framebuffer=(800, 600)),
    Row("graphics-auto", "video=efifb:auto " + CONSOLE, display=True, framebuffer=(1024, 768)),
    Row("graphics-mode", "video=efifb:mode=0 " + CONSOLE, display=True, framebuffer=(640, 480)),
    Row("graphics-resolution", "video=efifb:1024x768-32 " + CONSOLE, display=True,
        framebuffer=(1024, 768)),
    Row("graphics-resolution-unmatched", "video=efifb:1024x768-rgb " + CONSOLE, display=True,
        framebuffer=(800, 600), errors=("ERROR: Couldn't find requested mode",)),
    Row("graphics-mode-invalid", "video=efifb:mode=3 " + CONSOLE, display=True,
        framebuffer=(800, 600), errors=("ERROR: Requested mode is invalid",)),
    Row("graphics-list-timeout", "video=efifb:list " + CONSOLE, display=True,
        framebuffer=(800, 600), listing=True),
    Row("graphics-list-key", "video=efifb:list " + CONSOLE, display=True,
        framebuffer=(800, 600), listing=True, key=True),
    Row("graphics-no-display", "video=efifb:auto " + CONSOLE),
    # Processor check: every row checks the record; these boot without a
    # display or options, on each processor, also in HYP mode.
    Row("cpu-a15"),
    Row("cpu-a7", cpu="cortex-a7"),
    Row("cpu-a15-hyp", machine=HYP, mode=MODE_HYP, uboot=True),
    Row("cpu-a7-hyp", cpu="cortex-a7", machine=HYP, mode=MODE_HYP, uboot=True),
    # Device-tree files: this firmware has no keys enrolled ("SecureBoot" 0),
    # so a named file is loaded.
    Row("dtb-file", f"dtb=\\{VOLUME_TREE} " + CONSOLE, shell=True, volume_tree=True),
    Row("dtb-not-named", shell=True),
    Row("dtb-missing", "dtb=\\missing.dtb " + CONSOLE, shell=True, status=EFI_NOT_FOUND,
        errors=("ERROR: Failed to open file: missing.dtb", "ERROR: Failed to load device tree!")),
    # Secure Boot in force: the named file is not loaded.
    Row("secure-boot-on", f"dtb=\\{VOLUME_TREE} " + CONSOLE, shell=True, enrol=True,
        errors=("ERROR: Ignoring DTB from command line.",)),
]


def volume_tree(fw):
    """The tree QEMU gives this machine, with MARKER added to /chosen."""
    dtb = os.path.join(fw.workdir, "virt.dtb")
    fw.machine_tree(dtb)
    source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                            capture_output=True, text=True).stdout
    # A node defined again in the same source is merged into the first.
    source += "\n/ { chosen { %s = %s; }; };\n" % MARKER
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb"], input=source.encode(),
                          check=True, capture_output=True).stdout


def boot(row, image, enrol_app, workdir):
    """The row's boot until QEMU ends or the time-out.  Answers the exit
    code (None on the time-out) and the serial lines, each with the seconds
    from the start at which it was complete.  Enter is sent on the serial
    line once a line holds the key prompt, if the row says so."""
    fw = firmware.FirmwareBoot(workdir, machine=row.machine, cpu=row.cpu)
    if row.uboot:
        script = firmware.bootefi_script("quelm.efi", row.options)
        qemu = fw.uboot({"/quelm.efi": image, "/boot.scr": script}, timeout=90)
    elif row.shell:
        script = f"fs0:\\quelm.efi {row.options}\r\necho status=%lasterror%\r\nreset -s\r\n"
        files = {"/quelm.efi": image, "/" + VOLUME_TREE: volume_tree(fw)}
        if row.enrol:
            files["/enrol.efi"] = enrol_app
            script = "fs0:\\enrol.efi\r\n" + script
        files["/startup.nsh"] = script
        qemu = fw.edk2(files, timeout=90)
    else:
        qemu = fw.edk2({}, timeout=90).kernel(image, append=row.options)
    if row.display:
        qemu.extra(["-device", "ramfb"])
    lines = []
    start = time.monotonic()

    def seen(running, line):
        lines.append((time.monotonic() - start, line))
        if row.key and KEY_PROMPT in line:
            running.stdin.write(b"\r")
            running.stdin.flush()

    with qemu.start(stdin=True, on_line=seen) as running:
        rc = running.wait()
    return rc, lines


def table_bytes(report, guid):
    """The first bytes of the configuration table with this GUID, or None."""
    for key, value in report.items():
        prefix, _, index = key.rpartition(".")
        if prefix == "uefi.table" and value == guid:
            return bytes.fromhex(report[f"uefi.table_bytes.{index}"])
    return None


class Checks:
    def __init__(self, row, rc, lines):
        self.row, self.rc, self.lines = row, rc, lines
        self.serial = "\n".join(line for _t, line in lines)
        self.report = parse_report(self.serial)
        self.stub = [line.partition("EFI stub: ")[2] for _t, line in lines
                     if "EFI stub: " in line]
        self.problems = []

    def expect(self, condition, message):
        if not condition:
            self.problems.append(message)

    def run(self):
        self.expect(self.rc is not None, "QEMU did not end in time")
        self.expect((SECURE_BOOT_ON in self.stub) == self.row.enrol,
                    f"Secure Boot read as {'disabled' if self.row.enrol else 'enabled'}")
        if self.row.enrol:
            enrolled = [line for _t, line in self.lines if line.startswith("enrol ")]
            self.expect(enrolled == ["enrol db: 0x0", "enrol KEK: 0x0", "enrol PK: 0x0"],
                        f"key enrolment: {enrolled}")
        errors = [m for m in self.stub if m.startswith("ERROR: ")]
        expected = list(self.row.errors)
        self.expect(errors == expected, f"error lines {errors} instead of {expected}")
        mode = "HYP" if self.row.mode == MODE_HYP else "SVC"
        self.expect(f"Entering in {mode} mode with MMU enabled" in self.stub,
                    f"no entry line for {mode} with the MMU on")
        if self.row.status is not None:
            self.returned()
            return self.problems
        if not self.report.complete:
            self.problems.append("no complete report from the kernel")
            return self.problems
        self.cpu_record()
        self.framebuffer()
        if self.row.listing:
            self.listing()
        if self.row.shell:
            self.device_tree()
        return self.problems

    def returned(self):
        self.expect("QK r0" not in self.serial, "the kernel ran")
        self.expect(f"status=0x{self.row.status:08X}" in self.serial,
                    f"the shell did not see status 0x{self.row.status:08X}")

    def cpu_record(self):
        record = table_bytes(self.report, CPU_STATE_TABLE_GUID)
        if record is None:
            self.problems.append("no processor-state table")
            return
        entry_cpsr, entry_sctlr, exit_cpsr, exit_sctlr = struct.unpack_from("<4I", record)
        # The firmware runs with the MMU on (in HYP mode: HSCTLR's); the
        # start code turns it off only after the record is complete.
        self.expect(entry_cpsr & define("PSR_MODE_MASK") == self.row.mode, f"entry_cpsr 0x{entry_cpsr:08x}")
        self.expect(exit_cpsr & define("PSR_MODE_MASK") == self.row.mode, f"exit_cpsr 0x{exit_cpsr:08x}")
        self.expect(entry_sctlr & 1, f"entry_sctlr 0x{entry_sctlr:08x} has the MMU off")
        self.expect(exit_sctlr & 1, f"exit_sctlr 0x{exit_sctlr:08x} has the MMU off")

    def framebuffer(self):
        record = table_bytes(self.report, FRAMEBUFFER_INFO_TABLE_GUID)
        if self.row.framebuffer is None:
            self.expect(record is None, "a frame-buffer table without a display")
            return
        if record is None:
            self.problems.append("no frame-buffer table")
            return
        width, height = self.row.framebuffer
        got = dict(zip(("display_type", "width", "height", "depth", "base_low", "buffer_size",
                        "line_length", "colours", "fixed_one", "capabilities", "base_high"),
                       struct.unpack_from("<15xB2xHHHII4xH8s4xH2xII2x", record)))
        want = {"display_type": 0x70, "width": width, "height": height, "depth": 32,
                "buffer_size": width * 4 * height, "line_length": width * 4,
                # Blue-green-red: red 8/16, green 8/8, blue 8/0, reserved 8/24.
                "colours": bytes([8, 16, 8, 8, 8, 0, 8, 24]),
                "fixed_one": 1, "capabilities": 1, "base_high": 0}
        for field, value in want.items():
            self.expect(got[field] == value, f"{field} {got[field]!r}, not {value!r}")
        base = got["base_low"]
        self.expect(base != 0 and RAM_BASE <= base and base + got["buffer_size"] <= RAM_BASE +
                    RAM_SIZE, f"frame buffer at 0x{base:x} is not in RAM")
        unnamed = record[0:15] + record[0x10:0x12] + record[0x20:0x24] + record[0x2e:0x32] + \
            record[0x34:0x36] + record[0x3e:0x40]
        self.expect(not any(unnamed), f"unnamed bytes not zero: {unnamed.hex()}")

    def listing(self):
        texts = [line for _t, line in self.lines]
        first = next((i for i, t in enumerate(texts) if t.endswith(RAMFB_LISTING[0])), None)
        if first is None:
            self.problems.append("no listing")
            return
        # The first line follows the stub's earlier output on its line.
        self.expect(texts[first + 1:first + len(RAMFB_LISTING)] == RAMFB_LISTING[1:],
                    f"listing {texts[first:first + len(RAMFB_LISTING)]}")
        prompt = next((i for i, t in enumerate(texts) if KEY_PROMPT in t), None)
        after = next((i for i, t in enumerate(texts) if prompt is not None and i > prompt and
                      "EFI stub: " in t), None)
        if after is None:
            self.problems.append("the boot did not go on after the listing")
            return
        waited = self.lines[after][0] - self.lines[prompt][0]
        if self.row.key:
            self.expect(waited < KEY_WAIT_SECONDS - 1, f"went on {waited:.1f} s after the key")
        else:
            self.expect(waited >= KEY_WAIT_SECONDS - 0.5, f"went on after {waited:.1f} s")

    def device_tree(self):
        key, value = MARKER
        got = self.report.get("chosen." + key)
        source = "command line" if self.row.volume_tree else "configuration table"
        self.expect(f"Using DTB from {source}" in self.stub, f"no line for the {source} tree")
        if self.row.volume_tree:
            self.expect(got == value, f"/chosen has {key}={got!r}, not the volume's tree")
        else:
            self.expect(got is None, "the volume's tree reached the kernel")


def run_row(row, args, workdir):
    rc, lines = boot(row, args.image, args.enrol_app, workdir)
    problems = Checks(row, rc, lines).run()
    if problems:
        print("\n".join(line for _t, line in lines)[-6000:])
    return problems


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row,
                       files={"image": ("IMAGE",), "enrol-app": ("ENROL_IMAGE",)}))
