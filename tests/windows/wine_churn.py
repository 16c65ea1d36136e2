#!/usr/bin/env python3
"""One case of scripts/wine_churn.sh: portcheck.exe under Wine while the
machine's TCP table churns, in a network namespace of its own (needs root).

    wine_churn.py EXE_DIR CHURN_BINARY CASE RUNS

EXE_DIR holds the portcheck.exe to judge and holder.exe; CHURN_BINARY is the
Linux loopback_churn program; WINEPREFIX (from the environment) is the
prefix to run in, made by the caller. A copy of holder.exe, foreign.exe,
listens on 127.0.0.1:40000 the whole time, with its own pid in Wine's table;
then the churn of CASE starts, and `portcheck.exe 40000 40010 40020 1
nothing.exe` runs RUNS times. The right answer is 10, every time. Prints one
line "CASE runs N right R failed F free Z other O" and one line per distinct
wrong output; exits 1 when a run answered 0 (a held port reported free) or
anything but 10 and 65535, 0 otherwise (65535 is counted, not judged, here).
Every process it starts is ended by its pid; the prefix's wineserver is
stopped on the way out."""

import collections
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_test import private_network  # noqa: E402

HELD = 40000
ARGS = ["40000", "40010", "40020", "1", "nothing.exe"]

# case: (loopback_churn arguments, seconds to let the table fill first)
CASES = {
    "none": (None, 0),
    "reset-1000": (["--rate", "1000", "--threads", "1", "--reset", "1"], 2),
    "fast-two-loops": (["--rate", "1000000", "--threads", "2"], 2),
    # 100 connections a second, each leaving a TIME_WAIT row for a minute:
    # the table grows by some 100 rows a second up to ~6,000.
    "timewait-100": (["--rate", "100", "--threads", "1"], 20),
    "fast-ipv6-loopback": (["--rate", "1000000", "--threads", "2", "--ipv6", "1"], 2),
}


def table_rows():
    rows = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as table:
            rows += sum(1 for _ in table) - 1
    return rows


def main(exe_dir, churn_binary, case, runs):
    churn_args, settle = CASES[case]
    private_network()
    env = dict(os.environ, WINEARCH="win64", WINEDEBUG="-all", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    foreign = os.path.join(env["WINEPREFIX"], "foreign.exe")
    shutil.copy(os.path.join(exe_dir, "holder.exe"), foreign)
    started = []
    counts = collections.Counter()
    wrong = collections.Counter()
    seconds = []
    try:
        holder = subprocess.Popen(["wine", foreign, "listen:127.0.0.1:%d" % HELD],
                                  cwd=exe_dir, env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started.append(holder)
        ready, _, _ = select.select([holder.stdout], [], [], 120)
        line = holder.stdout.readline().decode() if ready else ""
        if not line.startswith("ready %d" % HELD):
            print("%s: the foreign listener did not start: %r" % (case, line))
            return 1
        if churn_args:
            churn = subprocess.Popen([churn_binary, "--seconds", "3600"] + churn_args,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(churn)
            time.sleep(settle)
        rows_before = table_rows()
        for _ in range(runs):
            start = time.monotonic()
            result = subprocess.run(["wine", os.path.join(exe_dir, "portcheck.exe")] + ARGS,
                                    cwd=exe_dir, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, timeout=300)
            seconds.append(time.monotonic() - start)
            output = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
            if result.returncode == 10:
                counts["right"] += 1
            elif result.returncode == 255 and output.endswith("Result: 65535\n"):
                # Linux keeps 8 bits of Wine's exit status.
                counts["failed"] += 1
                wrong[output.splitlines()[0].strip() if output else "(nothing)"] += 1
            elif result.returncode == 0:
                counts["free"] += 1
                wrong["free: " + output.strip()] += 1
            else:
                counts["other"] += 1
                wrong["exit %d: %s" % (result.returncode, output.strip())] += 1
        rows_after = table_rows()
    finally:
        for process in reversed(started):
            if process is started[0]:
                process.stdin.close()
            else:
                process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    seconds.sort()
    print("%s runs %d right %d failed %d free %d other %d (table %d rows before the runs, "
          "%d after; run median %.2f s)" % (
              case, runs, counts["right"], counts["failed"], counts["free"], counts["other"],
              rows_before, rows_after, seconds[len(seconds) // 2] if seconds else 0))
    for text, count in sorted(wrong.items()):
        print("    %d x %s" % (count, text))
    return 1 if counts["free"] or counts["other"] else 0


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[3] not in CASES:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
