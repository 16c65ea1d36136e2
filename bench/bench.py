#!/usr/bin/python3
"""portcheck's benchmark on Linux: machine states it sets up itself, each
timed in paired rounds beside the floor (the least work that names the owner
of every IPv4 TCP endpoint), the least work a run on the same blocks must
do, `ss -tanp` with a port filter for the same blocks, and an older build of
portcheck; then the tables and each goal, met or MISSED, with its figure.

    bench/bench.py                    the full run, as root (about 15 minutes)
    bench/bench.py --smoke            tiny states, one run of each command:
                                      the harness and the tools' agreement
    bench/bench.py --before COMMIT    the older build (default 4372cbe; none)
    bench/bench.py --portcheck PATH   time PATH as this tree's portcheck
    bench/bench.py --build DIR        use DIR's programs, build nothing
    bench/bench.py --states A,B       only these states (names: --list)
    bench/bench.py --keep DIR         keep every timing as DIR/results.json
    bench/bench.py --report FILE      print the tables of a kept results.json

Run it with Debian's python3 (it imports python3-psutil). bench/README.md
describes the states, the commands and the goals.
"""
import argparse
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import psutil

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BEFORE = "4372cbe"
LOCK = "/tmp/portcheck-bench.lock"

# The blocks portcheck is asked about (ZEL HTTP HTTPS COUNT): three adjacent
# blocks of 8 ports in each set, the same size in every state, so that what
# is in them is all that differs:
#   held:  12000-12023, the listeners of the four bench_blockowner processes
#   empty: 13000-13023, nothing there
#   rows:  14000-14023, the busy server's rows or the shared listeners on 14000
# and the holders listen from 17000 on. All below the kernel's ephemeral
# range, and below the 20000-32000 the end-to-end tests pick from.
BLOCKS = {
    "held": (12000, 12008, 12016, 8),
    "empty": (13000, 13008, 13016, 8),
    "rows": (14000, 14008, 14016, 8),
    # the IPv6-only listeners of bench_v6server on 18000-22799, in three
    # blocks of 1,600
    "v6": (18000, 19600, 21200, 1600),
}
HOLDER_PORT = 17000
OURS = (12000, 22799)
ROWS_PORT = BLOCKS["rows"][0]

# Holders share the endpoints, a tenth each: eight hold IPv4 sockets, one
# dual-stack ones (a listener on :: with IPV6_V6ONLY off, its connections on
# ::ffff:127.0.0.1), one IPv6-only ones (on ::1).
HOLDER_KINDS = ["ipv4"] * 8 + ["dual", "ipv6"]

# The held block's listeners, in four processes named bench_blockowner:
# four rows that hold an IPv4 endpoint (two IPv4 sockets, one dual-stack on
# ::, one on the IPv4-mapped loopback address), one owner each; the two
# IPv6-only listeners (::1, and :: with IPV6_V6ONLY on) hold none.
BLOCK_OWNERS = [["ipv4:12000"], ["ipv4:12001"], ["dual:12002", "ipv6:12004"],
                ["mapped:12003", "ipv6any:12005"]]
HELD_ROWS = 4

# Goals, as ratios of paired medians.
GOAL_NOTHING_FLOOR_LARGE = 0.10   # at 20,016 endpoints
GOAL_NOTHING_SS_LARGE = 0.05      # at 20,016 endpoints
GOAL_NOTHING_FLOOR_SMALL = 0.20   # at 2,016 endpoints
GOAL_HELD_FLOOR = 0.85            # both sizes
GOAL_BUSY_FLOOR = 1.0             # 9,000 rows, low and highest pid
GOAL_RSS_KIB = 2048               # at 20,016 endpoints
GOAL_OWNERS_FLOOR = 1.1           # 1,000 owners
GOAL_THREADS_FLOOR = 1.1          # threads with copies of a 19,000-descriptor table
GOAL_V6ONLY_FLOOR = 1.1           # 4,800 IPv6-only listeners and 7,000 connections
GOAL_RINGS_FLOOR = 1.1            # 1,000 rings of empty slots

# The threads states: one process with 19,000 descriptors on /dev/null and
# K threads, each with a copy of that table for its own.
THREAD_TABLE = 19000
# The IPv6-only state: bench_v6server's listeners on [::1] and the
# connections to them, both ends held.
V6ONLY_LISTENERS = 4800
V6ONLY_PAIRS = 7000


class Failure(Exception):
    pass


def state(name, title, pairs, idle, rounds, runs=1, warmup=0, busy=0, where="high",
          owners=0, files=0, ss=True, rss=False, threads=0, v6only=0, rings=0):
    """One machine state and how it is timed. pairs: connections per holder
    (a holder has 2 * pairs + 1 endpoints); idle: idle processes, each with
    files more descriptors; busy: rows of one allowed program on ROWS_PORT
    (a listener and busy - 1 connections it accepted), started before the
    idle processes (where "low") or after everything ("high"); owners:
    processes each with its own SO_REUSEPORT listener on ROWS_PORT, started
    last; rings: one process with a listener on ROWS_PORT kept only in an
    io_uring and that many rings of empty slots, started last. ss: time ss
    too; rss: peak RSS of the portcheck commands.
    threads: a process with THREAD_TABLE descriptors and this many threads
    with copies of its table, started last; v6only: V6ONLY_LISTENERS
    IPv6-only listeners with this many connections, started last."""
    return dict(name=name, title=title, pairs=pairs, idle=idle, rounds=rounds, runs=runs,
                warmup=warmup, busy=busy, where=where, owners=owners, files=files, ss=ss,
                rss=rss, threads=threads, v6only=v6only, rings=rings)


def v6only_listeners(spec):
    """The full state's listeners, or three in the smoke run."""
    return V6ONLY_LISTENERS if spec["v6only"] >= V6ONLY_LISTENERS else 3


def thread_table(spec):
    """The full state's table, or a small one in the smoke run."""
    return THREAD_TABLE if spec["threads"] >= 10 else 100


def endpoints(pairs):
    return len(HOLDER_KINDS) * (2 * pairs + 1) + sum(len(o) for o in BLOCK_OWNERS)


FULL_STATES = [
    state("2k", "2,016 endpoints", 100, 500, rounds=12, runs=2, warmup=1, rss=True),
    state("20k", "20,016 endpoints", 1000, 500, rounds=12, runs=2, warmup=1, rss=True),
    state("20k-busy-low", "20,016 endpoints, busy server at a low pid", 1000, 500, rounds=8,
          busy=9000, where="low", rss=True),
    state("20k-busy-high", "20,016 endpoints, busy server at the highest pid", 1000, 500,
          rounds=8, busy=9000, where="high", rss=True),
    state("20k-owners", "20,016 endpoints, 1,000 allowed owners", 1000, 500, rounds=5,
          owners=1000, rss=True),
    state("2k-busy", "2,016 endpoints, busy server at the highest pid", 100, 500, rounds=8,
          busy=9000, ss=False),
    state("100k", "100,016 endpoints", 5000, 500, rounds=6, ss=False),
    state("100k-busy", "100,016 endpoints, busy server at the highest pid", 5000, 500,
          rounds=5, busy=9000, ss=False),
    state("20k-fds", "20,016 endpoints, 200,000 more descriptors", 1000, 500, rounds=5,
          files=400, ss=False),
    state("20k-fds-busy", "20,016 endpoints, 200,000 more descriptors, busy server", 1000,
          500, rounds=4, busy=9000, files=400, ss=False),
    state("20k-threads-10", "20,016 endpoints, 10 threads with copies of a 19,000-descriptor "
          "table", 1000, 500, rounds=5, threads=10, ss=False),
    state("20k-threads-100", "20,016 endpoints, 100 threads with copies of a "
          "19,000-descriptor table", 1000, 500, rounds=4, threads=100, ss=False),
    state("20k-v6only", "20,016 endpoints, 4,800 IPv6-only listeners, 7,000 connections",
          1000, 500, rounds=5, v6only=V6ONLY_PAIRS, ss=False),
    state("20k-rings", "20,016 endpoints, a ring-held listener beside 1,000 rings of empty slots",
          1000, 500, rounds=5, rings=1000, ss=False),
]

SMOKE_STATES = [
    state("smoke", "56 endpoints", 2, 4, rounds=1, rss=True),
    state("smoke-busy-low", "56 endpoints, busy server at a low pid", 2, 4, rounds=1, busy=3,
          where="low"),
    state("smoke-busy-high", "56 endpoints, busy server at the highest pid", 2, 4, rounds=1,
          busy=3),
    state("smoke-owners", "56 endpoints, 3 allowed owners", 2, 4, rounds=1, owners=3),
    state("smoke-fds", "56 endpoints, 40 more descriptors", 2, 4, rounds=1, files=10,
          ss=False),
    state("smoke-threads", "56 endpoints, 3 threads with copies of a table", 2, 4, rounds=1,
          threads=3, ss=False),
    state("smoke-v6only", "56 endpoints, IPv6-only listeners", 2, 4, rounds=1, v6only=30,
          ss=False),
    state("smoke-rings", "56 endpoints, a ring-held listener beside 3 rings of empty slots", 2, 4,
          rounds=1, rings=3, ss=False),
]


def log(text):
    print(text, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_busy():
    """Share of the CPUs busy over one second, in percent."""
    def sample():
        with open("/proc/stat") as f:
            return [int(v) for v in f.readline().split()[1:]]
    a = sample()
    time.sleep(1)
    b = sample()
    total = sum(b) - sum(a) or 1
    idle = (b[3] - a[3]) + (b[4] - a[4])
    return round(100 - 100 * idle / total)


def tcp_socket_count():
    return len(subprocess.run(["ss", "-Htan"], capture_output=True, text=True,
                              check=True).stdout.splitlines())


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def proc_position(pid):
    """Where pid comes in /proc's order (rising pids): (position, total)."""
    pids = [int(name) for name in os.listdir("/proc") if name.isdigit()]
    return sum(1 for p in pids if p <= pid), len(pids)


class Bench:
    """What one run holds: its folders, programs and the fixture processes
    it started (each stopped on every way out)."""

    def __init__(self, work, build, portcheck, before, lifetime):
        self.work = work
        self.build = build
        self.portcheck = portcheck
        self.before = before  # (label, path) or None
        self.lifetime = lifetime
        self.fixtures = []
        self.quiet_budget = 0
        self.devnull = os.open(os.devnull, os.O_WRONLY)
        self.fixture = os.path.join(build, "bench", "bench_fixture")
        self.holder = os.path.join(build, "bench", "bench_holder")
        self.floor = os.path.join(build, "bench", "bench_floor")
        self.peak_rss = os.path.join(build, "bench", "bench_peak_rss")
        self.ss = shutil.which("ss")
        # The owners run the holder or the fixture under names no other
        # process has (bench_blockowner both: the block's listeners, and the
        # threads with tables of their own).
        self.named = {}
        for program, names in ((self.holder, ("bench_blockowner", "bench_rowowner",
                                              "bench_v6server", "bench_ringowner")),
                               (self.fixture, ("bench_blockowner", "bench_server"))):
            folder = os.path.join(work, "bin", os.path.basename(program))
            os.makedirs(folder)
            for name in names:
                path = os.path.join(folder, name)
                shutil.copy2(program, path)
                self.named[os.path.basename(program), name] = path

    def start(self, label, argv):
        """Starts a fixture or a holder and waits until it says "ready" (the
        holder with its ports after it); returns its pid. A holder holds
        until its standard input ends: the pipe stays open until it is
        stopped."""
        out = os.path.join(self.work, label + ".out")
        with open(out, "w") as f:
            process = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT,
                                       stdin=subprocess.PIPE)
        self.fixtures.append(process)
        deadline = time.monotonic() + 120
        while True:
            with open(out) as f:
                text = f.read()
            if re.search(r"^ready\b[^\n]*\n", text, re.MULTILINE):
                return process.pid
            if process.poll() is not None:
                raise Failure("fixture {} failed: {}".format(label, text.strip()))
            if time.monotonic() > deadline:
                raise Failure("fixture {} not ready within 120 s".format(label))
            time.sleep(0.05)

    def stop_fixtures(self):
        for process in self.fixtures:
            if process.poll() is None:
                process.terminate()
        for process in self.fixtures:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdin.close()
        self.fixtures = []

    def close(self):
        self.stop_fixtures()
        os.close(self.devnull)

    def run(self, argv):
        """One timed run, output discarded: (wall seconds, CPU seconds, exit
        status). CPU time, user and system, is the kernel's count for the
        child: other work on the machine stretches the wall time of a run
        far more than its CPU time."""
        actions = [(os.POSIX_SPAWN_DUP2, self.devnull, 1), (os.POSIX_SPAWN_DUP2, self.devnull, 2)]
        started = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - started
        return elapsed, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)

    def rss_kib(self, argv):
        """Peak RSS of the largest of three runs; a small C wrapper forks and
        waits, since a child forked from Python would count Python's pages."""
        best = 0
        for _ in range(3):
            out = subprocess.run([self.peak_rss] + argv, capture_output=True, text=True)
            if out.returncode != 0:
                raise Failure("peak RSS of {} failed: {}".format(argv, out.stderr.strip()))
            best = max(best, int(out.stdout))
        return best

    def wait_for_quiet(self):
        """Other work (a build, say) skews every figure: wait for the CPUs to
        be mostly idle, out of the run's budget; returns the busy share."""
        busy = cpu_busy()
        while busy > 15 and self.quiet_budget > 0:
            time.sleep(4)
            self.quiet_budget -= 5
            busy = cpu_busy()
        if busy > 15:
            log("  note: CPUs {}% busy with other work; figures will be noisy".format(busy))
        return busy

    def wait_for_few_sockets(self):
        """Other programs' endpoints (TIME_WAIT left by a test, say) are in
        every command's way: wait for them to drain, out of the same budget."""
        others = tcp_socket_count()
        while others > 500 and self.quiet_budget > 0:
            time.sleep(5)
            self.quiet_budget -= 5
            others = tcp_socket_count()
        if others > 500:
            log("  note: {} TCP sockets of other programs on the machine".format(others))
        return others

    def setup(self, spec):
        """The machine state of spec, in pid order: the busy server (low),
        the idle processes, the holders, the block owners, then the busy
        server (high) or the shared listeners' owners. Returns the pid of the
        busy server, or None."""
        label, life = spec["name"], str(self.lifetime)
        busy_pid = None

        def holding(program, pairs, listeners):
            return [program, "--lifetime", life, "--reset-on-close", "--pairs", str(pairs)] + [
                holder_endpoint(listener) for listener in listeners]

        def start_busy():
            return self.start(label + ".busy",
                              holding(self.named["bench_holder", "bench_rowowner"],
                                      spec["busy"] - 1, ["ipv4:{}".format(ROWS_PORT)]))
        if spec["busy"] and spec["where"] == "low":
            busy_pid = start_busy()
        idle = [self.fixture, "idle", str(spec["idle"]), life]
        if spec["files"]:
            idle.append(str(spec["files"]))
        self.start(label + ".idle", idle)
        for i, kind in enumerate(HOLDER_KINDS):
            self.start("{}.hold{}".format(label, i),
                       holding(self.holder, spec["pairs"],
                               ["{}:{}".format(kind, HOLDER_PORT + i)]))
        for i, listeners in enumerate(BLOCK_OWNERS):
            self.start("{}.block{}".format(label, i),
                       holding(self.named["bench_holder", "bench_blockowner"], 0, listeners))
        if spec["busy"] and spec["where"] == "high":
            busy_pid = start_busy()
        if spec["owners"]:
            self.start(label + ".owners", [self.named["bench_fixture", "bench_server"],
                                           "reuseport", str(spec["owners"]), str(ROWS_PORT),
                                           life])
        if spec["threads"]:
            # One of the allowed programs: a process whose threads' tables
            # cost more than a run may spend on them is taken to hold every
            # socket of the blocks, and a process not allowed would refuse.
            self.start(label + ".threads", [self.named["bench_fixture", "bench_blockowner"],
                                            "threads", str(spec["threads"]),
                                            str(thread_table(spec)), life])
        if spec["v6only"]:
            first = BLOCKS["v6"][0]
            self.start(label + ".v6only",
                       holding(self.named["bench_holder", "bench_v6server"], spec["v6only"],
                               ["ipv6:{}".format(first + i)
                                for i in range(v6only_listeners(spec))]))
        if spec["rings"]:
            # The listener kept only among the registered files of a ring,
            # its descriptor closed, beside rings of 16 empty slots.
            self.start(label + ".rings",
                       holding(self.named["bench_holder", "bench_ringowner"], 0,
                               ["ipv4:{}".format(ROWS_PORT)])
                       + ["--uring", "--sparse-rings", str(spec["rings"])])
        return busy_pid


# How the holder opens a listener of each kind (KIND:PORT), and where its
# connections (--pairs) run:
#   ipv4    an IPv4 socket on 127.0.0.1
#   dual    an IPv6 socket on :: with IPV6_V6ONLY off: it holds the port on
#           0.0.0.0 as well; bound to the loopback device, so that it takes
#           no connection from elsewhere. Its connections are IPv6 sockets
#           on ::ffff:127.0.0.1.
#   mapped  an IPv6 socket on ::ffff:127.0.0.1, the IPv4 loopback address in
#           IPv6 form; so are its connections
#   ipv6    an IPv6 socket on ::1 with IPV6_V6ONLY on: no IPv4 endpoint
#   ipv6any an IPv6 socket on :: with IPV6_V6ONLY on, bound to the loopback
#           device: no IPv4 endpoint either; its connections run over ::1
HOLDER_LISTENERS = {
    "ipv4": "listen:127.0.0.1:{}",
    "dual": "listen:[::]:{},device=lo,via=::ffff:127.0.0.1",
    "mapped": "listen:[::ffff:127.0.0.1]:{}",
    "ipv6": "listen:[::1]:{},v6only",
    "ipv6any": "listen:[::]:{},v6only,device=lo",
}


def holder_endpoint(listener):
    """The holder's endpoint for KIND:PORT."""
    kind, port = listener.split(":")
    return HOLDER_LISTENERS[kind].format(port)


def portcheck_argv(binary, blocks, allowed):
    return [binary] + [str(v) for v in BLOCKS[blocks]] + [allowed]


def ss_filter(blocks):
    first = BLOCKS[blocks][:3]
    count = BLOCKS[blocks][3]
    return " or ".join("( sport >= :{} and sport <= :{} )".format(p, p + count - 1)
                       for p in first)


def run_text(argv):
    out = subprocess.run(argv, capture_output=True, text=True)
    return out.returncode, out.stdout.strip()


def check(description, expected, actual):
    if expected != actual:
        raise Failure("check failed: {}:\n  expected: {}\n  got:      {}".format(
            description, expected, actual))
    log("  ok: {}: {}".format(description, actual))


def refusal(port, name):
    return "10:Port {} blocked by application '{}'. Cannot install.\nResult: 10".format(port, name)


def least_counts(bench, blocks):
    """What the least-work program found in blocks: a dict of its counts."""
    status, text = run_text([bench.floor] + [str(v) for v in BLOCKS[blocks]])
    if status != 0:
        raise Failure("bench_floor {} failed".format(blocks))
    words = text.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}


def port_view(binary):
    """What portcheck BINARY says of each held listener's port alone, with
    one-port blocks and an allowed list without its owner: PORT:RESULT each."""
    view = []
    for listeners in BLOCK_OWNERS:
        for listener in listeners:
            port = int(listener.split(":")[1])
            status, _ = run_text([binary, str(port), str(port + 8), str(port + 16), "1",
                                  "someone_else"])
            view.append((port, status))
    return " ".join("{}:{}".format(port, status) for port, status in sorted(view))


def ss_view(options):
    """ss's local address:port of every bench_blockowner socket in the held
    block, in port order."""
    out = subprocess.run(["ss", "-Htanp"] + options + [ss_filter("held")], capture_output=True,
                         text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if '"bench_blockowne"' in line:
            found.append((int(fields[3].rsplit(":", 1)[1]), fields[3]))
    return " ".join(address for _, address in sorted(found))


def lsof_view(option):
    """lsof's socket type and name of the same sockets."""
    first, last = BLOCKS["held"][0], BLOCKS["held"][2] + BLOCKS["held"][3] - 1
    out = subprocess.run(["lsof", "-nP", "{}:{}-{}".format(option, first, last)],
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "bench_blo":
            found.append((int(fields[8].rsplit(":", 1)[1]), fields[4] + " " + fields[8]))
    return ",".join(entry for _, entry in sorted(found))


def psutil_view():
    """psutil's kind and address of the same sockets: it reads /proc/net/tcp
    and tcp6, which do not say whether an IPv6 socket on :: is dual-stack."""
    first, last = BLOCKS["held"][0], BLOCKS["held"][2] + BLOCKS["held"][3] - 1
    found = []
    for connection in psutil.net_connections(kind="tcp"):
        if not first <= connection.laddr.port <= last or not connection.pid:
            continue
        try:
            name = os.path.basename(psutil.Process(connection.pid).exe())
        except psutil.Error:
            continue
        if name != "bench_blockowner":
            continue
        if connection.family == socket.AF_INET6:
            entry = "tcp6 [{}]:{}".format(connection.laddr.ip, connection.laddr.port)
        else:
            entry = "tcp4 {}:{}".format(connection.laddr.ip, connection.laddr.port)
        found.append((connection.laddr.port, entry))
    return ",".join(entry for _, entry in sorted(found))


def check_blocks(bench):
    """Same answer from every tool before anything is timed; what each
    reports of the held block's sockets is checked exactly."""
    pc = bench.portcheck
    status, out = run_text(portcheck_argv(pc, "held", "bench_blockowner"))
    check("portcheck, block owners allowed", "0:Result: 0", "{}:{}".format(status, out))
    # The dual-stack listener holds 0.0.0.0:12002, first in table order.
    status, out = run_text(portcheck_argv(pc, "held", "someone_else"))
    check("portcheck, block owners not allowed", refusal(12002, "bench_blockowner"),
          "{}:{}".format(status, out))
    status, out = run_text(portcheck_argv(pc, "empty", "nobody"))
    check("portcheck, empty blocks", "0:Result: 0", "{}:{}".format(status, out))
    log("  each held listener's port alone, owner not allowed (10: refused, 0: not seen):")
    check("portcheck", "12000:10 12001:10 12002:10 12003:10 12004:0 12005:0", port_view(pc))
    if bench.before:
        log("  (for comparison) {}: {}".format(bench.before[0], port_view(bench.before[1])))
    least = least_counts(bench, "held")
    check("least work, held blocks: sockets, holders, named",
          "{0} {0} {0}".format(HELD_ROWS),
          "{} {} {}".format(least["sockets"], least["holders"], least["named"]))
    least = least_counts(bench, "empty")
    check("least work, empty blocks: sockets", "0", str(least["sockets"]))
    log("  bench_blockowner's sockets in the held block as each tool lists them:")
    # ss: "*" is :: with IPV6_V6ONLY off, "[::]" with it on, "%lo" the
    # device a socket is bound to; -4 lists IPv4 sockets only.
    check("ss -tanp", "127.0.0.1:12000 127.0.0.1:12001 *%lo:12002 [::ffff:127.0.0.1]:12003 "
          "[::1]:12004 [::]%lo:12005", ss_view([]))
    check("ss -4 -tanp", "127.0.0.1:12000 127.0.0.1:12001", ss_view(["-4"]))
    # lsof names every IPv6 socket IPv6, prints a mapped address in IPv4
    # form and :: as "*" whatever IPV6_V6ONLY says; -i4 takes the mapped
    # one, not ::.
    check("lsof -iTCP", "IPv4 127.0.0.1:12000,IPv4 127.0.0.1:12001,IPv6 *:12002,"
          "IPv6 127.0.0.1:12003,IPv6 [::1]:12004,IPv6 *:12005", lsof_view("-iTCP"))
    check("lsof -i4TCP", "IPv4 127.0.0.1:12000,IPv4 127.0.0.1:12001,IPv6 127.0.0.1:12003",
          lsof_view("-i4TCP"))
    check("psutil", "tcp4 127.0.0.1:12000,tcp4 127.0.0.1:12001,tcp6 [::]:12002,"
          "tcp6 [::ffff:127.0.0.1]:12003,tcp6 [::1]:12004,tcp6 [::]:12005", psutil_view())


def rows_owner(spec):
    if spec["busy"]:
        return "bench_rowowner"
    return "bench_ringowner" if spec["rings"] else "bench_server"


def check_rows(bench, spec):
    """The busy server's rows, the shared listeners or the ring-held
    listener, as each tool sees them (no descriptor table shows the last:
    the least-work program finds no holder of it)."""
    rows = spec["busy"] or spec["owners"] or 1
    owner = rows_owner(spec)
    out = subprocess.run(["ss", "-Htan", "sport = :{}".format(ROWS_PORT)], capture_output=True,
                         text=True, check=True).stdout
    check("ss: rows on {}".format(ROWS_PORT), str(rows), str(len(out.splitlines())))
    least = least_counts(bench, "rows")
    processes = 0 if spec["rings"] else 1 if spec["busy"] else rows
    check("least work, rows blocks: sockets, holders, named",
          "{} {} {}".format(rows, processes and rows, processes),
          "{} {} {}".format(least["sockets"], least["holders"], least["named"]))
    status, out = run_text(portcheck_argv(bench.portcheck, "rows", owner))
    check("portcheck, owner allowed", "0:Result: 0", "{}:{}".format(status, out))
    status, out = run_text(portcheck_argv(bench.portcheck, "rows", "someone_else"))
    check("portcheck, owner not allowed", refusal(ROWS_PORT, owner), "{}:{}".format(status, out))


def check_v6only(bench, spec):
    """Every row of the IPv6-only listeners' blocks is passed over, whoever is
    allowed: the listeners hold no IPv4 port, nor do the connections they
    accepted."""
    for allowed in ("bench_v6server", "someone_else"):
        status, out = run_text(portcheck_argv(bench.portcheck, "v6", allowed))
        check("portcheck, IPv6-only blocks, {} allowed".format(allowed), "0:Result: 0",
              "{}:{}".format(status, out))


def commands_of(bench, spec):
    """The commands timed in spec's state: (name, kind, blocks, argv)."""
    pc = bench.portcheck
    busy = spec["busy"] or spec["owners"] or spec["rings"]
    if spec["v6only"]:
        sets = [("v6", "{:,} IPv6-only listeners, {:,} connections".format(
            v6only_listeners(spec), spec["v6only"]), "bench_v6server"),
                ("empty", "nothing in blocks", "nobody")]
    elif busy:
        rows = ("{:,} rows of 1 owner".format(spec["busy"]) if spec["busy"]
                else "{:,} owners".format(spec["owners"]) if spec["owners"]
                else "1 ring-held listener, {:,} rings".format(spec["rings"]))
        owner = rows_owner(spec)
        sets = [("rows", rows, owner), ("empty", "nothing in blocks", "nobody")]
    else:
        sets = [("held", "{} owners in block".format(HELD_ROWS), "bench_blockowner"),
                ("empty", "nothing in blocks", "nobody")]
    commands = []
    for blocks, what, allowed in sets:
        commands.append(("portcheck, " + what, "portcheck", blocks,
                         portcheck_argv(pc, blocks, allowed)))
    if bench.before:
        label, binary = bench.before
        for blocks, what, allowed in sets:
            commands.append(("{}, {}".format(label, what), "before", blocks,
                             portcheck_argv(binary, blocks, allowed)))
    commands.append(("floor", "floor", None, [bench.floor]))
    for blocks, what, _ in sets:
        commands.append(("least work, " + what, "least", blocks,
                         [bench.floor] + [str(v) for v in BLOCKS[blocks]]))
    if spec["ss"]:
        for blocks, what, _ in sets:
            commands.append(("ss -tanp, filter of " + what, "ss", blocks,
                             [bench.ss, "-tanp", ss_filter(blocks)]))
    return commands


def time_rounds(bench, spec, commands, rng):
    """Paired rounds: in each, every command runs (warm-up, then runs) in a
    new shuffled order, so that no command keeps the same neighbours."""
    times = {name: [] for name, _, _, _ in commands}
    cpu = {name: [] for name, _, _, _ in commands}
    order = list(commands)
    for _ in range(spec["rounds"]):
        rng.shuffle(order)
        for name, _, _, argv in order:
            for _ in range(spec["warmup"]):
                bench.run(argv)
            runs, cpu_runs = [], []
            for _ in range(spec["runs"]):
                elapsed, cpu_time, status = bench.run(argv)
                if status != 0:
                    raise Failure("{} exited {} while timed".format(name, status))
                runs.append(elapsed)
                cpu_runs.append(cpu_time)
            times[name].append(runs)
            cpu[name].append(cpu_runs)
    return times, cpu


def run_state(bench, spec, rng):
    log("=== {} ({} idle processes{})  (load: {})".format(
        spec["title"], spec["idle"],
        ", {} more descriptors each".format(spec["files"]) if spec["files"] else "",
        load_average()))
    result = dict(spec)
    result["endpoints"] = endpoints(spec["pairs"])
    result["sockets_before"] = bench.wait_for_few_sockets()
    try:
        busy_pid = bench.setup(spec)
        result["processes"] = process_count()
        if busy_pid:
            result["position"] = proc_position(busy_pid)
        floor_text = run_text([bench.floor])[1].split()
        result["floor_counts"] = {floor_text[i]: int(floor_text[i + 1])
                                  for i in range(0, len(floor_text), 2)}
        if spec["busy"] or spec["owners"] or spec["rings"]:
            check_rows(bench, spec)
        else:
            check_blocks(bench)
        if spec["v6only"]:
            check_v6only(bench, spec)
        commands = commands_of(bench, spec)
        result["commands"] = [dict(name=n, kind=k, blocks=b) for n, k, b, _ in commands]
        result["load_before"] = load_average()
        result["busy_before"] = bench.wait_for_quiet()
        log("  timing {} commands: {} rounds x {} runs".format(len(commands), spec["rounds"],
                                                               spec["runs"]))
        result["times"], result["cpu"] = time_rounds(bench, spec, commands, rng)
        result["load_after"] = load_average()
        result["rss"] = {}
        if spec["rss"]:
            for name, kind, _, argv in commands:
                if kind in ("portcheck", "floor"):
                    result["rss"][name] = bench.rss_kib(argv)
        result["rss_sockets"] = tcp_socket_count()
    finally:
        bench.stop_fixtures()
    return result


# The report.

def median_ms(result, name, key="times"):
    return 1000 * statistics.median(t for runs in result[key][name] for t in runs)


def quartiles_ms(result, name):
    values = [t for runs in result["times"][name] for t in runs]
    if len(values) < 2:
        return values[0] * 1000, values[0] * 1000
    q = statistics.quantiles(values, n=4)
    return q[0] * 1000, q[2] * 1000


def paired(result, name, other, key="times"):
    """Median over the rounds of name's median / other's median in the round."""
    a, b = result[key][name], result[key][other]
    return statistics.median(statistics.median(x) / max(statistics.median(y), 1e-6)
                             for x, y in zip(a, b))


def find(result, kind, blocks=None):
    for command in result["commands"]:
        if command["kind"] == kind and (blocks is None or command["blocks"] == blocks):
            return command["name"]
    return None


def ratio_text(value):
    return "-" if value is None else "{:.2f}x".format(value)


def state_table(result):
    counts = result["floor_counts"]
    lines = []
    extra = ""
    if result.get("position"):
        extra = "; the busy server is process {} of {} in /proc's order".format(
            *result["position"])
    lines.append("{} ({:,} asked for: {} holders of a tenth each, one dual-stack, one "
                 "IPv6-only), {} idle processes{}, {} processes in all{}".format(
                     result["title"], result["endpoints"], len(HOLDER_KINDS), result["idle"],
                     " with {} more descriptors each".format(result["files"])
                     if result["files"] else "", result["processes"], extra))
    lines.append("kernel's table: {:,} TCP sockets hold an IPv4 endpoint ({:,} of them IPv6 "
                 "sockets), {:,} with an owner; {:,} IPv6-only sockets left out".format(
                     counts["sockets"], counts["ipv6"], counts["owned"], counts["ipv6-only"]))
    ours = result["endpoints"] + max(2 * result["busy"] - 1, 0) + result["owners"]
    if result.get("v6only"):
        ours += v6only_listeners(result) + 2 * result["v6only"]
    others = counts["sockets"] + counts["ipv6-only"] - ours
    if others > ours // 10:
        lines.append("note: the kernel's table holds {:,} sockets more than the benchmark made "
                     "(other programs' endpoints, or TIME_WAIT left by them); every command "
                     "pays for them".format(others))
    lines.append("load average before {}, after {}; CPUs busy with other work just before "
                 "timing: {}%".format(result["load_before"], result["load_after"],
                                      result["busy_before"]))
    lines.append("")
    names = [c["name"] for c in result["commands"]]
    width = max(len(n) for n in names)
    floor = find(result, "floor")
    lines.append("  {:<{w}}  {:>9}  {:>17}  {:>7}  {:>7}  {:>7}  {:>7}  {:>7}  {:>9}".format(
        "command", "median ms", "p25-p75 ms", "/ floor", "/ least", "/ ss", "CPU ms", "/ floor",
        "peak RSS", w=width))
    for command in result["commands"]:
        name = command["name"]
        low, high = quartiles_ms(result, name)
        least = ss = None
        if command["kind"] in ("portcheck", "before"):
            least_name = find(result, "least", command["blocks"])
            ss_name = find(result, "ss", command["blocks"])
            least = paired(result, name, least_name)
            ss = paired(result, name, ss_name) if ss_name else None
        rss = result["rss"].get(name)
        runs = sum(len(r) for r in result["times"][name])
        lines.append("  {:<{w}}  {:>9.2f}  {:>8.2f}-{:<8.2f}  {:>7}  {:>7}  {:>7}  {:>7.2f}  {:>7}  "
                     "{:>9}  ({} runs)".format(
                         name, median_ms(result, name), low, high,
                         ratio_text(paired(result, name, floor)), ratio_text(least),
                         ratio_text(ss), median_ms(result, name, "cpu"),
                         ratio_text(paired(result, name, floor, "cpu")),
                         "-" if rss is None else "{:.1f} MiB".format(rss / 1024), runs,
                         w=width))
    lines.append("")
    return lines


def goal_line(text, value, limit, unit="x", cpu=None):
    ok = value <= limit
    figure = "{:.2f}{}".format(value, unit) if unit == "x" else "{:.2f} {}".format(value, unit)
    bound = "{:.2f}{}".format(limit, unit) if unit == "x" else "{:.2f} {}".format(limit, unit)
    line = "  {:<6} {}: {} (goal <= {})".format("met" if ok else "MISSED", text, figure, bound)
    if cpu is not None:
        line += "; in CPU time {:.2f}x".format(cpu)
    return ok, line


def goals(by_name):
    """Each goal with its figure; those whose state did not run are left out."""
    lines = []

    def ratio_goal(text, state_name, blocks, other, limit):
        result = by_name[state_name]
        name = find(result, "portcheck", blocks)
        other = find(result, other, None if other == "floor" else blocks)
        lines.append(goal_line(text, paired(result, name, other), limit,
                               cpu=paired(result, name, other, "cpu")))

    if "20k" in by_name:
        ratio_goal("nothing in a block / floor at 20,016", "20k", "empty", "floor",
                   GOAL_NOTHING_FLOOR_LARGE)
        ratio_goal("nothing in a block / ss at 20,016", "20k", "empty", "ss",
                   GOAL_NOTHING_SS_LARGE)
    if "2k" in by_name:
        ratio_goal("nothing in a block / floor at 2,016", "2k", "empty", "floor",
                   GOAL_NOTHING_FLOOR_SMALL)
    for name, size in (("2k", "2,016"), ("20k", "20,016")):
        if name in by_name:
            ratio_goal("4 allowed rows of 4 owners / floor at " + size, name, "held", "floor",
                       GOAL_HELD_FLOOR)
    for name, where in (("20k-busy-low", "a low pid"), ("20k-busy-high", "the highest pid")):
        if name in by_name:
            ratio_goal("busy allowed server (9,000 rows) at {} / floor".format(where), name,
                       "rows", "floor", GOAL_BUSY_FLOOR)
    if "20k" in by_name:
        r = by_name["20k"]
        worst = max(r["rss"][find(r, "portcheck", b)] for b in ("held", "empty"))
        lines.append(goal_line("peak RSS at 20,016 ({:,} TCP sockets in the table then)".format(
            r["rss_sockets"]), worst / 1024, GOAL_RSS_KIB / 1024, "MiB"))
    if "20k-owners" in by_name:
        ratio_goal("1,000 allowed owners / floor", "20k-owners", "rows", "floor",
                   GOAL_OWNERS_FLOOR)
    for name, threads in (("20k-threads-10", "10"), ("20k-threads-100", "100")):
        if name in by_name:
            ratio_goal("{} threads with copies of a 19,000-descriptor table, 4 allowed rows / "
                       "floor".format(threads), name, "held", "floor", GOAL_THREADS_FLOOR)
    if "20k-v6only" in by_name:
        ratio_goal("4,800 IPv6-only listeners, 7,000 connections / floor", "20k-v6only", "v6",
                   "floor", GOAL_V6ONLY_FLOOR)
    if "20k-rings" in by_name:
        ratio_goal("ring-held listener beside 1,000 rings of empty slots / floor", "20k-rings",
                   "rows", "floor", GOAL_RINGS_FLOOR)
    return lines


GROWTH = [("2k", "2k-busy", "2,016"), ("20k", "20k-busy-high", "20,016"),
          ("100k", "100k-busy", "100,016"), ("20k-fds", "20k-fds-busy", "20,016 + 200,000 fds")]


def growth_table(by_name, before_label):
    """The three states at each size: portcheck's and the older build's ms
    and / floor (paired), and the floor's ms."""
    sizes = [g for g in GROWTH if g[0] in by_name and g[1] in by_name]
    if not sizes:
        return []
    before_label = before_label or "older build"
    lines = ["Cost growth: median ms, and / floor in the same state (paired)", "",
             "  {:<22}  {:<18}  {:>18}  {:>9}  {:>22}".format(
                 "endpoints", "state", "portcheck", "floor", before_label)]

    def cell(result, kind, blocks):
        name = find(result, kind, blocks)
        if name is None:
            return "-"
        return "{:.1f} ({:.2f}x)".format(median_ms(result, name),
                                        paired(result, name, find(result, "floor")))
    for base_name, busy_name, label in sizes:
        base, busy = by_name[base_name], by_name[busy_name]
        for result, blocks, what in ((base, "empty", "nothing in blocks"),
                                     (base, "held", "4 owners in block"),
                                     (busy, "rows", "9,000 rows")):
            lines.append("  {:<22}  {:<18}  {:>18}  {:>9.1f}  {:>22}".format(
                label, what, cell(result, "portcheck", blocks),
                median_ms(result, find(result, "floor")), cell(result, "before", blocks)))
            label = ""
    lines.append("")
    return lines


def machine_lines(portcheck, given):
    """What ran where: the system, this tree's commit and the binary timed."""
    system = "Linux"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        system = fields.get("PRETTY_NAME", system).strip('"')
    with open("/proc/meminfo") as f:
        memory_kib = int(f.readline().split()[1])
    commit = subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty", "--abbrev=7"],
                            capture_output=True, text=True).stdout.strip()
    timed = os.path.relpath(portcheck, REPO)
    return ["{}, kernel {}, {} CPUs, {:.0f} GiB; this tree at {}; portcheck timed: {}{}".format(
        system, os.uname().release, os.cpu_count(), memory_kib / 2 ** 20, commit, timed,
        " (given with --portcheck, not built from this tree)" if given else ""), ""]


def report(results, smoke, before_label, header):
    lines = list(header)
    for result in results:
        lines.extend(state_table(result))
    lines.append("  (/ floor, / least, / ss: medians over the rounds of the ratio within each "
                 "round; least: the least work a run on the same blocks must do; ss: ss -tanp "
                 "with a filter for the same blocks)")
    lines.append("")
    by_name = {r["name"]: r for r in results}
    lines.extend(growth_table(by_name, before_label))
    if smoke:
        lines.append("(smoke run: tiny states and one run of each command; the figures mean "
                     "nothing and no goal is judged)")
        return lines
    judged = goals(by_name)
    if judged:
        lines.append("Goals:")
        lines.extend(text for _, text in judged)
    return lines


def probe_cost(build, smoke):
    """The bind probe's own benchmark, where the build has it: run once, on
    a machine without the states' processes, its printout kept as it is
    (one round of each size in the smoke run)."""
    program = os.path.join(build, "bench", "bench_probe_cost")
    if not os.access(program, os.X_OK):
        return []
    log("=== the bind probe's cost (bench_probe_cost)")
    out = subprocess.run([program] + (["1"] if smoke else []), capture_output=True, text=True)
    if out.returncode != 0:
        raise Failure("bench_probe_cost failed: " + out.stderr.strip())
    return (["", "The bind probe's cost (bench_probe_cost, on the machine without the states' "
             "processes):", ""] + ["  " + line for line in out.stdout.rstrip().splitlines()])


# Building.

def build_this_tree(build):
    log("=== building in {} (Release)".format(os.path.relpath(build, REPO)))
    configure = ["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DPORTCHECK_BENCH=ON", "-DBUILD_TESTING=OFF"]
    for argv in (configure, ["cmake", "--build", build, "-j2"]):
        out = subprocess.run(argv, capture_output=True, text=True)
        if out.returncode != 0:
            raise Failure("{} failed:\n{}{}".format(" ".join(argv[:2]), out.stdout[-3000:],
                                                    out.stderr[-3000:]))


def build_before(commit):
    """COMMIT's portcheck, built once from its tree exported with git archive,
    so nothing in the work tree changes."""
    out = subprocess.run(["git", "-C", REPO, "rev-parse", "--verify", "--quiet",
                          commit + "^{commit}"], capture_output=True, text=True)
    if out.returncode != 0:
        raise Failure("--before {}: no such commit here".format(commit))
    full = out.stdout.strip()
    folder = os.path.join(REPO, "build-bench-before", full)
    binary = os.path.join(folder, "build", "portcheck")
    if not os.access(binary, os.X_OK):
        log("=== building {}'s portcheck in build-bench-before/ (Release)".format(full[:7]))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "src"))
        archive = subprocess.Popen(["git", "-C", REPO, "archive", full], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", os.path.join(folder, "src")], stdin=archive.stdout,
                       check=True)
        archive.wait()
        for argv in (["cmake", "-S", os.path.join(folder, "src"), "-B",
                      os.path.join(folder, "build"), "-G", "Ninja",
                      "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                     ["cmake", "--build", os.path.join(folder, "build"), "-j2", "--target",
                      "portcheck"]):
            out = subprocess.run(argv, capture_output=True, text=True)
            if out.returncode != 0:
                raise Failure("build of {} failed:\n{}{}".format(full[:7], out.stdout[-3000:],
                                                                 out.stderr[-3000:]))
    return "portcheck " + full[:7], binary


def check_tools():
    for tool in ("ss", "lsof", "cmake", "ninja", "git", "tar"):
        if shutil.which(tool) is None:
            raise Failure("{} is missing (apt-get install iproute2 lsof cmake ninja-build git "
                          "tar)".format(tool))
    if os.geteuid() != 0:
        raise Failure("run as root: ss -p, lsof and psutil see other processes' sockets only "
                      "as root, and the dual-stack listeners bind to the loopback device")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="tiny states, one run each")
    parser.add_argument("--before", help="the older build: a commit, or none "
                        "(default {}; none in the smoke run)".format(DEFAULT_BEFORE))
    parser.add_argument("--portcheck", help="time this binary as this tree's portcheck")
    parser.add_argument("--build", help="use this build folder's programs; build nothing")
    parser.add_argument("--states", help="only these states, by name, comma-separated")
    parser.add_argument("--list", action="store_true", help="list the states and end")
    parser.add_argument("--keep", help="write every timing to DIR/results.json")
    parser.add_argument("--report", help="print the tables of a kept results.json and end")
    parser.add_argument("--quiet-wait", type=int, default=120,
                        help="seconds, in all, to wait for other work to settle (default 120)")
    return parser.parse_args()


def main():
    args = parse_arguments()
    if args.report:
        with open(args.report) as f:
            kept = json.load(f)
        for line in report(kept["results"], kept["smoke"], kept["before"],
                           kept["header"]) + kept.get("probe", []):
            log(line)
        return 0
    states = SMOKE_STATES if args.smoke else FULL_STATES
    if args.list:
        for spec in states:
            log("{:<16} {}".format(spec["name"], spec["title"]))
        return 0
    if args.states:
        wanted = args.states.split(",")
        unknown = set(wanted) - {s["name"] for s in states}
        if unknown:
            raise Failure("no such state: {}".format(", ".join(sorted(unknown))))
        states = [s for s in states if s["name"] in wanted]
    check_tools()

    # Two runs at once would bind the same ports and see each other's endpoints.
    lock = open(LOCK, "w")
    deadline = time.monotonic() + 900
    waiting = False
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if not waiting:
                log("waiting for another benchmark run, which holds " + LOCK)
                waiting = True
            if time.monotonic() > deadline:
                raise Failure("another benchmark run holds " + LOCK)
            time.sleep(1)

    build = os.path.abspath(args.build) if args.build else os.path.join(REPO, "build-bench")
    if not args.build:
        build_this_tree(build)
    portcheck = os.path.abspath(args.portcheck) if args.portcheck else os.path.join(build,
                                                                                    "portcheck")
    before_commit = args.before or ("none" if args.smoke else DEFAULT_BEFORE)
    before = None if before_commit == "none" else build_before(before_commit)

    out = subprocess.run(["ss", "-Htan", "sport >= :{} and sport <= :{}".format(*OURS)],
                         capture_output=True, text=True, check=True).stdout
    if out.strip():
        raise Failure("ports {}-{} are in use already:\n{}".format(
            OURS[0], OURS[1], "\n".join(out.splitlines()[:3])))

    header = machine_lines(portcheck, args.portcheck is not None)
    log(header[0])
    work = tempfile.mkdtemp(prefix="portcheck-bench.")
    bench = Bench(work, build, portcheck, before, 120 if args.smoke else 600)
    bench.quiet_budget = 0 if args.smoke else args.quiet_wait
    rng = random.Random(4242)  # the same orders on every run
    results = []
    started = time.monotonic()
    probe_lines = []
    try:
        for spec in states:
            results.append(run_state(bench, spec, rng))
        probe_lines = probe_cost(build, args.smoke)
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        with open(os.path.join(args.keep, "results.json"), "w") as f:
            json.dump(dict(before=before and before[0], header=header, smoke=args.smoke,
                           results=results, probe=probe_lines), f, indent=1)
    log("")
    log("{} states in {:.1f} minutes".format(len(results), (time.monotonic() - started) / 60))
    log("")
    for line in report(results, args.smoke, before and before[0], header) + probe_lines:
        log(line)
    return 0


def on_signal(number, _frame):
    sys.exit(128 + number)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except Failure as failure:
        print("bench: {}".format(failure), file=sys.stderr)
        sys.exit(1)
