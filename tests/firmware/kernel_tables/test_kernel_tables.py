#!/usr/bin/env python3
"""What the EFI stub hands the kernel from real firmware: the initrd a loader
offers through LoadFile2, the random seed table from the firmware's RNG
protocol and the copy of the TPM event log.  Each row is one boot of the
sample kernel under EDK2 or U-Boot's bootefi on QEMU's virt machine; the
kernel's report says
which configuration tables it found, their first bytes and the checksum of
the initrd that /chosen describes.

  test_kernel_tables.py --list            the rows' names
  test_kernel_tables.py --row NAME --image IMAGE --kernel KERNEL \
      --provider-app PROVIDER_IMAGE --initrd INITRD
                                          one boot and its checks

PROVIDER_IMAGE is IMAGE with a test application in front of the stub that
offers the bytes of INITRD through LoadFile2."""

import os
import subprocess
import sys
import time
from dataclasses import dataclass

from support import firmware, rows
from support.report import checksum, parse_report

APPEND = "console=ttyAMA0"
RANDOM_SEED_TABLE_GUID = "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"
TPM_EVENT_LOG_TABLE_GUID = "B7799CB0-ECA2-4943-9667-1FAE07B747FA"
LOADED_MESSAGE = "EFI stub: Loaded initrd from QUELM_EFI_INITRD_MEDIA_GUID device path"
QEMU_TIMEOUT = 90


@dataclass(frozen=True)
class Row:
    name: str
    firmware: str = "edk2"  # or "uboot": a boot script sets bootargs and runs bootefi
    initrd: str = ""  # "provider": the test app offers one through LoadFile2 on the
    #                   initrd device path; "firmware": QEMU's -initrd, which EDK2
    #                   offers through LoadFile2 on that same path; "": none
    append: str = APPEND
    rng: str = ""  # QEMU RNG device behind the firmware's RNG protocol; "" for none
    tpm: bool = False  # a TPM 2.0 emulator on the TIS interface
    expect_initrd: bool = False
    expect_seed: bool = False  # the firmware has an RNG protocol: an RNG device, or
    #                            U-Boot's TPM, whose random numbers it serves


ROWS = [
    Row("edk2-plain"),
    Row("edk2-initrd-provider", initrd="provider", expect_initrd=True),
    Row("edk2-initrd-provider-noinitrd", initrd="provider", append=APPEND + " noinitrd"),
    Row("edk2-initrd-firmware", initrd="firmware", expect_initrd=True),
    Row("edk2-initrd-firmware-noinitrd", initrd="firmware", append=APPEND + " noinitrd"),
    Row("edk2-rng-pci", rng="virtio-rng-pci", expect_seed=True),
    Row("edk2-rng-mmio", rng="virtio-rng-device", expect_seed=True),
    Row("edk2-tpm", tpm=True),
    Row("edk2-all", initrd="provider", rng="virtio-rng-pci", tpm=True, expect_initrd=True,
        expect_seed=True),
    Row("uboot-plain", "uboot"),
    Row("uboot-initrd-provider", "uboot", initrd="provider", expect_initrd=True),
    Row("uboot-initrd-provider-noinitrd", "uboot", initrd="provider",
        append=APPEND + " noinitrd"),
    Row("uboot-rng-pci", "uboot", rng="virtio-rng-pci", expect_seed=True),
    Row("uboot-rng-mmio", "uboot", rng="virtio-rng-device", expect_seed=True),
    Row("uboot-tpm", "uboot", tpm=True, expect_seed=True),
]


class Swtpm:
    """A TPM 2.0 emulator on a control socket for QEMU's emulator back end.
    It ends by itself when QEMU lets go of it, and stop() ends it otherwise;
    its state lives in the boot's scratch folder."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "swtpm.sock")
        state = os.path.join(folder, "tpm-state")
        os.mkdir(state)
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
             "--ctrl", f"type=unixio,path={self.socket}", "--terminate"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("swtpm did not open its control socket")
            time.sleep(0.05)

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def boot(row, args, workdir):
    """The serial output of the row's boot."""
    image = args.provider_app if row.initrd == "provider" else args.image
    extra = []
    if row.rng:
        extra += ["-object", "rng-random,filename=/dev/urandom,id=rng0",
                  "-device", f"{row.rng},rng=rng0"]
    tpm = Swtpm(workdir) if row.tpm else None
    try:
        if tpm:
            extra += tpm.qemu_args()
        fw = firmware.FirmwareBoot(workdir)
        if row.firmware == "edk2":
            qemu = fw.edk2({}, QEMU_TIMEOUT).kernel(
                image, append=row.append, initrd=args.initrd if row.initrd == "firmware" else None)
        else:
            script = firmware.bootefi_script("efi/boot/bootarm.efi", row.append)
            qemu = fw.uboot({"/efi/boot/bootarm.efi": image, "/boot.scr": script}, QEMU_TIMEOUT)
        result = qemu.extra(extra).run()
    finally:
        if tpm:
            tpm.stop()
    out = result.stdout
    if result.status is None:
        out += "\n[timed out]\n"
    return out


def cells(value):
    """The number of a "<0x... 0x...>" property line."""
    words = value.strip("<>").split()
    n = 0
    for w in words:
        n = n << 32 | int(w, 16)
    return n


def tables(report):
    """{GUID: first bytes} of each configuration table the kernel found."""
    out = {}
    prefix = "uefi.table."
    for key, guid in report.items():
        if key.startswith(prefix):
            out[guid] = bytes.fromhex(report.get("uefi.table_bytes." + key[len(prefix):], ""))
    return out


def check_initrd(row, report, console, data, problems):
    provider_lines = [ln[ln.find("initrd provider:"):].strip() for ln in console.splitlines()
                      if "initrd provider:" in ln]
    if row.initrd == "provider" and "initrd provider: installed status=0x0" not in console:
        problems.append("the test app could not install its LoadFile2 provider")
    start, end = report.get("chosen.quelm,initrd-start"), report.get("chosen.quelm,initrd-end")
    if not row.expect_initrd:
        if start or end or "initrd.sum" in report:
            problems.append(f"initrd properties present: {start} {end}")
        if LOADED_MESSAGE in console:
            problems.append("the stub says it loaded an initrd")
        if any("query" in ln or "transfer" in ln for ln in provider_lines):
            problems.append(f"LoadFile2 was called: {provider_lines}")
        return
    if not (start and end and "initrd.sum" in report):
        problems.append("no initrd properties or checksum in the report")
        return
    start, end = cells(start), cells(end)
    limit = (int(report["load"], 16) & ~0x3fffff) + 0x20000000
    if end - start != len(data):
        problems.append(f"initrd [0x{start:x}, 0x{end:x}) is not {len(data)} bytes")
    if start % 4096 or end > limit:
        problems.append(f"initrd [0x{start:x}, 0x{end:x}) not in pages below 0x{limit:x}")
    if int(report["initrd.sum"], 16) != checksum(data):
        problems.append("the initrd's checksum differs from the bytes served")
    if LOADED_MESSAGE not in console:
        problems.append("no message that the initrd was loaded")
    # A size query without room, then one transfer, both handed the end
    # node that LocateDevicePath left and BootPolicy FALSE.
    expected = ["initrd provider: installed status=0x0",
                "initrd provider: query room=0 path-end=1 policy=0",
                f"initrd provider: transfer room={len(data)} path-end=1 policy=0"]
    if row.initrd != "provider":
        expected = []
    if provider_lines != expected:
        problems.append(f"LoadFile2 calls: {provider_lines}")


def expected_table(found, guid, wanted, what, problems):
    """The table's first bytes when it is wanted and found; a problem when
    its presence is not as wanted."""
    table = found.get(guid)
    if table is not None and not wanted:
        problems.append(f"a {what} table, unexpected")
    if table is None and wanted:
        problems.append(f"no {what} table")
    return table if wanted else None


def check_seed(row, found, problems):
    seed = expected_table(found, RANDOM_SEED_TABLE_GUID, row.expect_seed, "random seed", problems)
    if seed is None:
        return
    size = int.from_bytes(seed[0:4], "little")
    fresh = seed[4:36]
    if size != 32:
        problems.append(f"seed_size {size}, not 32")
    if len(set(fresh)) < 2:
        problems.append(f"seed bytes {fresh.hex()} are constant")


SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
EV_NO_ACTION = 3


def check_tpm_log(row, found, problems):
    record = expected_table(found, TPM_EVENT_LOG_TABLE_GUID, row.tpm, "TPM event log", problems)
    if record is None:
        return
    log_size = int.from_bytes(record[0:4], "little")
    final_events_size = int.from_bytes(record[4:8], "little")
    log = record[9:]
    if record[8] != 2:
        problems.append(f"format {record[8]}, not 2 (crypto-agile)")
    if log_size < 32 + len(SPEC_ID_SIGNATURE):
        problems.append(f"log_size {log_size} cannot hold the first event")
    first = (int.from_bytes(log[0:4], "little"), int.from_bytes(log[4:8], "little"), log[8:28],
             log[32:48])
    if first != (0, EV_NO_ACTION, bytes(20), SPEC_ID_SIGNATURE):
        problems.append(f"the first event is not the header event: {log[:48].hex()}")
    # The firmware starts its final-events table at the first GetEventLog:
    # when the log is copied just after it, that table is still empty.
    if final_events_size != 0:
        problems.append(f"final_events_size {final_events_size}, not 0")


def run_row(row, args, workdir):
    with open(args.kernel, "rb") as f:
        kernel = f.read()
    with open(args.initrd, "rb") as f:
        data = f.read()
    out = boot(row, args, workdir)
    report = parse_report(out)
    console = firmware.stub_console(out)
    problems = []
    if not report.complete:
        problems.append("no complete report from the kernel")
    elif report.number("sum") != checksum(kernel):
        problems.append("the kernel was not unpacked intact")
    if "EFI stub: ERROR" in console:
        problems.append("the stub printed an error")
    if not problems:
        found = tables(report)
        check_initrd(row, report, console, data, problems)
        check_seed(row, found, problems)
        check_tpm_log(row, found, problems)
    if problems:
        print(out[-6000:])
        return problems
    print("\n".join(ln for ln in out.splitlines()
                    if "initrd" in ln or RANDOM_SEED_TABLE_GUID in ln
                    or TPM_EVENT_LOG_TABLE_GUID in ln or "EFI stub:" in ln))
    return []


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row,
                       files={"image": ("IMAGE",), "kernel": ("KERNEL",),
                              "provider-app": ("PROVIDER_IMAGE",), "initrd": ("INITRD",)},
                       tools=("swtpm",)))
