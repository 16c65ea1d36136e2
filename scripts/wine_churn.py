#!/usr/bin/env python3
"""Connection churn under Wine: how often portcheck.exe answers right while
the machine's TCP table keeps changing.

    scripts/wine_churn.py [--exe-dir DIR] [--timeout S] [--short | --case NAME RUNS ...]

Each case runs in a network namespace of its own (needs root), with a
foreign listener (a copy of holder.exe, foreign.exe) on 127.0.0.1:40000,
and runs `portcheck.exe 40000 40010 40020 1 nothing.exe` again and again;
the right answer is 10 every time:

    none                 no churn                                     20 runs
    listener-loop        a listener on 127.0.0.1 and one on ::1       30 runs
                         opened and closed in a loop: tables of 0-2
                         rows that change all the time
    reset-1000           1,000 connections/s, closed with a reset     40 runs
    timewait-100         100/s, normal close (TIME_WAIT piles up)     40 runs
    fast-ipv6-loopback   as fast as two loops go, on ::1 only         40 runs
    fast-two-loops       as fast as two loops go, normal close        40 runs

--case runs only the cases named, each RUNS times, in the order given.
--short runs reset-1000 20 times, a few seconds (the windows leg of
scripts/test_all.sh). The fast cases and timewait-100 take minutes to an
hour: under them Wine needs 10 s to a minute for one run.

The foreign listener lives for the whole case: it is started without an end
of its own, and before each run it must still be running and its listening
row on 127.0.0.1:40000 still in the Linux table; when it is not, it is
started again and that is reported. A run after which it had gone is not
counted (its answer may be right for an empty port). A run past --timeout
seconds (default 300) is ended, counted as "timeout" and reported. Every
case is run whatever the earlier ones did. SIGINT or SIGTERM (Ctrl-C) ends
the case under way after its current run, with the runs made reported, and
begins no other.

Prints one line per case and the distinct wrong outputs, then the totals.
Exits 1 when any run answered 0 (a held port reported free) or anything but
10 and 65535, when a case could not be run to its end (no foreign listener,
the harness failed), and with --short also when more than one of its runs
answered 65535 or timed out. 65535 and timeouts are counted, not judged,
otherwise. --exe-dir takes portcheck.exe and holder.exe from DIR (default
build-windows, built here with the windows preset); to judge an older
portcheck.exe, copy it with holder.exe into a folder of its own. The Linux
churn program comes from the default preset's build. Every process started
is ended by its pid; each case's wineserver, and the prefix, go at the end.
"""

import argparse
import collections
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from harness import Wine, private_network, text  # noqa: E402

HELD = 40000
ARGS = [str(HELD), "40010", "40020", "1", "nothing.exe"]
# The listening row of the foreign listener in /proc/net/tcp: 127.0.0.1:40000
# in the kernel's hex, state 0A (LISTEN).
HELD_ROW = "0100007F:%04X" % HELD
LISTEN_STATE = "0A"
# The port listener-loop opens and closes, outside the blocks.
LOOP_PORT = 45000

# case: (loopback_churn arguments, or "listener-loop"; seconds to let the
# table fill first; default runs)
CASES = collections.OrderedDict([
    ("none", (None, 0, 20)),
    ("listener-loop", ("listener-loop", 1, 30)),
    ("reset-1000", (["--rate", "1000", "--threads", "1", "--reset", "1"], 2, 40)),
    # 100 connections a second, each leaving a TIME_WAIT row for a minute:
    # the table grows by some 100 rows a second up to ~6,000.
    ("timewait-100", (["--rate", "100", "--threads", "1"], 20, 40)),
    ("fast-ipv6-loopback", (["--rate", "1000000", "--threads", "2", "--ipv6", "1"], 2, 40)),
    ("fast-two-loops", (["--rate", "1000000", "--threads", "2"], 2, 40)),
])
SHORT = [("reset-1000", 20)]
KINDS = ("right", "failed", "free", "other", "timeout", "uncounted", "not run")


def listener_loop():
    """Opens a listener on 127.0.0.1 and one on ::1, keeps them a
    millisecond, closes them for a millisecond, again and again until
    killed: the IPv4 table (with the foreign listener) holds one row or two,
    the IPv6 table none or one, changing about as often as Wine takes for
    the two queries of a small table."""
    while True:
        listeners = []
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((host, LOOP_PORT))
            listener.listen(1)
            listeners.append(listener)
        time.sleep(0.001)
        for listener in listeners:
            listener.close()
        time.sleep(0.001)


def table_rows():
    rows = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as table:
            rows += sum(1 for _ in table) - 1
    return rows


def held_row_present():
    with open("/proc/net/tcp") as table:
        for line in table:
            fields = line.split()
            if len(fields) > 3 and fields[1] == HELD_ROW and fields[3] == LISTEN_STATE:
                return True
    return False


def end_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run_case(exe_dir, churn_binary, case, runs, timeout, report):
    """One case, in this process's own network namespace; writes its counts
    to report as JSON."""
    churn_args, settle, _ = CASES[case]
    private_network()
    wine = Wine(exe_dir, os.environ["WINEPREFIX"])
    foreign = os.path.join(os.environ["WINEPREFIX"], "foreign.exe")
    shutil.copy(os.path.join(exe_dir, "holder.exe"), foreign)
    counts = collections.Counter()
    wrong = collections.Counter()
    seconds = []
    notes = []
    holder = churn = None
    rows_before = rows_after = 0
    # SIGINT or SIGTERM ends the case after the run under way, with a report
    # of the runs made.
    stopped = []
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stopped.append(True))

    def holder_alive():
        return holder is not None and holder.poll() is None and held_row_present()

    def start_holder():
        process, ports, _ = wine.start_holder(foreign, ["--lifetime", "1000000",
                                                        "listen:127.0.0.1:%d" % HELD], 120)
        if process is None:
            notes.append("the foreign listener did not start: %s" % ports)
        return process

    try:
        holder = start_holder()
        if holder is not None and churn_args:
            command = ([sys.executable, os.path.abspath(__file__), "--listener-loop"]
                       if churn_args == "listener-loop"
                       else [churn_binary, "--seconds", "86400"] + churn_args)
            churn = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            time.sleep(settle)
        rows_before = table_rows()
        for done in range(runs):
            if not holder_alive():
                if holder is not None:
                    notes.append("the foreign listener had gone before run %d: started again"
                                 % (done + 1))
                    Wine.end_holder(holder)
                holder = start_holder()
                if holder is None:
                    counts["not run"] += runs - done
                    break
            if stopped:
                counts["not run"] += runs - done
                notes.append("stopped by a signal after %d runs" % done)
                break
            start = time.monotonic()
            try:
                result = wine.run(os.path.join(exe_dir, "portcheck.exe"), ARGS, timeout)
            except subprocess.TimeoutExpired:
                counts["timeout"] += 1
                seconds.append(time.monotonic() - start)
                continue
            seconds.append(time.monotonic() - start)
            output = text(result.stdout)
            if stopped:
                # The signal may have reached this run too.
                counts["not run"] += runs - done
                notes.append("stopped by a signal after %d runs" % done)
                break
            if not holder_alive():
                counts["uncounted"] += 1
                notes.append("the foreign listener had gone after run %d (answer %d): "
                             "not counted" % (done + 1, result.returncode))
            elif result.returncode == 10:
                counts["right"] += 1
            elif result.returncode == 255 and output.endswith("Result: 65535\n"):
                # Linux keeps 8 bits of Wine's exit status.
                counts["failed"] += 1
                wrong[output.splitlines()[0].strip()] += 1
            elif result.returncode == 0:
                counts["free"] += 1
                wrong["free: " + output.strip()] += 1
            else:
                counts["other"] += 1
                wrong["exit %d: %s" % (result.returncode, output.strip())] += 1
        rows_after = table_rows()
    finally:
        if churn is not None:
            end_process(churn)
        if holder is not None:
            Wine.end_holder(holder)
        subprocess.run(["wineserver", "-k"], env=wine.env, timeout=60)
    seconds.sort()
    with open(report, "w") as out:
        json.dump({"counts": counts, "wrong": wrong, "notes": notes,
                   "rows": [rows_before, rows_after],
                   "median": seconds[len(seconds) // 2] if seconds else 0.0,
                   "slowest": seconds[-1] if seconds else 0.0}, out)


def build(exe_dir):
    steps = [["cmake", "--preset", "default"],
             ["cmake", "--build", "--preset", "default", "--target", "loopback_churn"]]
    if exe_dir is None:
        steps = [["cmake", "--preset", "windows"], ["cmake", "--build", "--preset", "windows"]] + steps
    for step in steps:
        if subprocess.run(step, cwd=ROOT, stdout=subprocess.DEVNULL).returncode != 0:
            print("wine_churn: %s failed" % " ".join(step))
            return False
    return True


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--exe-dir")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--case", nargs=2, action="append", metavar=("NAME", "RUNS"))
    options = parser.parse_args()
    for name, runs in options.case or []:
        if name not in CASES or not runs.isdigit():
            parser.error("no case %s %s (cases: %s)" % (name, runs, ", ".join(CASES)))
    if not build(options.exe_dir):
        return 1
    exe_dir = os.path.abspath(options.exe_dir or os.path.join(ROOT, "build-windows"))
    churn_binary = os.path.join(ROOT, "build", "tests", "loopback_churn")
    if options.short:
        cases = SHORT
    elif options.case:
        cases = [(name, int(runs)) for name, runs in options.case]
    else:
        cases = [(name, CASES[name][2]) for name in CASES]

    prefix = tempfile.mkdtemp(prefix="portcheck-churn-wine-")
    wine = Wine(exe_dir, prefix)
    totals = collections.Counter()
    status = 0
    stopped = []
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stopped.append(True))
    try:
        # The prefix is made once, outside the cases' namespaces; each case
        # starts a wineserver of its own in its namespace.
        wine.run("cmd", ["/c", "exit"], timeout=300)
        wine.stop_server()
        version = subprocess.run(["wine", "--version"], stdout=subprocess.PIPE,
                                 env=wine.env).stdout.decode().strip()
        with open(os.path.join(exe_dir, "portcheck.exe"), "rb") as exe:
            digest = hashlib.sha256(exe.read()).hexdigest()[:12]
        print("%s, %s/portcheck.exe (%s), run timeout %g s"
              % (version, exe_dir, digest, options.timeout), flush=True)
        for name, runs in cases:
            if stopped:
                print("%s: not begun, stopped by a signal" % name)
                totals["not run"] += runs
                status = 1
                continue
            report = os.path.join(prefix, "report-%s.json" % name)
            case = subprocess.run([sys.executable, os.path.abspath(__file__), "--run-case",
                                   exe_dir, churn_binary, name, str(runs),
                                   str(options.timeout), report], env=wine.env)
            if case.returncode != 0 or not os.path.exists(report):
                print("%s: the case ended with %d before its report: counted as not run"
                      % (name, case.returncode), flush=True)
                totals["not run"] += runs
                status = 1
                continue
            with open(report) as data:
                result = json.load(data)
            counts = collections.Counter(result["counts"])
            totals.update(counts)
            totals["runs"] += runs
            print("%s runs %d %s (table %d rows before the runs, %d after; run median "
                  "%.2f s, slowest %.2f s)" % (
                      name, runs, " ".join("%s %d" % (kind.replace(" ", "-"), counts[kind])
                                           for kind in KINDS),
                      result["rows"][0], result["rows"][1], result["median"],
                      result["slowest"]), flush=True)
            for wrong_text, count in sorted(result["wrong"].items()):
                print("    %d x %s" % (count, wrong_text))
            for note in result["notes"]:
                print("    note: %s" % note)
            if counts["free"] or counts["other"] or counts["not run"]:
                status = 1
    finally:
        subprocess.run(["wineserver", "-k"], env=wine.env, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    print("wine_churn: of %d runs, %d answered 65535, %d timed out, %d were not counted, "
          "%d were not run" % (totals["runs"], totals["failed"], totals["timeout"],
                               totals["uncounted"], totals["not run"]))
    if options.short and totals["failed"] + totals["timeout"] > 1:
        print("wine_churn: more than one run of %d answered 65535 or timed out" % totals["runs"])
        status = 1
    if totals["free"] or totals["other"]:
        print("wine_churn: %d runs answered free, %d something else"
              % (totals["free"], totals["other"]))
    elif status == 0:
        print("wine_churn: no run answered free or wrong")
    return status


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--listener-loop":
        listener_loop()
    elif len(sys.argv) == 8 and sys.argv[1] == "--run-case":
        run_case(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6]),
                 sys.argv[7])
    else:
        sys.exit(main())
