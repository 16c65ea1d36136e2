#!/usr/bin/env python3
"""Runs the Windows build under Wine in a prefix of its own and checks what
an installer would see: output text (CRLF line ends on a pipe) and exit
status, both as the Linux shell gets it from Wine and as a Windows parent
gets it from GetExitCodeProcess.

    wine_test.py build-windows

The folder must hold portcheck.exe, find_process_name_test.exe and
exit_code.exe. The prefix is created in a temporary folder and removed
afterwards, with its wineserver. Prints the cold and warm run times. Exits 1
when any check fails."""

import ctypes
import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

USAGE = re.compile(
    r"Usage: (\S+) zel\+Port httpPort httpsPort numberOfInstances allowedProgram1 "
    r"allowedProgram2 \.\.\.\n\n\t the allowedProgram is the file name of the exe, "
    r"e\.g\. kq_plom\.exe\n $")
EXIT_CODE_LINE = re.compile(r"exit code (\d+) \(0x[0-9a-f]{8}\)\n$")
ERROR_INSUFFICIENT_BUFFER = 122

failures = []


def check(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def text(output):
    """Output as text with Windows line ends made Linux ones. A lone LF is
    left as it is, so a comparison with the expected text still sees it."""
    return output.decode("latin-1").replace("\r\n", "\n")


class Wine:
    def __init__(self, build_dir, prefix):
        self.build_dir = build_dir
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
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


def loopback_endpoints():
    """A listening socket and one connection to it on 127.0.0.1, and the same
    on ::1: three rows in each table, more than the first query's one-row
    buffer holds."""
    endpoints = []
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        listener = socket.socket(family)
        listener.bind((address, 0))
        listener.listen()
        client = socket.create_connection(listener.getsockname()[:2])
        server, _ = listener.accept()
        endpoints += [listener, client, server]
    return endpoints


def check_usage(wine):
    """Returns the time the first run took."""
    times = []
    for args in ([], [1, 2, 3, 4]):
        # The first run makes the prefix, which takes a while.
        result, seconds = wine.timed("portcheck.exe", args, timeout=300)
        times.append(seconds)
        out = text(result.stdout)
        usage = USAGE.match(out)
        check(result.returncode == 255 and usage is not None
              and usage.group(1).lower().endswith("portcheck.exe")
              and b"\r\n" in result.stdout,
              "%d argument(s): usage text with CRLF, exit -1 seen by the shell as %d"
              % (len(args), result.returncode))
        if usage is None:
            print("     output: %r" % out)
    return times[0]


def check_overlaps(wine):
    cases = [
        # zel+, http, https, instances -> exit status
        ([100, 101, 300, 2], 1),   # zel+ 100-101 meets http 101-102
        ([100, 200, 101, 2], 2),   # zel+ 100-101 meets https 101-102
        ([100, 200, 201, 2], 3),   # http 200-201 meets https 201-202
        ([500, 500, 500, 1], 1),   # all three the same: the first pair wins
    ]
    for numbers, expected in cases:
        result = wine.run("portcheck.exe", numbers + ["a.exe"])
        check(result.returncode == expected and result.stdout == b"",
              "blocks %s: exit %d (expected %d), output %r"
              % (numbers, result.returncode, expected, result.stdout))


def check_full_run(wine):
    endpoints = loopback_endpoints()
    try:
        port = endpoints[0].getsockname()[1]
        args = [port, port - 100, port - 200, 2, "nothing.exe"]
        # Relay tracing, limited to GetTcpTable2 by the prefix's
        # RelayInclude, shows each call and its return value.
        result, seconds = wine.timed("portcheck.exe", args, debug="-all,+relay")
        print("     full run: %.3f s" % seconds)
    finally:
        for endpoint in endpoints:
            endpoint.close()
    check(result.returncode == 0 and text(result.stdout) == "Result: 0\n"
          and result.stdout.endswith(b"\r\n"),
          "blocks at %d, %d, %d holding a loopback listener: 'Result: 0' CRLF, exit %d, output %r"
          % (port, port - 100, port - 200, result.returncode, result.stdout))
    for query in ("GetTcpTable2", "GetTcp6Table2"):
        answers = [int(m, 16) for m in re.findall(
            r"Ret  iphlpapi\.%s\(\) retval=([0-9a-f]+)" % query, result.stderr.decode("latin-1"))]
        check(answers == [ERROR_INSUFFICIENT_BUFFER, 0],
              "%s asked twice: first too small (122), then read (0): %s" % (query, answers))
    # The rows are there but Wine names no owner, so the scan passes them
    # over; a blocked port needs a real Windows.


def check_exit_codes_seen_by_windows(wine):
    cases = [
        ([1, 2, 3, 4], 4294967295),  # -1
        ([100, 200, 101, 2, "a.exe"], 2),
        ([100, 200, 300, 2, "a.exe"], 0),
    ]
    for args, expected in cases:
        result = wine.run("exit_code.exe", ["portcheck.exe"] + args)
        seen = EXIT_CODE_LINE.search(text(result.stdout))
        check(result.returncode == 0 and seen is not None and int(seen.group(1)) == expected,
              "%s: GetExitCodeProcess gives %s (expected %d)"
              % (args, seen.group(1) if seen else repr(result.stdout), expected))


def check_find_process_name(wine):
    result = wine.run("find_process_name_test.exe", [])
    for line in text(result.stdout).splitlines():
        print("     " + line)
    check(result.returncode == 0 and "all cases passed" in text(result.stdout),
          "findProcessName through Tool Help: exit %d" % result.returncode)


def main(build_dir):
    build_dir = os.path.abspath(build_dir)
    for exe in ("portcheck.exe", "find_process_name_test.exe", "exit_code.exe"):
        if not os.path.isfile(os.path.join(build_dir, exe)):
            print("FAIL %s missing in %s" % (exe, build_dir))
            return 1
    print("     network: %s" % private_network())
    prefix = tempfile.mkdtemp(prefix="portcheck-wine-")
    wine = Wine(build_dir, prefix)
    print("     wine %s, prefix %s" % (
        subprocess.run(["wine", "--version"], stdout=subprocess.PIPE, env=wine.env)
        .stdout.decode().strip(), prefix))
    try:
        cold = check_usage(wine)
        warm = sorted(wine.timed("portcheck.exe", [])[1] for _ in range(5))
        print("     first run, prefix created: %.2f s; warm runs (5): %.3f s fastest, %.3f s median"
              % (cold, warm[0], warm[2]))
        wine.run("reg", ["add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
                         "/t", "REG_SZ", "/d", "iphlpapi.GetTcpTable2;iphlpapi.GetTcp6Table2",
                         "/f"])
        check_overlaps(wine)
        check_full_run(wine)
        check_exit_codes_seen_by_windows(wine)
        check_find_process_name(wine)
    except subprocess.TimeoutExpired as timeout:
        check(False, "timed out: %s" % timeout)
    finally:
        wine.stop_server()
        shutil.rmtree(prefix, ignore_errors=True)
    check(not os.path.exists(prefix), "prefix removed")

    if failures:
        print("FAILED: %d Wine check(s)" % len(failures))
        return 1
    print("all Wine checks passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
