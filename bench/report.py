"""Prints the tables of a bench/run.sh run from the files it left in WORK:
medians over every round, ratios to the floor and to ss, peak RSS, and the
runs with R in-block rows of one allowed program; then each goal, met or
MISSED, with its figure.

A ratio is paired: each round ran every command once or twice within a few
seconds, so the ratio of their medians in that round is one pair, and the
figure is the median of the rounds' ratios. A slow spell of the machine then
slows both sides of a pair instead of one command's runs.

    python3 report.py WORK MODE
"""
import glob
import json
import os
import statistics
import sys

GOAL_NOTHING_VS_FLOOR = 1.10
GOAL_IN_BLOCK_VS_FLOOR = 1.10
GOAL_VS_SS = 0.85
GOAL_RSS_KIB = 4096
GOAL_ROWS_VS_NOTHING = 1.5  # both owners, at the largest R
# "No slower than before" compares the fastest run of each: other work on the
# machine only ever slows a run down, and a run of many seconds is often hit
# once (the kernel's time in /proc grows with it, so CPU time moves alike).
GOAL_VS_BEFORE = 1.05


def times_by_command(work, prefix):
    """Seconds of every timed run, per command name, over all rounds."""
    times = {}
    for path in sorted(glob.glob(os.path.join(work, prefix + ".round*.json"))):
        with open(path) as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
    return times


def medians(times):
    return {name: statistics.median(values) for name, values in times.items()}


def paired_ratio(work, prefix, name, other):
    """Median over the rounds of name's median / other's median in the round."""
    ratios = []
    for path in sorted(glob.glob(os.path.join(work, prefix + ".round*.json"))):
        with open(path) as f:
            by_name = {result["command"]: result["times"] for result in json.load(f)["results"]}
        if name in by_name and other in by_name:
            ratios.append(statistics.median(by_name[name]) / statistics.median(by_name[other]))
    return statistics.median(ratios)


def read_info(path):
    info = {"rss": {}, "rows": [], "busy": [], "commands": []}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "rss":
                kib, _, name = value.partition(" ")
                info["rss"][name] = int(kib)
            elif key == "rows":
                r, where, position, total, load = value.split()
                info["rows"].append((int(r), where, int(position), int(total), load))
            elif key == "command":
                info["commands"].append(value)
            elif key == "busy":
                words = value.split()
                info["busy"].append("{} {}% (load {})".format(" ".join(words[:-2]), words[-2],
                                                              words[-1]))
            else:
                info[key] = value
    return info


def ms(seconds):
    return seconds * 1000.0


def verdict(ok):
    return "met" if ok else "MISSED"


def goal(text, figure, limit, ok):
    print("  goal {}: {} <= {} {}".format(text, figure, limit, verdict(ok)))


def main_table(work, label, info, judge):
    times = times_by_command(work, label + ".main")
    names = [name for name in info["commands"] if name in times]
    median = medians(times)
    floor = next(name for name in names if name.startswith("floor"))
    ss = next(name for name in names if name.startswith("ss "))
    floor_words = info["floor"].split()  # "sockets S owned O ipv6 H ipv6-only V"
    sockets, owned, ipv6, ipv6_only = (int(floor_words[i]) for i in (1, 3, 5, 7))
    print("N = {} endpoints asked for (a tenth dual-stack, a tenth IPv6-only), P = {} idle "
          "processes, {} processes in all".format(info["endpoints_asked"], info["idle"],
                                                  info["processes"]))
    print("kernel's table: {} TCP sockets hold an IPv4 endpoint ({} of them IPv6 sockets: "
          "dual-stack or IPv4-mapped), {} with an owner; {} IPv6-only sockets left out".format(
              sockets, ipv6, owned, ipv6_only))
    print("load average before {}, after {}; CPUs busy with other work just before timing: {}"
          .format(info["load_before"], info["load_after"], ", ".join(info["busy"]) or "-"))
    asked = int(info["endpoints_asked"])
    if sockets + ipv6_only > 1.1 * asked:
        print("note: the kernel's table holds {} sockets more than the benchmark made (other "
              "programs' endpoints, or TIME_WAIT left by them); every command pays for them".format(
                  sockets + ipv6_only - asked))
    print()
    prefix = label + ".main"
    vs_floor = {name: paired_ratio(work, prefix, name, floor) for name in names}
    vs_ss = {name: paired_ratio(work, prefix, name, ss) for name in names}
    width = max(len(name) for name in names)
    print("  {:<{w}}  {:>9}  {:>15}  {:>8}  {:>6}  {:>9}".format(
        "command", "median ms", "p25-p75 ms", "/ floor", "/ ss", "peak RSS", w=width))
    for name in names:
        quartiles = statistics.quantiles(times[name], n=4) if len(times[name]) > 1 else [
            median[name]] * 3
        print("  {:<{w}}  {:>9.1f}  {:>7.1f}-{:<7.1f}  {:>7.2f}x  {:>5.2f}x  {:>5.1f} MiB  ({} runs)".format(
            name, ms(median[name]), ms(quartiles[0]), ms(quartiles[2]),
            vs_floor[name], vs_ss[name],
            info["rss"].get(name, 0) / 1024.0, len(times[name]), w=width))
    print("  (/ floor and / ss: medians of the ratios within each round)")
    print()
    if not judge:
        return
    in_block = next(name for name in names if name.startswith("portcheck, ") and "in block" in name)
    nothing = "portcheck, nothing in blocks"
    for name, limit in ((nothing, GOAL_NOTHING_VS_FLOOR), (in_block, GOAL_IN_BLOCK_VS_FLOOR)):
        ratio = vs_floor[name]
        goal("{} / floor".format(name), "{:.2f}x".format(ratio), limit, ratio <= limit)
    for name in (nothing, in_block):
        ratio = vs_ss[name]
        goal("{} / ss".format(name), "{:.2f}x".format(ratio), GOAL_VS_SS, ratio <= GOAL_VS_SS)
    worst_rss = max(info["rss"].get(name, 0) for name in (nothing, in_block))
    goal("portcheck peak RSS ({} TCP sockets in the kernel's table then, {} of them the "
         "benchmark's)".format(info["rss_sockets"], asked),
         "{:.1f} MiB".format(worst_rss / 1024.0), "{} MiB".format(GOAL_RSS_KIB // 1024),
         worst_rss <= GOAL_RSS_KIB)
    print()


def rows_table(work, label, info, judge):
    if not info["rows"]:
        return
    before = info.get("before", "-")
    snap = medians(times_by_command(work, label + ".snap"))
    full_snapshot = (snap["snapshots"] - snap["no snapshot"]) / int(info["snapshots"])
    print("  R in-block rows of one allowed program (a listener and R - 1 connections it")
    print("  accepted); each state timed beside its own run with nothing in a block{}:".format(
        "" if before == "-" else ", and {}'s run with the rows".format(before)))
    header = "  {:<9} {:>5}  {:>12}  {:>5}  {:>9}  {:>10}  {:>9}  {:>10}".format(
        "owner", "R", "pid position", "load", "rows ms", "nothing ms", "/ nothing", "per row ms")
    if before != "-":
        header += "  {:>9}  {:>8}  {:>13}".format("before ms", "/ before", "best / best")
    print(header)
    ratios = {}
    for r, where, position, total, load in info["rows"]:
        prefix = "{}.rows{}{}".format(label, r, where)
        times = times_by_command(work, prefix)
        med = medians(times)
        rows, nothing = med["portcheck, R rows"], med["portcheck, nothing in blocks"]
        vs_nothing = paired_ratio(work, prefix, "portcheck, R rows", "portcheck, nothing in blocks")
        line = "  {:<9} {:>5}  {:>5} of {:<4}  {:>5}  {:>9.1f}  {:>10.1f}  {:>8.2f}x  {:>10.4f}".format(
            where + " pid", r, position, total, load, ms(rows), ms(nothing), vs_nothing,
            ms((rows - nothing) / r))
        ratios[(r, where, "nothing")] = vs_nothing
        if before != "-":
            best = min(times["portcheck, R rows"]) / min(times["before, R rows"])
            line += "  {:>9.1f}  {:>7.2f}x  {:>12.2f}x".format(
                ms(med["before, R rows"]),
                paired_ratio(work, prefix, "portcheck, R rows", "before, R rows"), best)
            ratios[(r, where, "before")] = best
        print(line + "  ({} runs)".format(len(times["portcheck, R rows"])))
    print("  ({}: medians of the ratios within each round)".format(
        "/ nothing" if before == "-" else "/ nothing and / before"))
    print("  one full process snapshot here (list /proc, read every exe link): {:.3f} ms".format(
        ms(full_snapshot)))
    print()
    if not judge:
        return
    largest = max(r for r, _, _, _, _ in info["rows"])
    for where, owner in (("low", "low-pid"), ("high", "highest-pid")):
        ratio = ratios[(largest, where, "nothing")]
        goal("{} owner, R = {}, / nothing in blocks".format(owner, largest),
             "{:.2f}x".format(ratio), "{:.1f}x".format(GOAL_ROWS_VS_NOTHING),
             ratio <= GOAL_ROWS_VS_NOTHING)
    if before == "-":
        print("  goal no slower than before: not judged (no --before build)")
    for r, where, _, _, _ in info["rows"]:
        if (r, where, "before") in ratios:
            ratio = ratios[(r, where, "before")]
            goal("{} pid owner, R = {}, fastest run / {}'s".format(where, r, before),
                 "{:.2f}x".format(ratio),
                 "{:.2f}x".format(GOAL_VS_BEFORE), ratio <= GOAL_VS_BEFORE)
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
