#!/usr/bin/env python3
"""Four modules of the EFI stub under real firmware on QEMU's virt machine,
one boot per row: graphics output and the frame-buffer record, the
processor check and its record, the Secure Boot state, and device-tree
files from the boot volume.  EDK2 runs every row but those in HYP mode,
where it stops after its banner; U-Boot's bootefi runs those.  The sample
kernel's report shows the configuration tables it was handed, with the
first bytes of each.

  test_stub_modules.py --list          the row names, one a line
  test_stub_modules.py --row NAME --image IMAGE --kernel KERNEL --arm-build DIR

KERNEL and the ARM build tree are what the Secure Boot row's key enrolment
application is built from.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "qemu"))
import firmware  # noqa: E402
from run_boot import parse_report  # noqa: E402

FRAMEBUFFER_INFO_TABLE_GUID = "E03FC20A-85DC-406E-B90E-4AB502371D95"
CPU_STATE_TABLE_GUID = "EF79E4AA-3C3D-4989-B902-07A943E550D2"
MODE_SVC = 0x13
MODE_HYP = 0x1a
HYP = "virt,virtualization=on"
CONSOLE = "console=ttyAMA0"
RAM_BASE = 0x40000000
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

EFI_GLOBAL_VARIABLE = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
IMAGE_SECURITY_DATABASE_GUID = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"
CERT_X509_GUID = "A5C059A1-94E4-4AA7-87B5-AB155C2BF072"
CERT_SHA256_GUID = "C1C41626-504C-4092-ACA9-41F936934328"
CERT_TYPE_PKCS7_GUID = "4AAFD29D-68DF-49EE-8AA9-347D375665A7"
KEY_OWNER = "6F7B0E4A-9D7E-4F5E-9B3C-2A1D5E8C7B61"  # any GUID
KEY_ATTRIBUTES = 0x27  # non-volatile, boot and runtime access, time-based authenticated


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


def volume_tree(tmp, fw):
    """The tree QEMU gives this machine, with MARKER added to /chosen."""
    dtb = os.path.join(tmp, "virt.dtb")
    fw.machine_tree(dtb)
    source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                            capture_output=True, text=True).stdout
    # A node defined again in the same source is merged into the first.
    source += "\n/ { chosen { %s = %s; }; };\n" % MARKER
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb"], input=source.encode(),
                          check=True, capture_output=True).stdout


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def authenticode_sha256(pe):
    """The PE image's Authenticode digest: headers without the checksum and
    the certificate-table entry, sections in file order, then what follows
    them."""
    header = struct.unpack_from("<I", pe, 0x3c)[0]
    optional = header + 24
    if struct.unpack_from("<H", pe, optional)[0] != 0x10b:
        raise ValueError("not a PE32 image")
    sections, optional_size = struct.unpack_from("<H", pe, header + 6)[0], \
        struct.unpack_from("<H", pe, header + 20)[0]
    headers_size = struct.unpack_from("<I", pe, optional + 60)[0]
    checksum, cert_entry = optional + 64, optional + 128
    cert_size = struct.unpack_from("<I", pe, cert_entry + 4)[0]
    digest = hashlib.sha256(pe[:checksum] + pe[checksum + 4:cert_entry] +
                            pe[cert_entry + 8:headers_size])
    table = optional + optional_size
    raw = sorted(struct.unpack_from("<II", pe, table + 40 * i + 16)[::-1]
                 for i in range(sections))
    hashed = headers_size
    for offset, size in raw:
        digest.update(pe[offset:offset + size])
        hashed += size
    digest.update(pe[hashed:len(pe) - cert_size])
    return digest.digest()


def signature_list(kind, entries):
    """An EFI_SIGNATURE_LIST of equal-sized entries, each with KEY_OWNER."""
    body = b"".join(guid_bytes(KEY_OWNER) + entry for entry in entries)
    return guid_bytes(kind) + struct.pack("<III", 28 + len(body), 0, 16 + len(entries[0])) + body


def authenticated(name, vendor, data, key, cert):
    """An EFI_VARIABLE_AUTHENTICATION_2 write of data, signed with key."""
    stamp = struct.pack("<HBBBBBBIhBB", 2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    signed = name.encode("utf-16-le") + guid_bytes(vendor) + struct.pack("<I", KEY_ATTRIBUTES) + \
        stamp + data
    der = subprocess.run(["openssl", "smime", "-sign", "-binary", "-noattr", "-md", "sha256",
                          "-signer", cert, "-inkey", key, "-outform", "DER"], input=signed,
                         check=True, capture_output=True).stdout
    # The firmware takes the bare SignedData: drop the ContentInfo around it
    # (30 82 LL LL, the signedData OID 06 09 ..., A0 82 LL LL).
    if der[0:2] != b"\x30\x82" or der[4:6] != b"\x06\x09" or der[15:17] != b"\xa0\x82":
        raise ValueError("unexpected PKCS#7 layout from openssl")
    signature = der[19:]
    certificate = struct.pack("<IHH", 24 + len(signature), 0x0200, 0x0EF1) + \
        guid_bytes(CERT_TYPE_PKCS7_GUID) + signature
    return stamp + certificate + data


def enrol_app(tmp, image, arm_build, kernel):
    """The enrolment application: one new key as PK and KEK, the image's
    Authenticode digest in db, all written signed with that key."""
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-days", "3650", "-subj", "/CN=quelm test key", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    with open(image, "rb") as f:
        digest = authenticode_sha256(f.read())
    payload = {
        "kDb": authenticated("db", IMAGE_SECURITY_DATABASE_GUID,
                             signature_list(CERT_SHA256_GUID, [digest]), key, cert),
        "kKek": authenticated("KEK", EFI_GLOBAL_VARIABLE, signature_list(CERT_X509_GUID, [der]),
                              key, cert),
        "kPk": authenticated("PK", EFI_GLOBAL_VARIABLE, signature_list(CERT_X509_GUID, [der]),
                             key, cert),
    }
    with open(os.path.join(tmp, "enrol_payload.h"), "w") as f:
        f.write("#pragma once\n#include <stdint.h>\n")
        for name, data in payload.items():
            f.write(f"constexpr uint8_t {name}[] = {{{','.join(map(str, data))}}};\n")
    source = shutil.copy(os.path.join(HERE, "enrol_app.cc"), tmp)
    return firmware.build_test_app_image(arm_build, kernel, source, tmp)


def run_serial(args, key_after, timeout):
    """QEMU with these arguments until it ends or the timeout.  Answers the
    exit code (None on the timeout) and the serial lines, each with the
    seconds from the start at which it was complete.  Enter is sent on the
    serial line once a line holds key_after (unless that is None)."""
    proc = subprocess.Popen([*firmware.QEMU, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    start = time.monotonic()
    lines = []

    def read():
        for raw in proc.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            lines.append((time.monotonic() - start, line))
            if key_after is not None and key_after in line:
                proc.stdin.write(b"\r")
                proc.stdin.flush()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        rc = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        rc = None
    reader.join()
    return rc, lines


def boot(row, image, arm_build, kernel):
    fw = firmware.FirmwareBoot(machine=row.machine, cpu=row.cpu)
    try:
        extra = ["-device", "ramfb"] if row.display else []
        if row.uboot:
            script = firmware.bootefi_script("quelm.efi", row.options)
            args = fw.uboot_args({"/quelm.efi": image, "/boot.scr": script}, extra)
        elif row.shell:
            script = f"fs0:\\quelm.efi {row.options}\r\necho status=%lasterror%\r\nreset -s\r\n"
            files = {"/quelm.efi": image, "/" + VOLUME_TREE: volume_tree(fw.tmp, fw)}
            if row.enrol:
                files["/enrol.efi"] = enrol_app(fw.tmp, image, arm_build, kernel)
                script = "fs0:\\enrol.efi\r\n" + script
            files["/startup.nsh"] = script
            args = fw.edk2_args(files, extra)
        else:
            args = fw.edk2_args({}, ["-kernel", image, "-append", row.options, *extra])
        return run_serial(args, KEY_PROMPT if row.key else None, timeout=90)
    finally:
        fw.close()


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
        if not self.report.get("end"):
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
        self.expect(entry_cpsr & 0x1f == self.row.mode, f"entry_cpsr 0x{entry_cpsr:08x}")
        self.expect(exit_cpsr & 0x1f == self.row.mode, f"exit_cpsr 0x{exit_cpsr:08x}")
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


def run_row(row, args):
    rc, lines = boot(row, args.image, args.arm_build, args.kernel)
    problems = Checks(row, rc, lines).run()
    if problems:
        print("\n".join(line for _t, line in lines)[-6000:])
        print(f"{row.name}: FAILED", *problems, sep="\n  ")
        return 1
    print(f"{row.name}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(firmware.row_main(__doc__, ROWS, run_row, ("image", "kernel", "arm-build")))
