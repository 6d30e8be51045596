"""Checks every field of a built boot image against its ELF symbols.

Environment: IMAGE, IMAGE_ELF, KERNEL (the raw kernel it carries) and
KERNEL_ELF (the kernel's ELF file, which it was packed from)."""

import lzma
import os
import re
import struct
import unittest

from support.project import REPO, ElfFile, define

HEAP_SIZE = define("HEAP_SIZE")
STACK_SIZE = define("STACK_SIZE")
ZERO_DATA_SIZE = define("ZERO_DATA_SIZE")


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def round_up(x, a):
    return (x + a - 1) & ~(a - 1)


def global_table_targets():
    """The symbols the global_table slots point at, in table order, read
    from the one list of the slots (GLOBAL_TABLE_SLOTS)."""
    with open(os.path.join(REPO, "boot", "global_table.h")) as f:
        text = f.read()
    body = re.search(r"#define GLOBAL_TABLE_SLOTS\(SLOT\)((?:.*\\\n)*.*)", text)
    return re.findall(r"SLOT\(\w+, (\w+)\)", body.group(1))


class ImageLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.environ["IMAGE"], "rb") as f:
            cls.img = f.read()
        cls.elf = ElfFile(os.environ["IMAGE_ELF"])
        with open(os.environ["KERNEL"], "rb") as f:
            cls.kernel = f.read()
        # The kernel's zero-initialised data, stack included, ends its memory.
        bss = ElfFile(os.environ["KERNEL_ELF"]).section(".bss")
        cls.kernel_bss_size = bss.addr + bss.size - len(cls.kernel)
        cls.sym = cls.elf.symbol
        cls.data_offset = cls.sym("data_offset")
        cls.stack_top = cls.sym("stack_top")

    def test_boot_image_header(self):
        img, sym = self.img, self.sym
        self.assertEqual(img[0:2], b"MZ")
        expected = [
            (0x00, 0xE2255A4D), (0x04, 0xE2255A4D),
            *[(0x08 + 4 * i, 0xE1A00000) for i in range(6)],
            (0x20, 0xEA0003F6), (0x24, 0x016F2818), (0x28, 0),
            (0x2C, len(img)), (0x30, 0x04030201), (0x34, 0x45454545),
            (0x38, sym("extension_table")), (0x3C, 0x40),
        ]
        for off, value in expected:
            self.assertEqual(u32(img, off), value, f"header word at {off:#x}")
        self.assertEqual(img[0x30:0x34], bytes([1, 2, 3, 4]))
        self.assertEqual(sym("extension_table") % 4, 0)
        # The branch at 0x20 lands on loader_entry.
        self.assertEqual(0x20 + 8 + 4 * (u32(img, 0x20) & 0xFFFFFF), sym("loader_entry"))
        self.assertEqual(sym("loader_entry"), 0x1000)

    def test_pe_headers(self):
        img, sym, data_offset = self.img, self.sym, self.data_offset
        data_vsize = round_up(self.stack_top - data_offset, 0x200)
        self.assertEqual(img[0x40:0x44], b"PE\0\0")
        fields16 = {0x44: 0x01C2, 0x46: 2, 0x54: 0x90, 0x56: 0x0306, 0x58: 0x010B,
                    0x80: 0, 0x82: 0, 0x84: 1, 0x86: 0, 0x88: 0, 0x8A: 0, 0x9C: 10, 0x9E: 0}
        fields32 = {
            0x48: 0, 0x4C: 0, 0x50: 0,
            0x5C: data_offset - 0x1000, 0x60: data_vsize, 0x64: 0,
            0x68: sym("uefi_boot_entry"), 0x6C: 0x1000, 0x70: data_offset, 0x74: 0,
            0x78: 0x1000, 0x7C: 0x200, 0x8C: 0,
            # SizeOfImage reaches past the heap, so firmware allocates it too.
            0x90: data_offset + round_up(self.sym("heap_limit") - data_offset, 0x200),
            0x94: 0x1000, 0x98: 0, 0xA0: 0, 0xA4: 0, 0xA8: 0, 0xAC: 0, 0xB0: 0, 0xB4: 6,
        }
        for off, value in fields16.items():
            self.assertEqual(u16(img, off), value, f"PE u16 at {off:#x}")
        for off, value in fields32.items():
            self.assertEqual(u32(img, off), value, f"PE u32 at {off:#x}")
        self.assertEqual(img[0x5A], 2)
        self.assertEqual(img[0x5B], 0x14)
        self.assertEqual(img[0xB8:0xE8], bytes(48), "data directories")
        sections = [
            (0xE8, b".text\0\0\0", data_offset - 0x1000, 0x1000, data_offset - 0x1000, 0x1000,
             0x60000020),
            (0x110, b".data\0\0\0", data_vsize, data_offset, len(img) - data_offset, data_offset,
             0xC0000040),
        ]
        for off, name, vsize, vaddr, raw, ptr, flags in sections:
            self.assertEqual(img[off:off + 8], name)
            self.assertEqual(struct.unpack_from("<IIII", img, off + 8), (vsize, vaddr, raw, ptr))
            self.assertEqual(img[off + 24:off + 36], bytes(12))
            self.assertEqual(u32(img, off + 36), flags)
        self.assertEqual(u32(img, 0x138), 0xE320F000)
        self.assertEqual(u32(img, 0x13C), 0xE320F000)
        self.assertEqual(img[0x140:0x1000], bytes(0x1000 - 0x140))
        self.assertEqual(data_vsize % 0x200, 0)
        self.assertGreaterEqual(data_offset + data_vsize, self.stack_top)
        self.assertEqual(self.sym("heap_limit"), self.stack_top + HEAP_SIZE)
        self.assertGreaterEqual(u32(img, 0x90), self.sym("heap_limit"))

    def test_extension_table_and_payload(self):
        img, sym = self.img, self.sym
        ext = sym("extension_table")
        trailer = sym("unpacked_size")
        self.assertGreater(self.kernel_bss_size, 0)
        self.assertEqual(struct.unpack_from("<7I", img, ext),
                         (6, 0x5A534C4B, trailer, self.kernel_bss_size, define("KERNEL_LOAD_OFFSET"),
                          HEAP_SIZE, 0))
        self.assertEqual(img[ext + 4:ext + 8], b"KLSZ")
        start, end = sym("payload_start"), sym("payload_end")
        self.assertEqual(end, trailer + 4)
        # The payload follows the read-only data directly, and zeros follow it
        # up to .data.
        self.assertEqual(start, self.elf.symbol("payload_start"))
        self.assertEqual(img[end:self.data_offset], bytes(self.data_offset - end))
        stream = img[start:trailer]
        self.assertEqual(stream[:6], b"\xfd7zXZ\x00")
        self.assertEqual(stream[6:8], b"\x00\x01", "stream flags: CRC32")
        self.assertEqual(stream[-2:], b"YZ")
        # Block header: filter chain ARM BCJ (0x07), then LZMA2 (0x21, 0x1a).
        block = stream[12:12 + (stream[12] + 1) * 4]
        self.assertEqual(block[1] & 3, 1, "two filters")
        self.assertEqual(block[2:4], b"\x07\x00")
        self.assertEqual(block[4:7], b"\x21\x01\x1a")
        self.assertEqual(img[trailer:trailer + 4], len(self.kernel).to_bytes(4, "little"))
        self.assertEqual(lzma.decompress(stream), self.kernel)

    def test_data_and_global_table(self):
        img, sym, data_offset = self.img, self.sym, self.data_offset
        self.assertEqual(data_offset % 0x1000, 0)
        self.assertEqual(sym("global_table"), data_offset)
        self.assertEqual(len(img) % 0x200, 0)
        self.assertEqual(len(img), sym("image_end"))
        slots = global_table_targets()
        self.assertEqual(len(slots), 10)
        self.assertEqual(self.elf.symbols["global_table"][1], 4 * len(slots))
        for i, name in enumerate(slots):
            self.assertEqual(u32(img, data_offset + 4 * i), sym(name), f"global_table slot {i}")

    def test_zero_initialised_data_stack_and_heap(self):
        sym, end = self.sym, len(self.img)
        order = [("heap_end", 4), ("heap_start", 4), ("output_start", 4), ("machine_number", 4),
                 ("crc_lookup_table", 1024), ("heap_live_count", 4), ("heap_next", 4)]
        at = end
        for name, size in order:
            self.assertEqual(sym(name), at, name)
            at += size
        self.assertEqual(at - end, ZERO_DATA_SIZE)
        self.assertEqual(self.stack_top, end + ZERO_DATA_SIZE + STACK_SIZE)

    def test_start_code_order_and_vectors(self):
        sym = self.sym
        order = ["loader_entry", "place_kernel", "prepare_unpack", "finish_setup_and_unpack",
                 "link_info_block", "stack_info_block", "enable_caches", "dispatch_cache_op",
                 "disable_caches", "clean_cache_range", "final_hyp_vectors", "boot_kernel",
                 "boot_kernel_from_hyp", "start_from_efi_stub"]
        addrs = [sym(n) for n in order]
        self.assertEqual(addrs, sorted(addrs), "start code order")
        self.assertEqual(sym("final_hyp_vectors") % 32, 0)
        self.assertEqual(sym("hyp_stub_exception_table") % 32, 0)
        # The rest of the code comes after the start code.
        for name in ("unpack_kernel", "halt_with_message", "hyp_stub_setup"):
            self.assertGreater(sym(name), sym("start_from_efi_stub"), name)

    def test_link_constant_blocks(self):
        img, sym = self.img, self.sym
        lib = sym("link_info_block")
        table_end = sym("global_table") + 4 * len(global_table_targets())
        self.assertEqual(struct.unpack_from("<5I", img, lib),
                         (lib, sym("zero_data_start"), sym("zero_data_end"),
                          sym("global_table"), table_end))
        sib = sym("stack_info_block")
        rel = [(u32(img, sib + 4 * i) + sib) & 0xFFFFFFFF for i in range(4)]
        self.assertEqual(rel, [self.stack_top, len(img), sym("zero_data_end") + 0x103FF8,
                               sym("unpacked_size")])


if __name__ == "__main__":
    unittest.main()
