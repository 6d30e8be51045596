"""Boots under real firmware: EDK2 for 32-bit ARM and U-Boot, both on QEMU's
virt machine, with the files under test on a FAT boot disk.

The disk carries one MBR partition with a FAT file system, built with
dosfstools and mtools so no root rights are needed."""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

DISK_MIB = 48
PART_START = 2048  # sectors

# Serial console on stdio, no network; the sample kernel ends QEMU through
# semihosting.
QEMU = ["qemu-system-arm", "-nographic", "-no-reboot", "-semihosting", "-nic", "none"]


def make_boot_disk(path, files):
    """files: {"/EFI/BOOT/BOOTARM.EFI": host_path_or_bytes, ...}"""
    sectors = DISK_MIB * 2048
    with open(path, "wb") as f:
        f.truncate(DISK_MIB << 20)
        mbr = bytearray(512)
        entry = bytes([0x80, 0, 0, 0, 0x0C, 0, 0, 0]) + PART_START.to_bytes(4, "little") + \
            (sectors - PART_START).to_bytes(4, "little")
        mbr[446:462] = entry
        mbr[510:512] = b"\x55\xaa"
        f.write(mbr)
    subprocess.run(["mkfs.vfat", "-F", "32", "--offset", str(PART_START), path,
                    str((sectors - PART_START) // 2)], check=True, capture_output=True)
    img = f"{path}@@{PART_START * 512}"
    made = set()
    with tempfile.TemporaryDirectory() as tmp:
        for dest, src in files.items():
            parts = dest.strip("/").split("/")
            for i in range(1, len(parts)):
                d = "/".join(parts[:i])
                if d not in made:
                    subprocess.run(["mmd", "-i", img, "::/" + d], check=True, capture_output=True)
                    made.add(d)
            if isinstance(src, (bytes, str)) and not (isinstance(src, str) and os.path.exists(src)):
                host = os.path.join(tmp, "blob")
                with open(host, "wb") as f:
                    f.write(src.encode() if isinstance(src, str) else src)
                src = host
            subprocess.run(["mcopy", "-i", img, src, "::/" + dest.strip("/")], check=True,
                           capture_output=True)


def run_qemu(args, timeout, stdin_text=None):
    """Run QEMU until it exits or the timeout; return (exit code or None, serial)."""
    cmd = [*QEMU, *args]
    try:
        res = subprocess.run(cmd, input=(stdin_text or "").encode(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=timeout)
        return res.returncode, res.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode(errors="replace")


class FirmwareBoot:
    """One boot: a scratch folder with the disk and a copy of the variables."""

    def __init__(self, machine="virt", cpu="cortex-a15", memory="1024"):
        self.tmp = tempfile.mkdtemp(prefix="fwboot.")
        self.machine, self.cpu, self.memory = machine, cpu, memory

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _disk_args(self, files):
        disk = os.path.join(self.tmp, "disk.img")
        make_boot_disk(disk, files)
        return ["-drive", f"if=none,format=raw,file={disk},id=boot",
                "-device", "virtio-blk-device,drive=boot"]

    def _base(self):
        return ["-M", self.machine, "-cpu", self.cpu, "-m", self.memory]

    def machine_tree(self, path):
        """Write the device tree QEMU builds for this machine to path."""
        subprocess.run([*QEMU, *self._base(), "-machine", f"dumpdtb={path}"], check=True,
                       capture_output=True, timeout=30)

    def edk2_args(self, files, extra=()):
        """QEMU's arguments for an EDK2 boot, for callers that run QEMU
        their own way."""
        vars_copy = os.path.join(self.tmp, "vars.fd")
        shutil.copyfile(EDK2_VARS, vars_copy)
        return [*self._base(),
                "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
                "-drive", f"if=pflash,format=raw,file={vars_copy}",
                *self._disk_args(files), *extra]

    def edk2(self, files, extra=(), timeout=45):
        return run_qemu(self.edk2_args(files, extra), timeout)

    def uboot_args(self, files, extra=()):
        """QEMU's arguments for a U-Boot boot, as edk2_args."""
        return [*self._base(), "-bios", UBOOT, *self._disk_args(files), *extra]

    def uboot(self, files, extra=(), timeout=45):
        return run_qemu(self.uboot_args(files, extra), timeout)


def stub_console(serial):
    """The serial output before the sample kernel's report ("QK " lines):
    the firmware's and the EFI stub's messages."""
    at = serial.find("QK ")
    return serial if at < 0 else serial[:at]


def boot_script(commands):
    """A legacy U-Boot script image (what `mkimage -T script` writes)."""
    body = commands.encode()
    data = struct.pack(">II", len(body), 0) + body
    header = bytearray(struct.pack(">IIIIIIIBBBB32s", 0x27051956, 0, 0, len(data), 0, 0,
                                   zlib.crc32(data), 5, 2, 6, 0, b"quelm uefi test"))
    header[4:8] = struct.pack(">I", zlib.crc32(header))
    return bytes(header) + data


def bootefi_script(path, bootargs):
    """A U-Boot boot script that sets bootargs, loads path from the boot
    disk's partition and starts it with bootefi on U-Boot's own tree."""
    return boot_script(f"setenv bootargs '{bootargs}'\n"
                       f"load virtio 0:1 ${{kernel_addr_r}} {path}\n"
                       "bootefi ${kernel_addr_r} ${fdtcontroladdr}\n")


def efi_compile_flags(arm_build):
    """The EFI stub's own compile flags, as the ARM build recorded them."""
    path = os.path.join(arm_build, "efi", "CMakeFiles", "efi.dir", "flags.make")
    values = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.partition(" = ")
            if sep:
                values[key.strip()] = value.strip()
    return values["CXX_FLAGS"].split() + values.get("CXX_INCLUDES", "").split()


def build_test_app_image(arm_build, kernel, app_source, tmp):
    """A boot image whose PE entry is a test application: app_source defines
    uefi_boot_entry, which takes the place of the stub's (weakened), and may
    call any of the stub's modules, the stub's own entry among them under
    the name stub_uefi_boot_entry.  Returns the image's path."""
    run = lambda *cmd: subprocess.run(cmd, check=True)
    app = os.path.join(tmp, "app.o")
    run("arm-none-eabi-g++", *efi_compile_flags(arm_build), "-I" + REPO, "-c", app_source,
        "-o", app)
    weak = os.path.join(tmp, "weak.o")
    run("arm-none-eabi-objcopy", "--weaken-symbol=uefi_boot_entry",
        "--add-symbol=stub_uefi_boot_entry=.text.uefi_boot_entry:0,global,function",
        os.path.join(arm_build, "image", "quelm-boot.o"), weak)
    boot = os.path.join(tmp, "boot.o")
    run("arm-none-eabi-ld", "-r", "-o", boot, weak, app)
    image = os.path.join(tmp, "app.efi")
    run(sys.executable, os.path.join(REPO, "image", "pack_image.py"), "--boot-object", boot,
        "--linker-script", os.path.join(arm_build, "image", "image.ld"), kernel, "-o", image)
    return image


def row_main(doc, rows, run_row, options):
    """The command line of a table of firmware boots: --list prints the
    rows' names, one a line (for CMake to register a test per row); --row
    NAME and the named options (all required) run run_row(row, args) and
    answer its exit code."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--row")
    for option in options:
        parser.add_argument("--" + option)
    args = parser.parse_args()
    if args.list:
        print("\n".join(row.name for row in rows))
        return 0
    row = next((r for r in rows if r.name == args.row), None)
    if row is None or not all(getattr(args, o.replace("-", "_")) for o in options):
        parser.error("--row names no row, or one of --%s is missing" % ", --".join(options))
    return run_row(row, args)


def run_test_app(arm_build, kernel, app_source, check_report, report_marker,
                 firmware_name="edk2", extra=(), timeout=90):
    """Boot a test application (see build_test_app_image) from the boot
    volume and judge its serial output with check_report, which answers a
    list of problems.  Prints them, or the app's own report lines (those
    holding report_marker), and answers the exit status for the test."""
    with tempfile.TemporaryDirectory(prefix="app.") as tmp:
        image = build_test_app_image(arm_build, kernel, app_source, tmp)
        boot = FirmwareBoot()
        try:
            start = boot.edk2 if firmware_name == "edk2" else boot.uboot
            rc, serial = start({"/EFI/BOOT/BOOTARM.EFI": image}, extra=extra, timeout=timeout)
        finally:
            boot.close()
    problems = check_report(serial)
    if rc is None:
        problems.append("timed out")
    for p in problems:
        print("FAIL:", p)
    if problems:
        print(serial[-4000:])
        return 1
    print("\n".join(line for line in serial.splitlines() if report_marker in line))
    return 0
