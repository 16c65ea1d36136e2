"""Prints the tables of a bench/run.sh run from the files it left in WORK:
medians over every round, ratios to the floor and to ss, peak RSS, and the
cost of the per-row process snapshot.

    python3 report.py WORK MODE
"""
import glob
import json
import os
import statistics
import sys

GOAL_VS_FLOOR = 1.15
GOAL_VS_SS = 0.85
GOAL_RSS_KIB = 4096
GOAL_SNAPSHOT = 1.1


def times_by_command(work, prefix):
    """Seconds of every timed run, per command name, over all rounds."""
    times = {}
    for path in sorted(glob.glob(os.path.join(work, prefix + ".round*.json"))):
        with open(path) as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
    return times


def read_info(path):
    info = {"rss": {}, "rows": [], "busy": [], "commands": []}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "rss":
                kib, _, name = value.partition(" ")
                info["rss"][name] = int(kib)
            elif key == "rows":
                info["rows"].append(int(value))
            elif key == "command":
                info["commands"].append(value)
            elif key == "busy":
                phase, _, percent = value.rpartition(" ")
                info["busy"].append("{} {}%".format(phase, percent))
            else:
                info[key] = value
    return info


def ms(seconds):
    return seconds * 1000.0


def verdict(ok):
    return "met" if ok else "MISSED"


def main_table(work, label, info, judge):
    times = times_by_command(work, label + ".main")
    names = [name for name in info["commands"] if name in times]
    median = {name: statistics.median(times[name]) for name in names}
    floor = next(name for name in names if name.startswith("floor"))
    ss = next(name for name in names if name.startswith("ss "))
    floor_words = info["floor"].split()  # "sockets S owned O"
    print(
        "N = {} endpoints ({} IPv4 TCP sockets in the kernel's table, {} with an owner), "
        "P = {} idle processes, {} processes in all".format(
            info["endpoints_asked"], floor_words[1], floor_words[3], info["idle"],
            info["processes"]))
    print("load average before {}, after {}; CPUs busy with other work just before timing: {}"
          .format(info["load_before"], info["load_after"], ", ".join(info["busy"]) or "-"))
    if int(floor_words[1]) > 1.1 * int(info["endpoints_asked"]):
        print("note: the kernel's table holds {} sockets more than the benchmark made (other "
              "programs' endpoints, or TIME_WAIT left by them); every command pays for them".format(
                  int(floor_words[1]) - int(info["endpoints_asked"])))
    print()
    width = max(len(name) for name in names)
    print("  {:<{w}}  {:>9}  {:>15}  {:>8}  {:>6}  {:>9}".format(
        "command", "median ms", "p25-p75 ms", "/ floor", "/ ss", "peak RSS", w=width))
    for name in names:
        quartiles = statistics.quantiles(times[name], n=4) if len(times[name]) > 1 else [
            median[name]] * 3
        print("  {:<{w}}  {:>9.1f}  {:>7.1f}-{:<7.1f}  {:>7.2f}x  {:>5.2f}x  {:>5.1f} MiB  ({} runs)".format(
            name, ms(median[name]), ms(quartiles[0]), ms(quartiles[2]),
            median[name] / median[floor], median[name] / median[ss],
            info["rss"].get(name, 0) / 1024.0, len(times[name]), w=width))
    print()
    if not judge:
        return
    portchecks = [name for name in names if name.startswith("portcheck")]
    for name in portchecks:
        vs_floor = median[name] / median[floor]
        vs_ss = median[name] / median[ss]
        print("  goal {}: / floor {:.2f}x <= {} {}; / ss {:.2f}x <= {} {}".format(
            name, vs_floor, GOAL_VS_FLOOR, verdict(vs_floor <= GOAL_VS_FLOOR),
            vs_ss, GOAL_VS_SS, verdict(vs_ss <= GOAL_VS_SS)))
    worst_rss = max(info["rss"].get(name, 0) for name in portchecks)
    print("  goal portcheck peak RSS: {:.1f} MiB <= {} MiB {}".format(
        worst_rss / 1024.0, GOAL_RSS_KIB // 1024, verdict(worst_rss <= GOAL_RSS_KIB)))
    print()


def rows_table(work, label, info, judge):
    if not info["rows"]:
        return
    print("  per-row process snapshot (R in-range rows owned by an allowed program, by design")
    print("  one snapshot each), each R timed beside the same state with no rows in range")
    print("  and beside R bare snapshots (list /proc, read each exe link):")
    print("  {:>5}  {:>10}  {:>10}  {:>10}  {:>11}  {:>12}  {:>10}".format(
        "R", "rows ms", "no rows ms", "growth ms", "per row ms", "bare snap ms", "row / bare"))
    for r in info["rows"]:
        times = times_by_command(work, "{}.rows{}".format(label, r))
        med = {name: statistics.median(values) for name, values in times.items()}
        growth = med["portcheck, R rows"] - med["portcheck, no rows"]
        bare = (med["snapshot x R"] - med["snapshot x 0"]) / r
        per_row = growth / r  # the last, at the largest R, is the one to go by
        print("  {:>5}  {:>10.1f}  {:>10.1f}  {:>10.1f}  {:>11.3f}  {:>12.3f}  {:>9.2f}x".format(
            r, ms(med["portcheck, R rows"]), ms(med["portcheck, no rows"]), ms(growth),
            ms(per_row), ms(bare), per_row / bare if bare > 0 else float("nan")))
    if judge:
        print("  goal: row / bare <= {}x (read it at the largest R; small R is within noise)"
              .format(GOAL_SNAPSHOT))
        # The "in block" run pays one snapshot per in-range row as well.
        main = times_by_command(work, label + ".main")
        floor = statistics.median(next(v for k, v in main.items() if k.startswith("floor")))
        k = int(info["block_listeners"])
        print("  the {} rows in block of the main table cost about {} x {:.2f} = {:.1f} ms of "
              "snapshots, {:.0f}% of the floor".format(k, k, ms(per_row), ms(k * per_row),
                                                       100 * k * per_row / floor))
    print()


def main():
    work, mode = sys.argv[1], sys.argv[2]
    labels = sorted((os.path.basename(p)[:-5] for p in glob.glob(os.path.join(work, "*.info"))),
                    key=lambda label: int(label[1:]))
    for label in labels:
        info = read_info(os.path.join(work, label + ".info"))
        main_table(work, label, info, mode != "smoke")
        rows_table(work, label, info, mode != "smoke")
    if mode == "smoke":
        print("(smoke run: a tiny size and one run of each command; the figures mean nothing"
              " and no goal is judged)")


main()
