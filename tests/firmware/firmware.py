"""Boots under real firmware: EDK2 for 32-bit ARM and U-Boot, both on QEMU's
virt machine, with the files under test on a FAT boot disk.

The disk carries one MBR partition with a FAT file system, built with
dosfstools and mtools so no root rights are needed."""

import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

DISK_MIB = 48
PART_START = 2048  # sectors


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
    cmd = ["qemu-system-arm", "-nographic", "-no-reboot", "-semihosting", "-nic", "none", *args]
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

    def edk2(self, files, extra=(), timeout=45):
        vars_copy = os.path.join(self.tmp, "vars.fd")
        shutil.copyfile(EDK2_VARS, vars_copy)
        args = [*self._base(),
                "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
                "-drive", f"if=pflash,format=raw,file={vars_copy}",
                *self._disk_args(files), *extra]
        return run_qemu(args, timeout)

    def uboot(self, files, extra=(), timeout=45):
        args = [*self._base(), "-bios", UBOOT, *self._disk_args(files), *extra]
        return run_qemu(args, timeout)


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
    call any of the stub's modules.  Returns the image's path."""
    run = lambda *cmd: subprocess.run(cmd, check=True)
    app = os.path.join(tmp, "app.o")
    run("arm-none-eabi-g++", *efi_compile_flags(arm_build), "-I" + REPO, "-c", app_source,
        "-o", app)
    weak = os.path.join(tmp, "weak.o")
    run("arm-none-eabi-objcopy", "--weaken-symbol=uefi_boot_entry",
        os.path.join(arm_build, "image", "quelm-boot.o"), weak)
    boot = os.path.join(tmp, "boot.o")
    run("arm-none-eabi-ld", "-r", "-o", boot, weak, app)
    image = os.path.join(tmp, "app.efi")
    run(sys.executable, os.path.join(REPO, "image", "pack_image.py"), "--boot-object", boot,
        "--linker-script", os.path.join(arm_build, "image", "image.ld"), kernel, "-o", image)
    return image
