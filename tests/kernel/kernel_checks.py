#!/usr/bin/python3
"""Direct checks of portcheck against the running kernel, the kernel as judge.

    tests/kernel/kernel_checks.py PORTCHECK HOLDER [--netns] [--base=B]

Each case sets up endpoints in the blocks B..B+3, B+10..B+13 and
B+20..B+23 (portcheck B B+10 B+20 4 ALLOWED...; B is 41000 unless given),
runs PORTCHECK, and
then asks the kernel whether a server could take the port: bind() and
listen() with SO_REUSEADDR on 0.0.0.0:P. It prints one line per case:

    PASS|FAIL  case  | portcheck: STATUS FIRST-LINE | kernel: free|EADDRINUSE

and a closing line 'N passed, N failed'. Ports where a case may leave a
TIME_WAIT are used by no other case; a second run within a minute takes
another base. Where the documented answer
depends on the kernel (bound-only sockets are dumped from 6.8 on, rings
name their sockets by path from 6.15 on), the case expects what
docs/linux.md says for what the running kernel does, asked of the kernel.

HOLDER is the project's test_holder (tests/support/holder.cc); it is copied
under the names the cases need. --netns runs everything in a network
namespace of its own (unshare -n), so that other work on the machine cannot
take the ports; the guest has loopback only and needs none.
Runs as root (the unprivileged cases drop to uid 65534 with setpriv).
"""
import errno
import os
import platform
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

BASE = int(([a[7:] for a in sys.argv if a.startswith("--base=")] or ["41000"])[-1])
ZEL, HTTP, HTTPS, INSTANCES = BASE, BASE + 10, BASE + 20, 4
OUTSIDE = BASE + 30  # a port outside the blocks
NOBODY = 65534


def bound_sockets_dumped():
    """Whether the kernel's sock_diag dump shows a TCP socket that is bound
    and no more (Linux 6.8 added the state): asked of the kernel itself."""
    s = socket.socket()
    nl = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4)  # NETLINK_SOCK_DIAG
    try:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        # inet_diag_req_v2: family, protocol, ext, pad, states; an empty
        # inet_diag_sockid (48 bytes).
        request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0,
                              0xFFFFFFFF) + bytes(48)
        # nlmsghdr: SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP.
        nl.send(struct.pack("=IHHII", 16 + len(request), 20, 0x301, 1, 0) + request)
        while True:
            data = nl.recv(65536)
            at = 0
            while at + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if kind in (2, 3):  # NLMSG_ERROR, NLMSG_DONE
                    return False
                # inet_diag_msg: family, state, timer, retrans, then the
                # source port in network order.
                if struct.unpack_from("!H", data, at + 16 + 4)[0] == port:
                    return True
                at += (length + 3) & ~3
    finally:
        nl.close()
        s.close()


BOUND_DUMPED = bound_sockets_dumped()


def rings_name_files_by_path(holder, folder):
    """Whether a ring's fdinfo names a registered socket by path
    ("socket:[inode]", Linux 6.15 on) rather than by protocol ("TCP")."""
    probe = Holders(holder, folder)
    try:
        probe.start("ring-probe", ["--uring", "listen:127.0.0.1:0"])
        pid = probe.procs[-1].pid
        for fd in os.listdir("/proc/%d/fd" % pid):
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[io_uring]":
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    text = f.read()
                if re.search(r"^ +0: socket:\[", text, re.M):
                    return True
                if re.search(r"^ +0: TCP$", text, re.M):
                    return False
        raise RuntimeError("the ring's fdinfo names no registered socket")
    finally:
        probe.stop()


def judge(port):
    """A server's bind()+listen() with SO_REUSEADDR on 0.0.0.0:port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(1)
        return "free"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
    finally:
        s.close()


class Holders:
    """Copies of the holder (and Python helpers) that hold endpoints until closed."""

    def __init__(self, holder, folder):
        self.holder, self.folder, self.procs = holder, folder, []

    def start(self, name, args, user=None):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            shutil.copy2(self.holder, path)
            os.chmod(path, 0o755)
        return self._spawn([path, "--lifetime", "300"] + args, user)

    def python(self, code, user=None):
        return self._spawn(["/usr/bin/python3", "-c", code], user)

    def _spawn(self, argv, user):
        if user is not None:
            argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        if not line.startswith("ready"):
            p.stdin.close()
            err = p.stderr.read()
            p.wait()
            raise RuntimeError("%s did not get ready (status %s): %s %s"
                               % (argv[-1], p.returncode, line.strip(), err.strip()))
        self.procs.append(p)
        return line.split()

    def stop(self):
        for p in self.procs:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def run_portcheck(portcheck, allowed, user=None):
    argv = [portcheck, str(ZEL), str(HTTP), str(HTTPS), str(INSTANCES)] + allowed
    if user is not None:
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
    start = time.monotonic()
    p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    took = time.monotonic() - start
    first = p.stdout.splitlines()[0] if p.stdout else ""
    return p.returncode, first, p.stderr, took


def refusal(port, name):
    shown = "<unknown>" if name is None else "'%s'" % name
    return "Port %d blocked by application %s. Cannot install." % (port, shown)


# Python helpers: each prints "ready" once its endpoints are held and holds
# them until its standard input ends.
MPTCP_LISTENER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", %d)); s.listen(8)
print("ready", flush=True); sys.stdin.read()
"""
MPTCP_CONNECTION = r"""
import socket, sys
l = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262)
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", %d)); l.listen(8)
c = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262)
c.connect(("127.0.0.1", %d)); a, _ = l.accept()
c.sendall(b"x"); a.recv(1)
print("ready", flush=True); sys.stdin.read()
"""
# A TIME_WAIT on the block's port: the server end closes first. reuse says
# whether the listener (and so its accepted socket) had SO_REUSEADDR.
TIME_WAIT = r"""
import socket, sys, time
l = socket.socket()
if %r: l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", %d)); l.listen(1)
c = socket.create_connection(("127.0.0.1", %d)); a, _ = l.accept()
a.close(); time.sleep(0.2); c.close(); l.close(); time.sleep(0.2)
print("ready", flush=True); sys.stdin.read()
"""


def cases(rings_by_path):
    """(name, setup(holders), allowed, unprivileged run, expected status,
    expected first line or None for any, port the kernel is asked about)."""
    ok = ""
    bound_name = "intruder" if BOUND_DUMPED else None
    return [
        ("nothing held", lambda h: None, ["allowed.bin"], False, 0, ok, ZEL),
        ("listener 0.0.0.0 of an allowed program",
         lambda h: h.start("allowed.bin", ["listen:0.0.0.0:%d" % ZEL]),
         ["allowed.bin"], False, 0, ok, ZEL),
        ("listener 127.0.0.1 of another program",
         lambda h: h.start("intruder", ["listen:127.0.0.1:%d" % HTTP]),
         ["allowed.bin"], False, 20, refusal(HTTP, "intruder"), HTTP),
        ("bound only, no SO_REUSEADDR, 0.0.0.0, another program",
         lambda h: h.start("intruder", ["bind:0.0.0.0:%d" % HTTPS]),
         ["allowed.bin"], False, 30, refusal(HTTPS, bound_name), HTTPS),
        ("bound only, no SO_REUSEADDR, 0.0.0.0, an allowed program",
         lambda h: h.start("allowed.bin", ["bind:0.0.0.0:%d" % HTTPS]),
         ["allowed.bin"], False, 0 if BOUND_DUMPED else 30,
         ok if BOUND_DUMPED else refusal(HTTPS, None), HTTPS),
        ("dual-stack [::] listener of another program",
         lambda h: h.start("intruder", ["listen:[::]:%d" % (ZEL + 1)]),
         ["allowed.bin"], False, 10, refusal(ZEL + 1, "intruder"), ZEL + 1),
        ("IPv6-only [::] listener of another program",
         lambda h: h.start("intruder", ["listen:[::]:%d,v6only" % (ZEL + 1)]),
         ["allowed.bin"], False, 0, ok, ZEL + 1),
        ("IPv6 connection [::1] from a block port, another program",
         lambda h: (h.start("allowed.bin", ["listen:[::1]:%d,v6only" % OUTSIDE]),
                    h.start("intruder", ["connect:[::1]:%d,from=%d" % (OUTSIDE, HTTP + 1)])),
         ["allowed.bin"], False, 20, refusal(HTTP + 1, "intruder"), HTTP + 1),
        ("IPv6 connection pair on [::1] in a block, allowed program",
         lambda h: h.start("allowed.bin", ["listen:[::1]:%d" % (HTTP + 2), "pair:[::1]:0"]),
         ["allowed.bin"], False, 0, ok, HTTP + 2),
        ("io_uring direct descriptor, allowed program",
         lambda h: h.start("allowed.bin", ["--uring", "listen:127.0.0.1:%d" % ZEL]),
         ["allowed.bin"], False, 0, ok, ZEL),
        ("io_uring direct descriptor, another program",
         lambda h: h.start("intruder", ["--uring", "listen:127.0.0.1:%d" % HTTP]),
         ["allowed.bin"], False, 20, refusal(HTTP, "intruder"), HTTP),
        # Where rings name their sockets by protocol only, any process with a
        # TCP socket in a ring may hold a socket that no table shows.
        ("io_uring direct descriptor, allowed program, beside another's ring",
         lambda h: (h.start("allowed.bin", ["--uring", "listen:127.0.0.1:%d" % ZEL]),
                    h.start("intruder", ["--uring", "listen:127.0.0.1:%d" % OUTSIDE])),
         ["allowed.bin"], False, 0 if rings_by_path else 10,
         ok if rings_by_path else refusal(ZEL, "intruder"), ZEL),
        ("io_uring direct descriptor, allowed program, unprivileged run",
         lambda h: h.start("allowed.bin", ["--uring", "listen:127.0.0.1:%d" % HTTP],
                           user=NOBODY),
         ["allowed.bin"], True, 0 if rings_by_path else 20,
         ok if rings_by_path else refusal(HTTP, None), HTTP),
        ("io_uring direct descriptor, allowed program, 20 rings of empty slots",
         lambda h: h.start("allowed.bin", ["--uring", "--sparse-rings", "20",
                                           "listen:127.0.0.1:%d" % (HTTPS + 3)]),
         ["allowed.bin"], False, 0, ok, HTTPS + 3),
        ("io_uring busy ring, allowed program",
         lambda h: h.start("allowed.bin", ["--uring", "--uring-busy",
                                           "listen:127.0.0.1:%d" % (HTTPS + 3)]),
         ["allowed.bin"], False, 0, ok, HTTPS + 3),
        ("thread with its own fd table (kcmp), another program",
         lambda h: h.start("intruder", ["--private-fds", "listen:127.0.0.1:%d" % (HTTPS + 1)]),
         ["allowed.bin"], False, 30, refusal(HTTPS + 1, "intruder"), HTTPS + 1),
        ("leader exited + own fd table, allowed program",
         lambda h: h.start("allowed.bin", ["--exit-leader", "--private-fds",
                                           "listen:127.0.0.1:%d" % (HTTPS + 1)]),
         ["allowed.bin"], False, 0, ok, HTTPS + 1),
        ("MPTCP listener of another program (python3.11)",
         lambda h: h.python(MPTCP_LISTENER % ZEL),
         ["allowed.bin"], False, 10, refusal(ZEL, "python3.11"), ZEL),
        ("MPTCP connection in a block, allowed program",
         lambda h: h.python(MPTCP_CONNECTION % (HTTP + 3, HTTP + 3)),
         ["python3.11"], False, 0, ok, HTTP + 3),
        ("MPTCP connection in a block, unprivileged run, its own program",
         lambda h: h.python(MPTCP_CONNECTION % (HTTPS + 2, HTTPS + 2), user=NOBODY),
         ["python3.11"], True, 0, ok, HTTPS + 2),
        ("unprivileged run, root's listener",
         lambda h: h.start("intruder", ["listen:127.0.0.1:%d" % HTTP]),
         ["allowed.bin"], True, 20, refusal(HTTP, None), HTTP),
        ("unprivileged run, its own user's foreign listener",
         lambda h: h.start("intruder", ["listen:127.0.0.1:%d" % HTTP], user=NOBODY),
         ["allowed.bin"], True, 20, refusal(HTTP, "intruder"), HTTP),
        ("unprivileged run, its own user's allowed listener",
         lambda h: h.start("allowed.bin", ["listen:127.0.0.1:%d" % HTTP], user=NOBODY),
         ["allowed.bin"], True, 0, ok, HTTP),
        ("unprivileged run, root's bound-only socket",
         lambda h: h.start("allowed.bin", ["bind:0.0.0.0:%d" % HTTPS]),
         ["allowed.bin"], True, 30, refusal(HTTPS, None), HTTPS),
        # Last: a TIME_WAIT without SO_REUSEADDR refuses its port for a minute.
        ("TIME_WAIT with SO_REUSEADDR",
         lambda h: h.python(TIME_WAIT % (True, ZEL + 3, ZEL + 3)),
         ["allowed.bin"], False, 0, ok, ZEL + 3),
        ("TIME_WAIT without SO_REUSEADDR",
         lambda h: h.python(TIME_WAIT % (False, ZEL + 2, ZEL + 2)),
         ["allowed.bin"], False, 10, refusal(ZEL + 2, None), ZEL + 2),
    ]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = [a for a in sys.argv[1:] if a.startswith("--base=")]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if "--netns" in sys.argv:
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)]
                  + args + options)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    portcheck, holder = map(os.path.abspath, args)
    folder = tempfile.mkdtemp(prefix="kernel-checks-")
    os.chmod(folder, 0o755)
    # The unprivileged runs start a copy that user nobody can reach.
    shutil.copy2(portcheck, os.path.join(folder, "portcheck"))
    rings_by_path = rings_name_files_by_path(holder, folder)
    print("kernel %s; bound-only sockets dumped: %s; rings name sockets by path: %s; portcheck %s"
          % (platform.release(), BOUND_DUMPED, rings_by_path, portcheck))
    passed = failed = 0
    for name, setup, allowed, unprivileged, want_status, want_line, port in cases(rings_by_path):
        holders = Holders(holder, folder)
        try:
            setup(holders)
            time.sleep(0.1)
            program = os.path.join(folder, "portcheck") if unprivileged else portcheck
            status, first, err, took = run_portcheck(program, allowed,
                                                     NOBODY if unprivileged else None)
            kernel = judge(port)
            want_first = want_line if want_line else "Result: 0"
            good = status == want_status and first == want_first and err == ""
            shown = "%d %s" % (status, first)
            if not good:
                shown += "   (wanted %d %s)" % (want_status, want_first)
        except Exception as e:  # a case that cannot be set up fails, with why
            good, shown, kernel, took = False, "SETUP FAILED: %s" % e, "-", 0
        finally:
            holders.stop()
        passed += good
        failed += not good
        print("%s  %-62s | portcheck: %s | kernel: %s | %.2f s"
              % ("PASS" if good else "FAIL", name, shown, kernel, took), flush=True)
        time.sleep(0.2)
    shutil.rmtree(folder, ignore_errors=True)
    print("kernel-checks: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
