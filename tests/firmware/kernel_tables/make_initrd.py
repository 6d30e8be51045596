#!/usr/bin/env python3
"""Writes the test initrd: the same bytes as a file (for QEMU's -initrd and
for the checks) and as the C++ array initrd_app.cc serves through LoadFile2.
Its size is not a multiple of the page size, so that a size rounded to
pages shows.  Run by the build.

Usage: make_initrd.py INITRD.bin INITRD_BYTES.inc"""

import random
import sys

INITRD_SIZE = 3 * 4096 + 123


def main(data_path, array_path):
    data = random.Random(INITRD_SIZE).randbytes(INITRD_SIZE)
    with open(data_path, "wb") as f:
        f.write(data)
    with open(array_path, "w") as f:
        f.write("constexpr uint8_t initrd_bytes[] = {\n")
        for i in range(0, len(data), 16):
            f.write("".join(f"0x{b:02x}," for b in data[i:i + 16]) + "\n")
        f.write("};\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
