"""Minimal reader for the 32-bit little-endian ARM ELF files of the image:
sections, symbols and the relocations kept by --emit-relocs; and the layout
of a kernel given as an ELF file."""

import os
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
        if best is None:
            return f"{addr:#x}"
        return best[1] if addr == best[2] else f"{best[1]}+{addr - best[2]:#x}"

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


EM_ARM = 40
ET_EXEC, ET_DYN = 2, 3
PT_LOAD = 1


class KernelLayout:
    """A kernel's raw image as its loadable segments lay it out: pieces of
    (offset in the raw image, offset in the file, byte count), zeros
    between them; raw_size bytes in all, then bss_size bytes of
    zero-initialised memory."""

    def __init__(self, pieces, raw_size, bss_size):
        self.pieces, self.raw_size, self.bss_size = pieces, raw_size, bss_size


def kernel_layout(f):
    """The layout of the ARM ELF kernel open as f.  The raw image starts at
    the lowest loadable address, which must be the entry point (the image is
    entered at its first byte).  Raises ElfError on anything else."""
    size = os.fstat(f.fileno()).st_size

    def read(offset, length, what):
        if offset + length > size:
            raise ElfError(f"{what} lies past the end of the file")
        f.seek(offset)
        data = b""
        while len(data) < length:
            part = f.read(length - len(data))
            if not part:
                raise ElfError(f"{what} lies past the end of the file")
            data += part
        return data

    head = read(0, 52, "the ELF header")
    if head[4] != 1 or head[5] != 1:
        raise ElfError("not a 32-bit little-endian ELF file")
    e_type, e_machine = struct.unpack_from("<HH", head, 16)
    if e_machine != EM_ARM:
        raise ElfError(f"not an ARM ELF file (machine {e_machine})")
    if e_type not in (ET_EXEC, ET_DYN):
        raise ElfError(f"not an executable ELF file (type {e_type})")
    entry, phoff = struct.unpack_from("<II", head, 24)
    phentsize, phnum = struct.unpack_from("<HH", head, 42)
    if phnum == 0 or phentsize < 32:
        raise ElfError("no program headers")
    table = read(phoff, phnum * phentsize, "the program header table")
    loads = []
    for i in range(phnum):
        p_type, offset, vaddr, _paddr, filesz, memsz = struct.unpack_from(
            "<6I", table, i * phentsize)
        if p_type != PT_LOAD or memsz == 0:
            continue
        if filesz > memsz:
            raise ElfError(f"segment at {vaddr:#x} holds more file bytes than memory")
        if vaddr + memsz > 1 << 32:
            raise ElfError(f"segment at {vaddr:#x} runs past 4 GiB")
        if offset + filesz > size:
            raise ElfError(f"segment at {vaddr:#x} lies past the end of the file")
        loads.append((vaddr, memsz, offset, filesz))
    if not loads:
        raise ElfError("no loadable segment")
    loads.sort()
    for (a, a_mem, _, _), (b, _, _, _) in zip(loads, loads[1:]):
        if b < a + a_mem:
            raise ElfError(f"segments at {a:#x} and {b:#x} overlap")
    base = loads[0][0]
    if entry != base:
        raise ElfError(f"entry point {entry:#x} is not the first loadable byte ({base:#x}); "
                       "the raw image is entered at its first byte")
    file_end = max((vaddr + filesz for vaddr, _, _, filesz in loads if filesz), default=base)
    mem_end = max(vaddr + memsz for vaddr, memsz, _, _ in loads)
    pieces = [(vaddr - base, offset, filesz) for vaddr, _, offset, filesz in loads if filesz]
    return KernelLayout(pieces, file_end - base, mem_end - file_end)
