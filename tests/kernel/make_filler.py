#!/usr/bin/env python3
"""Bulk content for the big sample kernel: what a real kernel image is made
of, in proportions that pack like one.  ARM code (functions calling each
other with BL, so the branch filter has work), data tables and message text.
Deterministic: the same bytes on every build."""

import argparse
import math
import struct

MIB = 1 << 20


class Lcg:
    """Small deterministic generator: picks among templates, never fills
    bytes directly (random bytes would not pack at all)."""

    def __init__(self, seed):
        self.state = seed

    def next(self, bound):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 8) % bound


def arm_code(size, rng):
    words = []
    function_starts = [0]
    while len(words) * 4 < size:
        start = len(words)
        function_starts.append(start)
        saved = rng.next(6)  # r4..r4+saved, lr
        mask = (1 << 14) | sum(1 << (4 + i) for i in range(saved + 1))
        words.append(0xE92D0000 | mask)  # push {r4-rN, lr}
        for _ in range(8 + rng.next(40)):
            rd, rn, imm = rng.next(8), rng.next(13), rng.next(64) * 4
            kind = rng.next(10)
            if kind < 3:
                words.append(0xE5900000 | rn << 16 | rd << 12 | imm)  # ldr rd, [rn, #imm]
            elif kind < 5:
                words.append(0xE5800000 | rn << 16 | rd << 12 | imm)  # str rd, [rn, #imm]
            elif kind < 7:
                words.append(0xE2800000 | rn << 16 | rd << 12 | rng.next(256))  # add rd, rn, #imm
            elif kind < 8:
                words.append(0xE3500000 | rd << 16 | rng.next(32))  # cmp rd, #imm
                words.append(0x1A000000 | rng.next(6))  # bne forward
            else:
                target = function_starts[rng.next(len(function_starts))]
                offset = (target - (len(words) + 2)) & 0xFFFFFF
                words.append(0xEB000000 | offset)  # bl to an earlier function
        words.append(0xE8BD0000 | (mask & ~(1 << 14)) | (1 << 15))  # pop {r4-rN, pc}
    return struct.pack("<%dI" % len(words), *words)[:size]


def tables(size):
    out = bytearray()
    sine = [int(32767 * math.sin(2 * math.pi * i / 4096)) for i in range(4096)]
    out += struct.pack("<4096h", *sine)
    crc = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        crc.append(c)
    out += struct.pack("<256I", *crc)
    i = 0
    while len(out) < size:  # device records: id, flags, base, irq, name offset
        out += struct.pack("<5I", i, 0x11 << (i % 4), 0x10000000 + 0x1000 * i, 32 + i % 96, 16 * (i % 700))
        i += 1
    return bytes(out[:size])


def messages(size, rng):
    subsystems = ["mm", "sched", "irq", "timer", "uart", "gpio", "dma", "mmc", "net", "usb", "fs", "block"]
    verbs = ["registered", "probed", "failed to map", "reset", "enabled", "suspended", "resumed", "released"]
    nouns = ["controller", "channel", "region", "queue", "clock", "device", "buffer", "handler"]
    out = bytearray()
    n = 0
    while len(out) < size:
        line = "quelm %s: %s %s %u at 0x%08x\n" % (
            subsystems[rng.next(len(subsystems))], nouns[rng.next(len(nouns))],
            verbs[rng.next(len(verbs))], n % 64, 0x10000000 + 0x100 * rng.next(4096))
        out += line.encode() + b"\0"
        n += 1
    return bytes(out[:size])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--mib", type=float, default=5.0, help="total size in MiB")
    args = parser.parse_args()
    total = int(args.mib * MIB)
    rng = Lcg(0x51E1)
    code = arm_code(total // 2, rng)
    data = tables(total * 3 // 10)
    text = messages(total - len(code) - len(data), rng)
    with open(args.output, "wb") as f:
        f.write(code + data + text)


if __name__ == "__main__":
    main()
