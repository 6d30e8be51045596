#!/usr/bin/env python3
"""The UEFI road end to end, one row per boot: the image started as a UEFI
application by EDK2 and by U-Boot's bootefi on QEMU's virt machine, through
the EFI stub and the start code into the sample kernel, whose report is
checked.

  test_uefi_boot.py --list
  test_uefi_boot.py --row NAME --image IMAGE --kernel KERNEL"""

import sys
from dataclasses import dataclass

from support import firmware, rows
from support.project import define
from support.report import Handover, handover_problems, parse_report

APPEND = "quelm-uefi-test console=ttyAMA0"
MODE_SVC = define("PSR_MODE_SVC")
MODE_HYP = define("PSR_MODE_HYP")
HYP = "virt,virtualization=on"
MEMRESERVE_TABLE_GUID = "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2"
CPU_STATE_TABLE_GUID = "EF79E4AA-3C3D-4989-B902-07A943E550D2"
RUNTIME_MAP_BASE = define("runtime_map_base")


@dataclass(frozen=True)
class Row:
    name: str
    loader: str  # "edk2-volume" (\EFI\BOOT\BOOTARM.EFI), "edk2-kernel" (-kernel/-append),
    #              "uboot-distro" (distro boot finds efi/boot/bootarm.efi), "uboot-script"
    #              (a boot script sets bootargs and runs bootefi)
    cpu: str = "cortex-a15"
    machine: str = "virt"
    append: str = ""  # the load options; "" for none
    mode: int = MODE_SVC
    vamap: bool = True  # runtime services moved to virtual addresses
    messages: bool = True  # the stub's information messages shown


# HYP rows run under U-Boot only: EDK2 for 32-bit ARM stops after its banner
# on virt with virtualization=on, before it loads any image.
ROWS = [
    Row("edk2-a15-volume", "edk2-volume"),
    Row("edk2-a15-kernel", "edk2-kernel", append=APPEND),
    Row("edk2-a7-kernel", "edk2-kernel", cpu="cortex-a7", append=APPEND),
    Row("edk2-a15-novamap", "edk2-kernel", append=APPEND + " efi=novamap", vamap=False),
    Row("edk2-a15-quiet", "edk2-kernel", append="quiet " + APPEND, messages=False),
    Row("edk2-a15-noinitrd", "edk2-kernel", append=APPEND + " noinitrd"),
    Row("uboot-a15-distro", "uboot-distro"),
    Row("uboot-a15-script", "uboot-script", append=APPEND),
    Row("uboot-a7-novamap", "uboot-script", cpu="cortex-a7", append=APPEND + " efi=novamap",
        vamap=False),
    Row("uboot-a15-hyp", "uboot-script", machine=HYP, append=APPEND, mode=MODE_HYP),
]


def boot(row, image, workdir):
    fw = firmware.FirmwareBoot(workdir, machine=row.machine, cpu=row.cpu)
    if row.loader == "edk2-volume":
        return fw.edk2({"/EFI/BOOT/BOOTARM.EFI": image}).run()
    if row.loader == "edk2-kernel":
        return fw.edk2({}).kernel(image, append=row.append).run()
    files = {"/efi/boot/bootarm.efi": image}
    if row.loader == "uboot-script":
        files["/boot.scr"] = firmware.bootefi_script("efi/boot/bootarm.efi", row.append)
    return fw.uboot(files).run()


def runtime_descriptors(report):
    """(type, physical, virtual, pages) of each runtime descriptor reported."""
    out = []
    for key in sorted(k for k in report if k.startswith("uefi.rt.")):
        out.append(tuple(int(w, 16) for w in report[key].split()))
    return out


def check_report(row, out, kernel):
    """What the kernel's report and the stub's console show against the row."""
    report = parse_report(out)
    problems = handover_problems(report, Handover(
        kernel, r1=define("UEFI_MACHINE_NUMBER"), fdt=True, modes=(row.mode,)))
    if problems:
        return problems

    def expect(condition, message):
        if not condition:
            problems.append(message)

    expect(report.number("fdt.reservations") == 0, "the tree has memory reservations")
    if row.append:
        expect(report.get("chosen.bootargs") == f'"{row.append}"',
               "bootargs %s" % report.get("chosen.bootargs"))
    else:
        expect("chosen.bootargs" not in report, "bootargs without load options")
    expect("chosen.quelm,initrd-start" not in report, "an initrd without one offered")
    for name in ("quelm,uefi-system-table", "quelm,uefi-mmap-start", "quelm,uefi-mmap-size",
                 "quelm,uefi-mmap-desc-size", "quelm,uefi-mmap-desc-ver"):
        expect("chosen." + name in report, "/chosen has no " + name)

    expect(report.get("uefi.system_table") == "ok", "the system table does not check out")
    guids = [report[k] for k in report if k.startswith("uefi.table.")]
    expect(len(guids) == report.number("uefi.tables"), "the table count differs from the tables")
    expect(MEMRESERVE_TABLE_GUID in guids, "no memory reservation table")
    expect(CPU_STATE_TABLE_GUID in guids, "no processor-state table")

    descriptors = runtime_descriptors(report)
    expect(len(descriptors) == report.number("uefi.rt_count"),
           "the runtime descriptor count differs from the descriptors")
    expect(descriptors, "the map has no runtime descriptors")
    for _type, phys, virt, _pages in descriptors:
        if row.vamap:
            expect(virt >= RUNTIME_MAP_BASE and virt % 0x10000 == phys % 0x10000,
                   "runtime descriptor 0x%x moved to 0x%x" % (phys, virt))
        else:
            expect(virt == phys, "runtime descriptor 0x%x moved to 0x%x" % (phys, virt))

    console = firmware.stub_console(out)
    for message in ("EFI stub: Booting Quelm Kernel...", "EFI stub: Exiting boot services..."):
        if row.messages:
            expect(message in console, "no message " + message)
        else:
            expect(message not in console, "the message %s despite quiet" % message)
    expect("EFI stub: ERROR" not in console, "the stub printed an error")
    return problems


def run_row(row, args, workdir):
    with open(args.kernel, "rb") as f:
        kernel = f.read()
    out = boot(row, args.image, workdir).stdout
    problems = check_report(row, out, kernel)
    if problems:
        print(out[-4000:])
    return problems


if __name__ == "__main__":
    sys.exit(rows.main(__doc__, ROWS, run_row, files={"image": ("IMAGE",), "kernel": ("KERNEL",)}))
