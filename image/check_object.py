#!/usr/bin/env python3
"""Fail when the relocatable boot object reaches anything through a GOT or
PLT.  The final link drops unreferenced code, so this catches such accesses
in every module before some entry point happens to pull it in."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf_file  # noqa: E402


def main(path):
    elf = elf_file.ElfFile(path)
    bad = [(sec, addr, rtype) for sec, addr, rtype in elf.relocations(with_section=True)
           if rtype in elf_file.GOT_OR_PLT_TYPES]
    for sec, addr, rtype in bad:
        print(f"{path}: GOT/PLT relocation type {rtype} in {sec}+{addr:#x}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
