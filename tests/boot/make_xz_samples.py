#!/usr/bin/env python3
"""Writes the decoder tests' sample: a kernel-like image with ARM branch
instructions among compressible and random words, and the .xz streams the
host xz makes of it (the image's packing options and a few the decoder must
refuse)."""
import argparse
import pathlib
import random
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "image"))
from pack_image import XZ_OPTIONS as PACK  # noqa: E402  (the packing tool's options)

STREAMS = {
    "good.xz": PACK,
    "sha256.xz": ["--format=xz", "--check=sha256", "--arm", "--lzma2=dict=32MiB"],
    "x86.xz": ["--format=xz", "--check=crc32", "--x86", "--lzma2=dict=32MiB"],
}


def sample(size):
    rng = random.Random(0x51e1)
    words = []
    while len(words) * 4 < size:
        kind = rng.randrange(4)
        if kind == 0:  # BL with a 24-bit offset: what the ARM filter rewrites
            words.append(0xEB000000 | rng.randrange(1 << 24))
        elif kind == 1:
            words.append(rng.getrandbits(32))
        else:  # a few recurring instructions, so the data compresses
            words.append(rng.choice([0xE1A00000, 0xE12FFF1E, 0xE92D4010, 0xE8BD8010]))
    data = b"".join(w.to_bytes(4, "little") for w in words)
    return data[:size - 3]  # an odd length, so the end is not word-aligned


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-o", "--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    data = sample(300 * 1024)
    (args.out / "sample.bin").write_bytes(data)
    for name, options in STREAMS.items():
        packed = subprocess.run(["xz", "--stdout", *options], input=data,
                                stdout=subprocess.PIPE, check=True).stdout
        (args.out / name).write_bytes(packed)


if __name__ == "__main__":
    main()
