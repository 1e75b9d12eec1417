#!/usr/bin/env python3
"""Prints the table of a full benchmark run.

    bench/report.py RESULTS.json LOADER_MEMORY_PROGRAM

RESULTS.json is settings-bench's JSON output with aggregates. Every library
benchmark is shown next to the baseline it is paired with, as the ratio of
their medians, and against its goal where it has one; both come from the
"pair <lib name>" entries that the benchmark program records in the output's
context. Then the loader's peak resident memory for a 1 MB and a 200 MB
input is measured with the memory program (through /usr/bin/time when there
is one) and compared with the growth goal that program prints.
"""
import json
import os
import re
import subprocess
import sys


def show_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def show_rate(rate):
    return "%.0f MB/s" % (rate / 1e6)


def parse_pairing(text):
    """'Store.GetHit/base time<=1.10' -> ('Store.GetHit/base', 'time', 1.10)."""
    match = re.fullmatch(r"(\S+)(?: (time<=|rate>=)([0-9.]+))?", text)
    if match is None:
        raise ValueError("unreadable pairing: %r" % text)
    base, kind, ratio = match.groups()
    if kind is None:
        return base, None, None
    return base, kind[:4], float(ratio)


def benchmark_rows(path):
    with open(path) as f:
        results = json.load(f)
    medians = {r["run_name"]: r for r in results["benchmarks"]
               if r.get("aggregate_name") == "median"}
    pairs = {key[len("pair "):]: parse_pairing(value)
             for key, value in results["context"].items()
             if key.startswith("pair ")}

    rows = []
    for lib_name, (base_name, kind, limit) in pairs.items():
        sized = sorted(
            (name for name in medians if name.startswith(lib_name + "/")),
            key=lambda name: int(name.rsplit("/", 1)[1]))
        for name in sized:
            size = name.rsplit("/", 1)[1]
            lib = medians[name]
            base = medians.get(base_name + "/" + size)
            if base is None:
                continue
            if "bytes_per_second" in lib and "bytes_per_second" in base:
                ratio = lib["bytes_per_second"] / base["bytes_per_second"]
                shown = (show_rate(lib["bytes_per_second"]),
                         show_rate(base["bytes_per_second"]),
                         "%.2fx rate" % ratio)
            else:
                # The same time unit on both sides: both come from one run.
                ratio = lib["real_time"] / base["real_time"]
                scale = {"ns": 1, "us": 1e3, "ms": 1e6,
                         "s": 1e9}[lib["time_unit"]]
                shown = (show_time(lib["real_time"] * scale),
                         show_time(base["real_time"] * scale),
                         "%.2fx time" % ratio)
            goal, verdict = "", ""
            if kind == "time":
                goal, ok = "<= %.2fx" % limit, ratio <= limit
                verdict = "holds" if ok else "MISSED"
            elif kind == "rate":
                goal, ok = ">= %.2fx" % limit, ratio >= limit
                verdict = "holds" if ok else "MISSED"
            family = lib_name[:-len("/lib")] if lib_name.endswith(
                "/lib") else lib_name
            rows.append((lib_name, int(size),
                         (family, size) + shown + (goal, verdict)))
    # Pairs in the order they were registered (the first family_index of
    # each), each pair's sizes in ascending order.
    first = {}
    for name, run in medians.items():
        lib_name = name.rsplit("/", 1)[0]
        index = run.get("family_index", 0)
        first[lib_name] = min(first.get(lib_name, index), index)
    rows.sort(key=lambda row: (first.get(row[0], 0), row[0], row[1]))
    return [row[2] for row in rows]


def print_table(rows):
    header = ("Benchmark", "Size", "Library", "Baseline", "Ratio", "Goal", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(7)]

    def line(r):
        return "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()

    print(line(header))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))


def memory_run(program, megabytes):
    """(peak resident KB, growth goal KB) of one load of `megabytes`."""
    command = [program, str(megabytes)]
    if os.access("/usr/bin/time", os.X_OK):
        done = subprocess.run(["/usr/bin/time", "-v"] + command, check=True,
                              capture_output=True, text=True)
        peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                         done.stderr)
    else:
        done = subprocess.run(command, check=True, capture_output=True,
                              text=True)
        peak = re.search(r"peak_rss_kb=(\d+)", done.stdout)
    goal = re.search(r"growth_goal_kb=(\d+)", done.stdout)
    return int(peak.group(1)), int(goal.group(1))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results, memory = sys.argv[1], sys.argv[2]

    compiler = os.environ.get("CXX", "c++")
    version = subprocess.run([compiler, "--version"], capture_output=True,
                             text=True).stdout.splitlines()
    print("Machine: %d cores; compiler: %s"
          % (os.cpu_count() or 0, version[0] if version else compiler))
    print_table(benchmark_rows(results))

    small, goal = memory_run(memory, 1)
    large, _ = memory_run(memory, 200)
    growth = large - small
    print()
    print("Loader peak resident memory: 1 MB input %d KB, 200 MB input %d KB, "
          "growth %d KB (goal <= %d KB: %s)"
          % (small, large, growth, goal, "holds" if growth <= goal
             else "MISSED"))


if __name__ == "__main__":
    main()
