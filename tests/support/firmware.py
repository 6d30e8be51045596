"""Boots under real firmware: EDK2 for 32-bit ARM and U-Boot, both on QEMU's
virt machine, with the files under test on a FAT boot disk.

The disk carries one MBR partition with a FAT file system, built with
dosfstools and mtools so no root rights are needed."""

import os
import shutil
import struct
import subprocess
import zlib
from typing import Callable, List, Mapping, Sequence, Union

from support.qemu import Qemu, Result, dump_tree

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

DISK_MIB = 48
PART_START = 2048  # sectors

# A file of the boot disk: a host path, or the bytes (or text) to write.
DiskFile = Union[str, bytes]


def make_boot_disk(path: str, files: Mapping[str, DiskFile], workdir: str):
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
    for dest, src in files.items():
        parts = dest.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                subprocess.run(["mmd", "-i", img, "::/" + d], check=True, capture_output=True)
                made.add(d)
        if isinstance(src, bytes) or not os.path.exists(src):
            host = os.path.join(workdir, "disk-file")
            with open(host, "wb") as f:
                f.write(src if isinstance(src, bytes) else src.encode())
            src = host
        subprocess.run(["mcopy", "-i", img, src, "::/" + dest.strip("/")], check=True,
                       capture_output=True)


class FirmwareBoot:
    """The QEMU of one boot under firmware, its disk and its copy of the
    variables in the row's work folder."""

    def __init__(self, workdir: str, machine: str = "virt", cpu: str = "cortex-a15",
                 memory_mib: int = 1024):
        self.workdir = workdir
        self.machine, self.cpu, self.memory_mib = machine, cpu, memory_mib

    def qemu(self, timeout: float) -> Qemu:
        """The machine alone: serial line on standard input and output, and
        semihosting, through which the sample kernel ends QEMU."""
        return Qemu(self.machine, self.cpu, self.memory_mib, timeout, self.workdir) \
            .serial("stdio").semihosting()

    def machine_tree(self, path: str):
        """Write the device tree QEMU builds for this machine to path."""
        dump_tree(self.machine, self.cpu, self.memory_mib, path, self.workdir)

    def _with_disk(self, qemu: Qemu, files: Mapping[str, DiskFile]) -> Qemu:
        disk = os.path.join(self.workdir, "disk.img")
        make_boot_disk(disk, files, self.workdir)
        return qemu.disk(disk)

    def edk2(self, files: Mapping[str, DiskFile], timeout: float = 45) -> Qemu:
        """EDK2 with these files on the boot disk."""
        variables = os.path.join(self.workdir, "vars.fd")
        shutil.copyfile(EDK2_VARS, variables)
        return self._with_disk(self.qemu(timeout).pflash(EDK2_CODE, variables), files)

    def uboot(self, files: Mapping[str, DiskFile], timeout: float = 45) -> Qemu:
        """U-Boot with these files on the boot disk."""
        return self._with_disk(self.qemu(timeout).bios(UBOOT), files)


def stub_console(serial: str) -> str:
    """The serial output before the sample kernel's report ("QK " lines):
    the firmware's and the EFI stub's messages."""
    at = serial.find("QK ")
    return serial if at < 0 else serial[:at]


def boot_script(commands: str) -> bytes:
    """A legacy U-Boot script image (what `mkimage -T script` writes)."""
    body = commands.encode()
    data = struct.pack(">II", len(body), 0) + body
    header = bytearray(struct.pack(">IIIIIIIBBBB32s", 0x27051956, 0, 0, len(data), 0, 0,
                                   zlib.crc32(data), 5, 2, 6, 0, b"quelm uefi test"))
    header[4:8] = struct.pack(">I", zlib.crc32(header))
    return bytes(header) + data


def bootefi_script(path: str, bootargs: str) -> bytes:
    """A U-Boot boot script that sets bootargs, loads path from the boot
    disk's partition and starts it with bootefi on U-Boot's own tree."""
    return boot_script(f"setenv bootargs '{bootargs}'\n"
                       f"load virtio 0:1 ${{kernel_addr_r}} {path}\n"
                       "bootefi ${kernel_addr_r} ${fdtcontroladdr}\n")


def run_test_app(image: str, check_report: Callable[[str], List[str]], report_marker: str,
                 workdir: str, firmware_name: str = "edk2", extra: Sequence[str] = (),
                 timeout: float = 90) -> List[str]:
    """Boot a test application's image (its PE entry replaced by the app's)
    from the boot volume and judge its serial output with check_report,
    which answers a list of problems.  Prints the app's own report lines
    (those holding report_marker), or the output's end when a check failed;
    answers the problems."""
    boot = FirmwareBoot(workdir)
    start = boot.edk2 if firmware_name == "edk2" else boot.uboot
    result: Result = start({"/EFI/BOOT/BOOTARM.EFI": image}, timeout).extra(extra).run()
    serial = result.stdout
    problems = check_report(serial)
    if result.status is None:
        problems.append("timed out")
    if problems:
        print(result.output[-4000:])
    else:
        print("\n".join(line for line in serial.splitlines() if report_marker in line))
    return problems
