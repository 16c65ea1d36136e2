#!/usr/bin/env python3
"""Runs the Windows build under Wine in a prefix of its own and checks what
an installer would see: output text (CRLF line ends on a pipe) and exit
status, both as the Linux shell gets it from Wine and as a Windows parent
gets it from GetExitCodeProcess.

    wine_test.py build-windows

The folder must hold portcheck.exe and the test programs of
tests/windows/ (find_process_name_test.exe, exit_code.exe, utf8_test.exe,
holder.exe, tcp_table_dump.exe). The prefix is created in a temporary folder
and removed afterwards, with its wineserver. Prints the cold and warm run
times. Exits 1 when any check fails.

The blocked answers (10, 20, 30) are shown against copies of holder.exe
under chosen names. They rest on a behaviour of Wine's, seen with
WINE_VERSION_SEEN: an endpoint is listed with the owning process id of the
Wine program only while that program holds the socket's descriptor itself
(holder.exe sees to that for its listeners and clients); everything else,
and every IPv6 row, has owner 0. check_wine_owners checks that first and
fails loudly when it no longer holds, rather than letting the blocked cases
pass or fail for another reason. Ports the tables pass over (owner 0, or a
socket that is only bound and so in neither table) are refused by the bind
probe that follows the tables, as "<unknown>" owners."""

import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from harness import Wine, check, private_network, summary, text  # noqa: E402

USAGE = re.compile(
    r"Usage: (\S+) zel\+Port httpPort httpsPort numberOfInstances allowedProgram1 "
    r"allowedProgram2 \.\.\.\n\n\t the allowedProgram is the file name of the exe, "
    r"e\.g\. kq_plom\.exe\n $")
EXIT_CODE_LINE = re.compile(r"exit code (\d+) \(0x[0-9a-f]{8}\)\n$")
ERROR_INSUFFICIENT_BUFFER = 122
PROGRAMS = ("portcheck.exe", "find_process_name_test.exe", "exit_code.exe", "utf8_test.exe",
            "holder.exe", "tcp_table_dump.exe")

# The Wine whose owner ids the blocked cases were written against.
WINE_VERSION_SEEN = "wine-8.0 (Debian 8.0~repack-4)"
LISTEN, ESTABLISHED = 2, 5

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
        held = endpoints[0].getsockname()[1]
        base = port_block(6)
        args = [base, base + 2, base + 4, 2, "nothing.exe"]
        # Relay tracing, limited to GetTcpTable2 by the prefix's
        # RelayInclude, shows each call and its return value.
        result, seconds = wine.timed("portcheck.exe", args, debug="-all,+relay")
        print("     full run: %.3f s" % seconds)
    finally:
        for endpoint in endpoints:
            endpoint.close()
    check(result.returncode == 0 and text(result.stdout) == "Result: 0\n"
          and result.stdout.endswith(b"\r\n"),
          "blocks at %d, %d, %d beside loopback endpoints on %d: 'Result: 0' CRLF, exit %d, "
          "output %r" % (base, base + 2, base + 4, held, result.returncode, result.stdout))
    for query in ("GetTcpTable2", "GetTcp6Table2"):
        answers = [int(m, 16) for m in re.findall(
            r"Ret  iphlpapi\.%s\(\) retval=([0-9a-f]+)" % query, result.stderr.decode("latin-1"))]
        check(answers == [ERROR_INSUFFICIENT_BUFFER, 0],
              "%s asked twice: first too small (122), then read (0): %s" % (query, answers))
    # These sockets belong to this Linux process, not to a Wine program, so
    # Wine lists them with owner 0 and the tables pass them over; the bind
    # probe judges their ports (check_linux_listener), and the blocked
    # answers by name are shown with holder.exe (check_blocked).


def check_linux_listener(wine):
    """A listener of a Linux program in a block: owner 0 in Wine's table,
    so only the bind probe can see it. So is a socket of a Linux program
    bound only to 127.0.0.1 without SO_REUSEADDR: Wine makes every socket
    of its own with SO_REUSEADDR and checks Windows's rules itself, but the
    kernel refuses such a socket's port to any other wildcard bind, a Wine
    service's as well. (A Wine program's socket bound only to 127.0.0.1 lets
    the wildcard bind through, as Windows does for the same user:
    check_blocked.)"""
    base = port_block(5)
    listener = socket.socket(socket.AF_INET)
    bound = socket.socket(socket.AF_INET)
    try:
        listener.bind(("127.0.0.1", base + 1))
        listener.listen()
        bound.bind(("127.0.0.1", base + 2))
        cases = [
            ("a Linux program's listener on 127.0.0.1 in the HTTP block",
             [base, base + 1, base + 3, 1], 20, base + 1),
            ("a Linux program's socket only bound to 127.0.0.1 in the zel+ block",
             [base + 2, base + 3, base + 4, 1], 10, base + 2),
        ]
        for what, args, expected, port in cases:
            result = wine.run("portcheck.exe", args + ["nothing.exe"])
            output = (b"Port %d blocked by application <unknown>. Cannot install.\r\n"
                      b"Result: %d\r\n" % (port, expected))
            check(result.returncode == expected and result.stdout == output,
                  "%s: portcheck.exe %s -> exit %d, %r" % (
                      what, " ".join(str(a) for a in args), result.returncode, result.stdout))
    finally:
        listener.close()
        bound.close()


def check_exit_codes_seen_by_windows(wine):
    cases = [
        ([1, 2, 3, 4], 4294967295),  # -1
        ([100, 200, 101, 2, "a.exe"], 2),
        ([100, 200, 300, 2, "a.exe"], 0),
    ]
    # A number with a lone surrogate after it (exit_code.exe makes \uD800 the
    # unit) is read as atoi reads its leading characters: the port before
    # it, held here by a listener of this Linux program that the bind probe
    # finds, not port 0, which would bind.
    base = port_block(21)
    listener = socket.socket(socket.AF_INET)
    listener.bind(("127.0.0.1", base))
    listener.listen()
    cases.append((["%d\\uD800" % base, base + 10, base + 20, 1, "a.exe"], 10))
    # An HTTP base equal to the zel+ base, a lone low surrogate after it:
    # the blocks overlap (1), as they would not with port 0.
    cases.append(([base, "%d\\uDC00" % base, base + 20, 1, "a.exe"], 1))
    try:
        for args, expected in cases:
            result = wine.run("exit_code.exe", ["portcheck.exe"] + args)
            seen = EXIT_CODE_LINE.search(text(result.stdout))
            check(result.returncode == 0 and seen is not None and int(seen.group(1)) == expected,
                  "%s: GetExitCodeProcess gives %s (expected %d)"
                  % (args, seen.group(1) if seen else repr(result.stdout), expected))
    finally:
        listener.close()


def check_find_process_name(wine):
    result = wine.run("find_process_name_test.exe", [])
    for line in text(result.stdout).splitlines():
        print("     " + line)
    check(result.returncode == 0 and "all cases passed" in text(result.stdout),
          "nameOwner through Tool Help: exit %d" % result.returncode)


def check_utf8(wine):
    result = wine.run("utf8_test.exe", [])
    for line in text(result.stdout).splitlines():
        print("     " + line)
    check(result.returncode == 0 and "all cases passed" in text(result.stdout),
          "names and arguments converted exactly to UTF-8: exit %d" % result.returncode)


def check_find_process_name_outside_the_code_page(wine, folder):
    """The test program under a name no ANSI code page holds: Tool Help's
    name must come through as the module's own file name."""
    copy = os.path.join(folder, "ｆｉｎｄ_名前_test.exe")
    shutil.copy(os.path.join(wine.build_dir, "find_process_name_test.exe"), copy)
    result = wine.run(copy, [])
    for line in result.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines():
        print("     " + line)
    check(result.returncode == 0 and b"'\xef\xbd\x86\xef\xbd\x89\xef\xbd\x8e\xef\xbd\x84_"
          b"\xe5\x90\x8d\xe5\x89\x8d_test.exe'" in result.stdout,
          "nameOwner as %s: exit %d" % (os.path.basename(copy), result.returncode))


def port_block(count):
    """count consecutive ports that nothing holds on 127.0.0.1 nor [::]."""
    for _ in range(100):
        base = random.randrange(20000, 30000 - count)
        try:
            for port in range(base, base + count):
                for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::")):
                    with socket.socket(family) as probe:
                        probe.bind((address, port))
            return base
        except OSError:
            continue
    raise RuntimeError("no %d free consecutive ports" % count)


def check_wine_owners(wine, folder):
    """The Wine behaviour the blocked cases rest on, seen through both
    tables as tcp_table_dump.exe prints them. Returns whether it holds."""
    holder, ports, pid = wine.start_holder(
        os.path.join(folder, "hold.exe"),
        ["listen:127.0.0.1:0", "client:127.0.0.1:0", "bind:127.0.0.1:0", "listen:[::]:0",
         "client:127.0.0.1:0"])
    if holder is None:
        check(False, "holder started: %s" % ports)
        return False
    try:
        status, rows = wine.table()
    finally:
        wine.end_holder(holder)
    listener, client, bound, listener6, client6 = ports

    def owners(family, port, state):
        return [row[4] for row in rows if row[0] == family and row[2] == port and row[3] == state]

    for row in rows:
        if row[2] in ports:
            print("     %s %s:%d state %d pid %d" % row)
    own = (owners("v4", listener, LISTEN) == [pid] and owners("v4", client, ESTABLISHED) == [pid])
    check(status == 0 and own,
          "the holder's IPv4 listener and client are listed with its pid %d: %s, %s" % (
              pid, owners("v4", listener, LISTEN), owners("v4", client, ESTABLISHED)))
    if not own:
        print("FAIL Wine no longer lists a program's own descriptors with its pid (this test was "
              "written against %s). The blocked cases cannot be shown: update docs/windows.md, "
              "holder.cc and this test." % WINE_VERSION_SEEN)
    check(not [row for row in rows if row[2] == bound],
          "a socket that is only bound is not in either table (port %d)" % bound)
    check(owners("v6", listener6, LISTEN) == [0],
          "the dual-mode [::]:%d listener is in the IPv6 table, with owner 0 under Wine: %s"
          % (listener6, owners("v6", listener6, LISTEN)))
    mapped = [row[4] for row in rows if row[0] == "v6" and row[1] == "[::ffff:127.0.0.1]"
              and row[2] == listener6 and row[3] == ESTABLISHED]
    check(mapped == [0], "the connection it accepted from 127.0.0.1:%d is listed as "
          "[::ffff:127.0.0.1]:%d, with owner 0: %s" % (client6, listener6, mapped))
    return own


# The blocks: zel+ at base + 2, HTTP at base + 1, HTTPS at base, so that the
# table's order (by port here, all on 127.0.0.1) is not the blocks' order.
# A fourth port outside every block. Each case has ports of its own, so no
# TIME_WAIT of an earlier case lies in its blocks.
BLOCKED_CASES = [
    # what, holders (name, endpoints), allowed, exit status, refused (block,
    # name) or None; a name of None is an owner that cannot be named, as the
    # bind probe refuses a port no table shows held
    ("a listener in the zel+ block", [("hold.exe", ["listen:127.0.0.1:{zel}"])],
     ["nothing.exe"], 10, ("zel", "hold.exe")),
    ("a listener in the HTTP block", [("hold.exe", ["listen:127.0.0.1:{http}"])],
     ["nothing.exe"], 20, ("http", "hold.exe")),
    ("a client bound in the HTTPS block",
     [("hold.exe", ["listen:127.0.0.1:{outside}", "client:127.0.0.1:{https}"])],
     ["nothing.exe"], 30, ("https", "hold.exe")),
    ("the holder of all three blocks, allowed last in the list",
     [("hold.exe", ["listen:0.0.0.0:{zel}", "listen:0.0.0.0:{http}",
                    "listen:127.0.0.1:{outside}", "client:127.0.0.1:{https}"])],
     ["a.exe", "hold.exe"], 0, None),
    ("the first refused row in table order decides, not the block",
     [("beta.exe", ["listen:127.0.0.1:{zel}"]), ("alpha.exe", ["listen:127.0.0.1:{https}"])],
     ["nothing.exe"], 30, ("https", "alpha.exe")),
    ("two holders, alpha.exe allowed: beta.exe refused",
     [("alpha.exe", ["listen:127.0.0.1:{https}"]), ("beta.exe", ["listen:127.0.0.1:{zel}"])],
     ["alpha.exe"], 10, ("zel", "beta.exe")),
    ("two holders, beta.exe allowed: alpha.exe refused",
     [("alpha.exe", ["listen:127.0.0.1:{https}"]), ("beta.exe", ["listen:127.0.0.1:{zel}"])],
     ["beta.exe"], 30, ("https", "alpha.exe")),
    ("fullwidth look-alike of an allowed name", [("ｎｇｉｎｘ.exe", ["listen:127.0.0.1:{zel}"])],
     ["nginx.exe"], 10, ("zel", "ｎｇｉｎｘ.exe")),
    ("accented look-alike of an allowed name", [("ńginx.exe", ["listen:127.0.0.1:{http}"])],
     ["nginx.exe"], 20, ("http", "ńginx.exe")),
    ("the plain name is not its fullwidth look-alike", [("nginx.exe", ["listen:127.0.0.1:{zel}"])],
     ["ｎｇｉｎｘ.exe"], 10, ("zel", "nginx.exe")),
    ("two names outside the code page", [("木马.exe", ["listen:127.0.0.1:{https}"])],
     ["服务.exe"], 30, ("https", "木马.exe")),
    ("an exact non-ASCII allowed name passes", [("木马.exe", ["listen:0.0.0.0:{https}"])],
     ["服务.exe", "木马.exe"], 0, None),
    # Read (the full run's relay trace shows GetTcp6Table2), but its row has
    # owner 0 under Wine, so the tables pass it over; a real Windows names
    # it. The bind probe of 0.0.0.0 fails with WSAEADDRINUSE there.
    ("a dual-mode [::] listener: owner 0 under Wine, refused by the probe",
     [("hold.exe", ["listen:[::]:{zel}"])], ["nothing.exe"], 10, ("zel", None)),
    # In neither table under Wine: only the probe sees these.
    ("a socket only bound to 0.0.0.0 in the zel+ block", [("hold.exe", ["bind:0.0.0.0:{zel}"])],
     ["nothing.exe"], 10, ("zel", None)),
    ("a socket only bound to 0.0.0.0 in the HTTP block", [("hold.exe", ["bind:0.0.0.0:{http}"])],
     ["nothing.exe"], 20, ("http", None)),
    ("a socket only bound to 0.0.0.0 in the HTTPS block",
     [("hold.exe", ["bind:0.0.0.0:{https}"])], ["nothing.exe"], 30, ("https", None)),
    # Windows lets a same-user wildcard bind through beside a socket bound to
    # one address only; so does Wine.
    ("a socket only bound to 127.0.0.1: the wildcard bind goes through",
     [("hold.exe", ["bind:127.0.0.1:{zel}"])], ["nothing.exe"], 0, None),
    # An allowed holder's wildcard socket would fail the probe by itself, as
    # Windows' rules have it, so its port is not probed (its own dual-mode
    # listener, owner 0 under Wine, is).
    ("an allowed holder's wildcard listeners: their ports are not probed",
     [("hold.exe", ["listen:0.0.0.0:{zel}", "listen:0.0.0.0:{http}",
                    "listen:0.0.0.0:{https}"])], ["hold.exe"], 0, None),
    # By Windows' rules a socket on one address never stops a default bind
    # of 0.0.0.0, so an allowed listener on 127.0.0.1 leaves its port to the
    # probe, which sees a foreign socket bound only to 0.0.0.0 beside it:
    # the service's bind would fail once the allowed program ended.
    ("an allowed listener on 127.0.0.1 beside a foreign socket bound to 0.0.0.0",
     [("hold.exe", ["bind:0.0.0.0:{zel}"]), ("nginx.exe", ["listen:127.0.0.1:{zel}"])],
     ["nginx.exe"], 10, ("zel", None)),
    # Wine's own rule, not Windows': Linux fails a wildcard bind beside any
    # listener, so an allowed listener on 127.0.0.1 alone fails the probe
    # under Wine (a real Windows binds, and answers 0). docs/windows.md.
    ("under Wine, an allowed listener on 127.0.0.1 alone fails the probe",
     [("nginx.exe", ["listen:127.0.0.1:{zel}"])], ["nginx.exe"], 10, ("zel", None)),
]


def check_blocked(wine, folder):
    base = port_block(4 * len(BLOCKED_CASES))
    for index, (what, holders, allowed, expected, refused) in enumerate(BLOCKED_CASES):
        first = base + 4 * index
        ports = {"https": first, "http": first + 1, "zel": first + 2, "outside": first + 3}
        started = []
        try:
            for name, endpoints in holders:
                holder, error, _ = wine.start_holder(
                    os.path.join(folder, name), [e.format(**ports) for e in endpoints])
                if holder is None:
                    check(False, "%s: holder started: %s" % (what, error))
                    break
                started.append(holder)
            else:
                args = [ports["zel"], ports["http"], ports["https"], 1] + allowed
                result = wine.run("portcheck.exe", args)
                output = b"Result: %d\r\n" % expected
                if refused and refused[1] is None:
                    output = (b"Port %d blocked by application <unknown>. Cannot install.\r\n"
                              % ports[refused[0]]) + output
                elif refused:
                    output = (b"Port %d blocked by application '%s'. Cannot install.\r\n"
                              % (ports[refused[0]], refused[1].encode("utf-8"))) + output
                check(result.returncode == expected and result.stdout == output,
                      "%s: portcheck.exe %s -> exit %d, %s" % (
                          what, " ".join(str(a) for a in args), result.returncode,
                          result.stdout.decode("utf-8", "replace").replace("\r\n", "\\r\\n ")))
        finally:
            for holder in started:
                wine.end_holder(holder)


def main(build_dir):
    build_dir = os.path.abspath(build_dir)
    for exe in PROGRAMS:
        if not os.path.isfile(os.path.join(build_dir, exe)):
            print("FAIL %s missing in %s" % (exe, build_dir))
            return 1
    print("     network: %s" % private_network())
    prefix = tempfile.mkdtemp(prefix="portcheck-wine-")
    holders = os.path.join(prefix, "holders")
    wine = Wine(build_dir, prefix)
    version = subprocess.run(["wine", "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=wine.env).stdout.decode().strip()
    print("     %s, prefix %s; the owner cases were written against %s"
          % (version, prefix, WINE_VERSION_SEEN))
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
        check_linux_listener(wine)
        check_exit_codes_seen_by_windows(wine)
        check_find_process_name(wine)
        check_utf8(wine)
        os.makedirs(holders)
        check_find_process_name_outside_the_code_page(wine, holders)
        for name in {name for case in BLOCKED_CASES for name, _ in case[1]}:
            shutil.copy(os.path.join(build_dir, "holder.exe"), os.path.join(holders, name))
        if check_wine_owners(wine, holders):
            check_blocked(wine, holders)
    except subprocess.TimeoutExpired as timeout:
        check(False, "timed out: %s" % timeout)
    finally:
        wine.stop_server()
        shutil.rmtree(prefix, ignore_errors=True)
    check(not os.path.exists(prefix), "prefix removed")

    return summary("Wine")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
