"""Clients of QEMU's human monitor and of its gdb stub, both on the
unix-domain sockets that support.qemu makes."""

import os
import re
import socket
import subprocess
import time
from typing import List, Optional, Sequence

from support.report import CheckFailed

GDB = "gdb-multiarch"
_ESCAPES = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


class Monitor:
    """QEMU's human monitor.  QEMU listens before it starts, so the
    connection is taken at once and answered as soon as QEMU runs."""

    def __init__(self, path: str, timeout: float = 10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self._read_prompt()

    def _read_prompt(self) -> str:
        data = b""
        while not data.endswith(b"(qemu) "):
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise CheckFailed("QEMU's monitor did not answer")
            if not chunk:
                raise CheckFailed("QEMU's monitor closed")
            data += chunk
        return _ESCAPES.sub("", data.decode(errors="replace"))

    def command(self, line: str) -> str:
        self.sock.sendall(line.encode() + b"\n")
        return self._read_prompt()

    def registers(self) -> str:
        return self.command("info registers")

    def pc(self) -> int:
        m = re.search(r"R15=([0-9a-f]{8})", self.registers())
        if not m:
            raise CheckFailed("no R15 in QEMU's register dump")
        return int(m.group(1), 16)

    def word(self, address: int) -> int:
        """The 32-bit word at a physical address."""
        m = re.search(r":\s*0x([0-9a-f]+)", self.command("xp /1wx 0x%x" % address))
        if not m:
            raise CheckFailed("QEMU could not read 0x%x" % address)
        return int(m.group(1), 16)

    def wait_for_pc(self, address: int, deadline: float, running) -> int:
        """Poll the program counter until it is address; answers the last one
        read.  Stops polling when running() turns false or at the deadline."""
        pc = self.pc()
        while pc != address and running() and time.monotonic() < deadline:
            time.sleep(0.05)  # a poll interval, not a wait for a state
            pc = self.pc()
        return pc

    def close(self):
        self.sock.close()

    def __enter__(self) -> "Monitor":
        return self

    def __exit__(self, *exc):
        self.close()


def run_gdb(socket_path: str, commands: Sequence[str], workdir: str, timeout: float,
            elf: Optional[str] = None) -> str:
    """Run gdb in batch mode against the stub at socket_path: connect, then
    the commands (from a command file, so they may hold "commands ... end"
    blocks).  Answers gdb's output; a run beyond timeout seconds fails."""
    script: List[str] = ["set pagination off", "set confirm off",
                         "target remote " + socket_path, *commands]
    path = os.path.join(workdir, "gdb-commands")
    with open(path, "w") as f:
        f.write("\n".join(script) + "\n")
    cmd = [GDB, "-q", "-nx", "-batch", "-x", path] + ([elf] if elf else [])
    try:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired as e:
        so_far = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        raise CheckFailed("gdb did not finish within %g s:\n%s" % (timeout, so_far[-3000:]))
