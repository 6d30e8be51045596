"""How every test starts qemu-system-arm: one command builder for the
machine, processor and memory, no network device (so no option ROM is
needed), no display, the files to boot, semihosting, the serial line, and
the monitor and gdb stub on unix-domain sockets; and a bounded run.

The sockets are bound and listening before QEMU starts and are handed to it
by descriptor, so a client may connect at once: no port to pick, no name to
resolve, nothing to wait for."""

import os
import socket
import subprocess
import threading
from dataclasses import dataclass
from typing import IO, Callable, List, Optional, Sequence

QEMU = "qemu-system-arm"


@dataclass(frozen=True)
class Machine:
    ram_base: int
    board_id: int  # r1 on a -kernel boot
    handover: str  # what r2 holds on a -kernel boot: "fdt" or "atags"


# The machines the tests boot: facts checked by booting the sample kernel
# directly.  Keyed by the -M value's part before the first comma.
MACHINES = {
    "virt": Machine(0x40000000, 0xFFFFFFFF, "fdt"),
    "vexpress-a9": Machine(0x60000000, 0x8E0, "atags"),
    "versatilepb": Machine(0x00000000, 0x183, "atags"),
}


@dataclass
class Result:
    """How a run ended: QEMU's exit status (None when it was stopped at the
    time-out) and what it wrote."""
    status: Optional[int]
    stdout: str
    stderr: str

    @property
    def output(self) -> str:
        return self.stdout + self.stderr


class Qemu:
    """One QEMU run under construction.  Each method adds to the command
    line and answers self, or the socket path it made."""

    def __init__(self, machine: str, cpu: str, memory_mib: int, timeout: float, workdir: str):
        self.timeout = timeout
        self.workdir = workdir
        self.args: List[str] = ["-M", machine, "-cpu", cpu, "-m", str(memory_mib),
                                "-nic", "none", "-display", "none", "-no-reboot"]
        self._serial = "none"
        self._monitor = ["-monitor", "none"]
        self._listeners: List[socket.socket] = []
        self.echo = True  # print the command line when QEMU starts

    # ---- what to boot ----------------------------------------------------

    def kernel(self, path: str, append: Optional[str] = None, dtb: Optional[str] = None,
               initrd: Optional[str] = None) -> "Qemu":
        """QEMU's own loader: -kernel, with a command line, tree or initrd."""
        self.args += ["-kernel", path]
        for option, value in (("-append", append), ("-dtb", dtb), ("-initrd", initrd)):
            if value is not None:
                self.args += [option, value]
        return self

    def load(self, path: str, address: int) -> "Qemu":
        """The file's bytes at address, as a boot loader would put them."""
        self.args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, address)]
        return self

    def enter(self, address: int) -> "Qemu":
        """The first processor starts at address."""
        self.args += ["-device", "loader,addr=0x%x,cpu-num=0" % address]
        return self

    def bios(self, path: str) -> "Qemu":
        self.args += ["-bios", path]
        return self

    def pflash(self, code: str, variables: str) -> "Qemu":
        """UEFI firmware in flash: its code read-only, a writable copy of its
        variable store."""
        self.args += ["-drive", "if=pflash,format=raw,readonly=on,file=" + code,
                      "-drive", "if=pflash,format=raw,file=" + variables]
        return self

    def disk(self, path: str) -> "Qemu":
        """A raw disk on a virtio block device."""
        self.args += ["-drive", "if=none,format=raw,file=%s,id=boot" % path,
                      "-device", "virtio-blk-device,drive=boot"]
        return self

    # ---- how it talks ----------------------------------------------------

    def semihosting(self, *args: str) -> "Qemu":
        """Semihosting on (the sample kernel and the harnesses end QEMU
        through it), with args as the program's command line."""
        if args:
            self.args += ["-semihosting-config",
                          "enable=on,target=native," + ",".join("arg=" + a for a in args)]
        else:
            self.args += ["-semihosting"]
        return self

    def serial(self, where: str) -> "Qemu":
        """The serial line: "stdio", "file:PATH", "null" or "none" (default)."""
        self._serial = where
        return self

    def serial_file(self) -> str:
        """The serial line into a file of the work folder; answers its path."""
        path = os.path.join(self.workdir, "serial.txt")
        self._serial = "file:" + path
        return path

    def monitor(self) -> str:
        """The human monitor on a unix-domain socket; answers its path."""
        path, fd = self._listen("monitor.sock")
        self._monitor = ["-chardev", "socket,id=monitor,fd=%d,server=on,wait=off" % fd,
                         "-mon", "chardev=monitor,mode=readline"]
        return path

    def gdb(self) -> str:
        """The gdb stub on a unix-domain socket, the processor halted before
        its first instruction; answers the socket's path."""
        path, fd = self._listen("gdb.sock")
        self.args += ["-chardev", "socket,id=gdb,fd=%d,server=on,wait=off" % fd,
                      "-gdb", "chardev:gdb", "-S"]
        return path

    def extra(self, args: Sequence[str]) -> "Qemu":
        self.args += list(args)
        return self

    def _listen(self, name: str):
        path = os.path.join(self.workdir, name)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(1)
        self._listeners.append(sock)
        return path, sock.fileno()

    # ---- running ---------------------------------------------------------

    def command(self) -> List[str]:
        return [QEMU, *self.args, "-serial", self._serial, *self._monitor]

    def _popen(self, stdin, stdout, stderr) -> subprocess.Popen:
        cmd = self.command()
        if self.echo:
            print("+ " + " ".join(cmd), flush=True)
        env = dict(os.environ, QEMU_AUDIO_DRV="none")  # no sound card probing
        try:
            return subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=stderr, env=env,
                                    pass_fds=[s.fileno() for s in self._listeners])
        finally:
            for sock in self._listeners:  # QEMU holds them now
                sock.close()
            self._listeners = []

    def run(self, input: Optional[bytes] = None) -> Result:
        """Run until QEMU ends or the time-out stops it."""
        proc = self._popen(subprocess.PIPE if input is not None else subprocess.DEVNULL,
                           subprocess.PIPE, subprocess.PIPE)
        try:
            out, err = proc.communicate(input, timeout=self.timeout)
            status: Optional[int] = proc.returncode
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            status = None
        return Result(status, out.decode(errors="replace"), err.decode(errors="replace"))

    def start(self, stdin: bool = False,
              on_line: Optional[Callable[["Running", str], None]] = None) -> "Running":
        """Start QEMU and go on; the Running it answers stops QEMU when left.
        on_line, if given, is called with the Running and each line QEMU
        writes."""
        return Running(self._popen(subprocess.PIPE if stdin else subprocess.DEVNULL,
                                   subprocess.PIPE, subprocess.STDOUT), self.timeout, on_line)


class Running:
    """A QEMU that runs while the test talks to it (a context manager).  Its
    standard output and error are read as they come, line by line, by a
    thread that also calls on_line(self, line) with each."""

    def __init__(self, proc: subprocess.Popen, timeout: float,
                 on_line: Optional[Callable[["Running", str], None]] = None):
        self.proc = proc
        self.timeout = timeout
        self.lines: List[str] = []
        self.on_line = on_line
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.lines.append(line)
            if self.on_line:
                self.on_line(self, line)

    @property
    def stdin(self) -> IO[bytes]:
        assert self.proc.stdin is not None
        return self.proc.stdin

    def running(self) -> bool:
        return self.proc.poll() is None

    def wait(self, timeout: Optional[float] = None) -> Optional[int]:
        """QEMU's exit status once it ends, or None while it still runs after
        timeout seconds (the run's time-out when not given)."""
        try:
            return self.proc.wait(self.timeout if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self) -> str:
        return "\n".join(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(5)

    def __enter__(self) -> "Running":
        return self

    def __exit__(self, *exc):
        self.stop()


def dump_tree(machine: str, cpu: str, memory_mib: int, path: str, workdir: str,
              edits: Sequence[Sequence[str]] = ()):
    """Write the device tree QEMU builds for this machine to path, then apply
    the edits: fdtput's arguments after the file name, one call each."""
    result = Qemu(machine + ",dumpdtb=" + path, cpu, memory_mib, 30, workdir).run()
    if result.status != 0 or not os.path.exists(path):
        raise RuntimeError("QEMU could not dump the tree of %s:\n%s" % (machine, result.output))
    for edit in edits:
        subprocess.run(["fdtput", path, *edit], check=True)
