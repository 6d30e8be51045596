"""Facts the tests read from the project itself instead of restating them:
constants of its headers and symbols of its ELF files."""

import ast
import functools
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict

REPO = Path(__file__).resolve().parents[2]

sys.path.insert(0, str(REPO / "image"))
import elf_file  # noqa: E402  (the packing tool's ELF reader)
import pack_image  # noqa: E402

# The packing tool's xz options, for tests that make payload streams.
XZ_OPTIONS = pack_image.XZ_OPTIONS

# Where constants are defined; define() takes the first header that has one.
HEADERS = (
    "boot/layout.h",
    "boot/cp15.h",
    "efi/runtime_map.h",
)


@functools.lru_cache(maxsize=None)
def _header_text(header: str) -> str:
    text = (REPO / header).read_text()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def _definition(name: str) -> str:
    patterns = (r"^[ \t]*#[ \t]*define[ \t]+%s[ \t]+(.+?)[ \t]*$" % re.escape(name),
                r"\bconstexpr\s+[\w:]+\s+%s\s*=\s*([^;]+);" % re.escape(name))
    for header in HEADERS:
        text = _header_text(header)
        for pattern in patterns:
            m = re.search(pattern, text, re.M)
            if m:
                return m.group(1)
    raise KeyError("%s is defined in none of %s" % (name, ", ".join(HEADERS)))


_OPERATORS = {ast.Add: lambda a, b: a + b, ast.Sub: lambda a, b: a - b,
              ast.Mult: lambda a, b: a * b, ast.LShift: lambda a, b: a << b,
              ast.RShift: lambda a, b: a >> b, ast.BitOr: lambda a, b: a | b,
              ast.BitAnd: lambda a, b: a & b, ast.BitXor: lambda a, b: a ^ b}


def _evaluate(node: ast.AST) -> int:
    if isinstance(node, ast.Constant) and isinstance(node.value, int):
        return node.value
    if isinstance(node, ast.Name):
        return define(node.id)
    if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
        return _OPERATORS[type(node.op)](_evaluate(node.left), _evaluate(node.right))
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Invert):
        return ~_evaluate(node.operand) & 0xFFFFFFFF
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        return -_evaluate(node.operand)
    raise ValueError("not an integer constant expression: %s" % ast.dump(node))


@functools.lru_cache(maxsize=None)
def define(name: str) -> int:
    """The value of the integer constant `name` (a macro or a constexpr) as
    the project's headers define it."""
    text = _definition(name).replace("'", "")
    text = re.sub(r"\b(0[xX][0-9a-fA-F]+|\d+)[uUlL]+\b", r"\1", text)
    return _evaluate(ast.parse(text, mode="eval").body)


ElfFile = elf_file.ElfFile


def kernel_image(path: str) -> bytes:
    """The raw image a kernel file stands for, as the packing tool packs it:
    the file itself, or an ELF file's loadable segments laid out from its
    entry point."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            f.seek(0)
            return f.read()
        layout = elf_file.kernel_layout(f)
        raw = bytearray(layout.raw_size)
        for at, offset, count in layout.pieces:
            f.seek(offset)
            raw[at:at + count] = f.read(count)
        return bytes(raw)


def symbols(elf: str) -> Dict[str, int]:
    """{name: value} of the ELF file's symbols."""
    return {name: value for name, (value, _size) in ElfFile(elf).symbols.items()}


def copy_offset(load: int, image_symbols: Dict[str, int], kernel_address: int,
                unpacked_size: int) -> int:
    """How far the image loaded at `load` moves itself before unpacking: the
    copy starts at the restart point (`prepare_unpack`, rounded down to 32
    bytes) and goes to the kernel's end + COPY_MARGIN, rounded down to 256
    bytes."""
    source_start = (load + image_symbols["prepare_unpack"]) & ~31
    destination = (kernel_address + unpacked_size + define("COPY_MARGIN")) & ~0xFF
    return destination - source_start


def halt_loop_offset(elf: str) -> int:
    """Image offset of the branch-to-self inside halt_with_message, where a
    fatal error holds the processor."""
    out = subprocess.run(["arm-none-eabi-objdump", "-d", "--disassemble=halt_with_message", elf],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+b\s+([0-9a-f]+)\b", line)
        if m and int(m.group(1), 16) == int(m.group(3), 16):
            return int(m.group(1), 16)
    raise ValueError("no branch-to-self in halt_with_message of %s" % elf)
