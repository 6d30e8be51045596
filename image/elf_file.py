"""Minimal reader for the 32-bit little-endian ARM ELF files of the image:
sections, symbols and the relocations kept by --emit-relocs."""

import struct

SHT_SYMTAB = 2
SHT_RELA = 4
SHT_REL = 9

# ARM relocation types the checks name.
R_ARM_ABS32 = 2
R_ARM_REL32 = 3
R_ARM_GOTOFF32 = 24
R_ARM_GOTPC = 25
R_ARM_GOT32 = 26
R_ARM_PLT32 = 27
R_ARM_GOT_PREL = 96
R_ARM_TLS_FIRST = 104
GOT_OR_PLT_TYPES = {R_ARM_GOT32, R_ARM_PLT32, R_ARM_GOT_PREL, R_ARM_GOTOFF32, R_ARM_GOTPC}


class ElfError(Exception):
    pass


class Section:
    def __init__(self, name, sh_type, flags, addr, offset, size, link, info, entsize):
        self.name, self.type, self.flags = name, sh_type, flags
        self.addr, self.offset, self.size = addr, offset, size
        self.link, self.info, self.entsize = link, info, entsize


class ElfFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ElfError(f"{path}: not a 32-bit little-endian ELF file")
        (shoff,) = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        raw = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
        strtab = raw[shstrndx]
        self.sections = []
        for (name, sh_type, flags, addr, offset, size, link, info, _align, entsize) in raw:
            self.sections.append(Section(self._str(strtab[4], name), sh_type, flags, addr,
                                         offset, size, link, info, entsize))
        self.symbols = {}
        for sec in self.sections:
            if sec.type == SHT_SYMTAB:
                strsec = self.sections[sec.link]
                for off in range(sec.offset, sec.offset + sec.size, 16):
                    name, value, size, info, _other, shndx = struct.unpack_from("<IIIBBH", d, off)
                    sym_name = self._str(strsec.offset, name)
                    if sym_name and not sym_name.startswith("$"):
                        self.symbols.setdefault(sym_name, (value, size))

    def _str(self, base, off):
        end = self.data.index(b"\0", base + off)
        return self.data[base + off:end].decode()

    def section(self, name):
        for sec in self.sections:
            if sec.name == name:
                return sec
        return None

    def symbol(self, name):
        if name not in self.symbols:
            raise ElfError(f"symbol {name} not found")
        return self.symbols[name][0]

    def symbol_name_at(self, addr):
        """The symbol whose extent holds addr, else the nearest one below it,
        for messages."""
        best = None
        for name, (value, size) in self.symbols.items():
            if value <= addr:
                key = (value <= addr < value + size, value)
                if best is None or key > best[0]:
                    best = (key, name, value)
        return f"{best[1]}+{addr - best[2]:#x}" if best else f"{addr:#x}"

    def relocations(self, with_section=False):
        """(address, type) of every relocation of the allocated sections, or
        (section name, offset, type) with with_section."""
        out = []
        for sec in self.sections:
            if sec.type not in (SHT_REL, SHT_RELA):
                continue
            target = self.sections[sec.info]
            if not target.flags & 2:  # SHF_ALLOC
                continue
            step = 8 if sec.type == SHT_REL else 12
            for off in range(sec.offset, sec.offset + sec.size, step):
                r_offset, r_info = struct.unpack_from("<II", self.data, off)
                if with_section:
                    out.append((target.name, r_offset, r_info & 0xFF))
                else:
                    out.append((r_offset, r_info & 0xFF))
        return out
