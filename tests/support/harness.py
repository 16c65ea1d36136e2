"""What the Python test drivers share: the check list and its summary, the
text of a Windows program's output, a private network namespace, and the
Windows programs under Wine (the driver of a prefix, the Windows holder,
the stand-in portcheck.exe the installer tests carry).

A driver outside tests/support puts this folder on sys.path first:

    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    from harness import check, summary  # noqa: E402
"""

import ctypes
import fcntl
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STANDIN_SOURCE = os.path.join(ROOT, "tests", "windows", "portcheck_standin.cc")
TABLE_ROW = re.compile(r"(v4|v6) (\S+):(\d+) (\S+):(\d+) state (\d+) pid (\d+)$")

failures = []


def check(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def summary(kind):
    """Prints how the checks of kind went; returns the exit status."""
    if failures:
        print("FAILED: %d %s check(s)" % (len(failures), kind))
        return 1
    print("all %s checks passed" % kind)
    return 0


def text(output):
    """Output as text with Windows line ends made Linux ones. A lone LF is
    left as it is, so a comparison with the expected text still sees it."""
    return output.decode("latin-1").replace("\r\n", "\n")


class Wine:
    def __init__(self, build_dir, prefix):
        self.build_dir = build_dir
        # Arguments and file names pass between Linux and Wine as UTF-8.
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
                        LC_ALL="C.UTF-8",
                        # No Mono or Gecko installer dialogs while the prefix
                        # is made; nothing here needs them.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Keep Wine off any display the caller has.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)

    def run(self, program, args, timeout=60, debug=None):
        env = self.env if debug is None else dict(self.env, WINEDEBUG=debug)
        # Output goes to files, not pipes: the services Wine starts in the
        # background inherit the first run's descriptors and would hold a
        # pipe open until the wineserver ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            completed = subprocess.run(["wine", program] + [str(a) for a in args],
                                       cwd=self.build_dir, env=env, stdout=out, stderr=err,
                                       timeout=timeout)
            out.seek(0)
            err.seek(0)
            completed.stdout = out.read()
            completed.stderr = err.read()
        return completed

    def timed(self, program, args, timeout=60, debug=None):
        start = time.monotonic()
        result = self.run(program, args, timeout, debug)
        return result, time.monotonic() - start

    def start_holder(self, program, endpoints, timeout=60):
        """Starts program (a copy of holder.exe) holding endpoints; returns
        (process, ports, pid) once it is ready, or (None, error text, None).
        A holder that exits before it is ready is started once more: under
        Wine one rarely ends at start-up with nothing said, which is no
        fault of portcheck's; what it wrote to its error stream is kept in
        the error text."""
        for attempt in (1, 2):
            holder = subprocess.Popen(["wine", program] + endpoints, cwd=self.build_dir,
                                      env=self.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            ready, _, _ = select.select([holder.stdout], [], [], timeout)
            line = holder.stdout.readline().decode("utf-8", "replace").split() if ready else []
            if len(line) >= 3 and line[0] == "ready" and line[-2] == "pid":
                return holder, [int(port) for port in line[1:-2]], int(line[-1])
            exited = holder.poll() is not None
            errors = holder.stderr.read().decode("utf-8", "replace") if exited else ""
            self.end_holder(holder)
            if not exited or attempt == 2:
                return None, "%s %s: %r %s" % (program, " ".join(endpoints), line,
                                               errors.strip()[-300:]), None

    @staticmethod
    def end_holder(holder):
        holder.stdin.close()
        try:
            holder.wait(timeout=30)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
        holder.stdout.close()
        holder.stderr.close()

    def table(self):
        """The rows tcp_table_dump.exe prints: (family, local address, local
        port, state, pid)."""
        result = self.run("tcp_table_dump.exe", [])
        rows = []
        for line in text(result.stdout).splitlines():
            row = TABLE_ROW.match(line)
            if row:
                rows.append((row.group(1), row.group(2), int(row.group(3)), int(row.group(6)),
                             int(row.group(7))))
        return result.returncode, rows

    def stop_server(self):
        """Waits for this prefix's wineserver to go, which it does a few
        seconds after its last process; kills it (and what still runs in the
        prefix) if it does not. Both address this prefix's server only."""
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=30)
        except subprocess.TimeoutExpired:
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=30)


def private_network():
    """Moves this process, and so Wine and everything it starts, into a
    network namespace of its own with only the loopback interface up. The
    table then holds just the endpoints this test opens, so other programs'
    connections coming and going between the two queries (which makes the
    tool answer 65535, as it should) and a host table of many thousands of
    rows (which Wine reads slowly) cannot disturb the runs. Needs root;
    returns a note on what it did."""
    clone_newnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(clone_newnet) != 0:
        return "host network namespace (%s): the host's whole table is read" % os.strerror(
            ctypes.get_errno())
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = bytearray(struct.pack("16sH22x", b"lo", 0))
        fcntl.ioctl(control, siocgifflags, request)
        flags = struct.unpack_from("16sH", request)[1] | iff_up
        fcntl.ioctl(control, siocsifflags, struct.pack("16sH22x", b"lo", flags))
    return "private network namespace, loopback only"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Holder:
    """The Windows holder (holder.exe) under the name other.exe, or name,
    listening on 127.0.0.1:port in the prefix, or (how "bind") bound to
    0.0.0.0:port and never listening, until stop(). Bound only to 127.0.0.1,
    the port would pass the bind probe under Wine, which lets a wildcard bind
    beside it."""

    def __init__(self, wine, work, holder_exe, port, name="other.exe", how="listen"):
        folder = os.path.join(work, "holder")
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, name)
        shutil.copy(holder_exe, program)
        self.out = open(os.path.join(folder, "out.txt"), "w+")
        address = "0.0.0.0" if how == "bind" else "127.0.0.1"
        # Output to a file, not a pipe (see Wine.run); it holds until its
        # standard input ends.
        self.process = subprocess.Popen(
            ["wine", program, "%s:%s:%d" % (how, address, port)], stdin=subprocess.PIPE,
            stdout=self.out, stderr=subprocess.DEVNULL, env=wine.env, cwd=folder)
        self.ready = ""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and self.process.poll() is None:
            self.out.seek(0)
            self.ready = self.out.read()
            if self.ready.startswith("ready"):
                break
            time.sleep(0.2)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()


def build_standin(work):
    exe = os.path.join(work, "portcheck-standin.exe")
    result = subprocess.run(["x86_64-w64-mingw32-g++", "-std=c++17", "-O2", "-Wall", "-Wextra",
                             "-static", "-o", exe, STANDIN_SOURCE],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if result.returncode != 0:
        print(result.stdout.decode(errors="replace"))
        return None
    return exe
