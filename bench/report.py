#!/usr/bin/env python3
"""Prints the tables of a benchmark run.

    bench/report.py [--smoke] [--memory LABEL=PROGRAM]... RESULTS.json...

Each RESULTS.json is one benchmark program's JSON output, with aggregates
(the medians are used) or without (each benchmark's one run is used). The
programs record in the output's context what to show (bench/BenchSupport.h):

  "pair <lib>" = "<base> <measure>[<bound><ratio>[@<size>]]"
      the library benchmark beside its baseline, as the ratio of their
      medians ("time": real time, "rate": bytes/s where both sides report
      it, else items/s), and the goal where there is one;
  "interleaved <name>" = "<measure>[<bound><ratio>]"
      one benchmark that ran both sides call by call and reports their mean
      times (counters library_us, bare_us) and the ratio (counter ratio);
  "figure <name>" = ""
      printed as measured, with its counters (latencies, say), no baseline;
  "scaling <name>" = "<threads> rate[>=<ratio>]"
      the benchmark's items/s on <threads> threads against its own on one
      thread; the goal is judged only with at least <threads> cores, and
      the row says so when the machine has fewer.

All files go into one table of pairs, then one of figures. --memory runs
PROGRAM (a peak-memory program printing "peak_rss_kb=<KB>
growth_goal_kb=<KB>") for 1 MB and 200 MB, through /usr/bin/time when there
is one, and compares the growth with the goal the program prints. --smoke
says that the figures come from one brief run each and gives no verdicts.
"""
import argparse
import json
import os
import re
import subprocess
import sys

# Keys of a benchmark entry that are not user counters.
STANDARD_KEYS = {
    "name", "family_index", "per_family_instance_index", "run_name",
    "run_type", "repetitions", "repetition_index", "threads", "iterations",
    "real_time", "cpu_time", "time_unit", "aggregate_name", "aggregate_unit",
    "bytes_per_second", "items_per_second", "label", "error_occurred",
    "error_message",
}
TIME_SCALE = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def show_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def show_bytes_rate(rate):
    return "%.0f MB/s" % (rate / 1e6)


def show_items_rate(rate):
    for unit, scale in (("G/s", 1e9), ("M/s", 1e6), ("k/s", 1e3)):
        if rate >= scale:
            return "%.3g %s" % (rate / scale, unit)
    return "%.3g /s" % rate


# The counters an interleaved benchmark reports for the table of pairs.
INTERLEAVED_KEYS = {"library_us", "bare_us", "ratio"}


def show_counter(name, value):
    if name.endswith("_us"):
        return "%s %s" % (name[:-len("_us")].replace("_", " "),
                          show_time(value * 1e3))
    if name == "ratio":
        return "ratio %.2fx" % value
    return "%s %.3g" % (name, value)


def parse_goal(text):
    """'time<=1.10@1000' -> ('time', '<=', 1.10, 1000); 'rate' -> (...)."""
    match = re.fullmatch(r"(time|rate)(?:(<=|>=)([0-9.]+)(?:@(\d+))?)?", text)
    if match is None:
        raise ValueError("unreadable goal: %r" % text)
    measure, bound, ratio, size = match.groups()
    return (measure, bound, float(ratio) if ratio else None,
            int(size) if size else None)


def parse_pairing(text):
    """'Store.GetHit/base time<=1.10' -> ('Store.GetHit/base', goal)."""
    base, _, goal = text.partition(" ")
    return base, parse_goal(goal or "time")


def run_time_ns(run):
    return run["real_time"] * TIME_SCALE[run["time_unit"]]


def variant_of(name, prefix):
    """The part of `name` after `prefix` ("", "/100", "/real_time/threads:2"),
    or None when `name` is not one of `prefix`'s runs."""
    if name == prefix:
        return ""
    if name.startswith(prefix + "/"):
        return name[len(prefix):]
    return None


def shown_variant(variant):
    return "/".join(part for part in variant.split("/")
                    if part and part != "real_time")


def variant_key(variant):
    return [int(n) for n in re.findall(r"\d+", shown_variant(variant))]


def variant_size(variant):
    parts = shown_variant(variant).split("/")
    return int(parts[0]) if parts[0].isdigit() else None


def verdict(goal, ratio, variant, smoke):
    measure, bound, limit, size = goal
    if bound is None:
        return "", ""
    if size is not None and variant_size(variant) != size:
        return "", ""
    text = "%s %.2fx" % (bound, limit)
    if smoke:
        return text, ""
    ok = ratio <= limit if bound == "<=" else ratio >= limit
    return text, "holds" if ok else "MISSED"


class Results:
    """The runs and the recorded pairs of every file, in file order."""

    def __init__(self, paths):
        self.runs = {}  # run name -> its median (or its one run)
        self.order = {}  # run name -> (file index, family index)
        self.pairs = []  # (lib name, base name, goal)
        self.interleaved = []  # (name, goal)
        self.figures = []  # names
        self.scalings = []  # (name, threads, goal)
        self.errors = {}  # run name -> message
        for index, path in enumerate(paths):
            self.load(index, path)

    def load(self, index, path):
        with open(path) as f:
            results = json.load(f)
        entries = results.get("benchmarks", [])
        have_medians = any(r.get("aggregate_name") == "median"
                           for r in entries)
        for run in entries:
            name = run["run_name"]
            if run.get("error_occurred"):
                self.errors[name] = run.get("error_message", "")
                continue
            wanted = (run.get("aggregate_name") == "median" if have_medians
                      else run.get("run_type") == "iteration")
            if wanted:
                self.runs[name] = run
                self.order[name] = (index, run.get("family_index", 0))
        for key, value in results.get("context", {}).items():
            if key.startswith("pair "):
                base, goal = parse_pairing(value)
                self.pairs.append((key[len("pair "):], base, goal))
            elif key.startswith("interleaved "):
                self.interleaved.append((key[len("interleaved "):],
                                         parse_goal(value or "time")))
            elif key.startswith("figure "):
                self.figures.append(key[len("figure "):])
            elif key.startswith("scaling "):
                threads, _, goal = value.partition(" ")
                self.scalings.append((key[len("scaling "):], int(threads),
                                      parse_goal(goal or "rate")))

    def variants(self, prefix):
        """(variant, run) of every run of `prefix`, in size order."""
        found = []
        for name, run in self.runs.items():
            variant = variant_of(name, prefix)
            if variant is not None:
                found.append((variant, run))
        return sorted(found, key=lambda item: variant_key(item[0]))

    def first(self, prefix):
        """Where the first run of `prefix` came in the run."""
        places = [self.order[name] for name in self.runs
                  if variant_of(name, prefix) is not None]
        return min(places) if places else (sys.maxsize, 0)


def family(name):
    return name[:-len("/lib")] if name.endswith("/lib") else name


def pair_rows(results, smoke):
    rows = []
    for lib_name, base_name, goal in results.pairs:
        for variant, lib in results.variants(lib_name):
            base = results.runs.get(base_name + variant)
            if base is None:
                continue
            if goal[0] == "rate":
                key = ("bytes_per_second" if "bytes_per_second" in lib and
                       "bytes_per_second" in base else "items_per_second")
                show = (show_bytes_rate if key == "bytes_per_second"
                        else show_items_rate)
                ratio = lib[key] / base[key]
                shown = (show(lib[key]), show(base[key]),
                         "%.2fx rate" % ratio)
            else:
                ratio = run_time_ns(lib) / run_time_ns(base)
                shown = (show_time(run_time_ns(lib)),
                         show_time(run_time_ns(base)), "%.2fx time" % ratio)
            rows.append(((results.first(lib_name), lib_name,
                          variant_key(variant)),
                         (family(lib_name), shown_variant(variant)) + shown +
                         verdict(goal, ratio, variant, smoke)))
    for name, goal in results.interleaved:
        for variant, run in results.variants(name):
            if "ratio" not in run:
                continue
            ratio = run["ratio"]
            shown = (show_time(run["library_us"] * 1e3),
                     show_time(run["bare_us"] * 1e3), "%.2fx time" % ratio)
            rows.append(((results.first(name), name, variant_key(variant)),
                         (name, shown_variant(variant)) + shown +
                         verdict(goal, ratio, variant, smoke)))
    cores = os.cpu_count() or 0
    for name, threads, goal in results.scalings:
        many = one = None
        for variant, run in results.variants(name):
            counts = re.findall(r"threads:(\d+)", variant)
            count = int(counts[0]) if counts else 1
            if count == threads:
                many = run
            elif count == 1:
                one = run
        if many is None or one is None:
            continue
        ratio = many["items_per_second"] / one["items_per_second"]
        shown_goal, judged = verdict(goal, ratio, "", smoke)
        shown_ratio = "%.2fx rate" % ratio
        if cores < threads:
            # Fewer cores than threads: the ratio says nothing of scaling.
            shown_ratio = "n/a"
            if shown_goal:
                judged = "skipped: %d cores < %d" % (cores, threads)
        rows.append(((results.first(name), name + " scaling", [threads]),
                     (name + " scaling", "%d vs 1 thread" % threads,
                      show_items_rate(many["items_per_second"]),
                      show_items_rate(one["items_per_second"]),
                      shown_ratio, shown_goal, judged)))
    rows.sort(key=lambda row: row[0])
    return [row[1] for row in rows]


def figure_rows(results):
    interleaved = {name for name, _ in results.interleaved}
    rows = []
    for name in results.figures:
        # An interleaved run's time covers both sides; the table has it.
        skipped = INTERLEAVED_KEYS if name in interleaved else set()
        for variant, run in results.variants(name):
            if "bytes_per_second" in run:
                rate = show_bytes_rate(run["bytes_per_second"])
            elif "items_per_second" in run:
                rate = show_items_rate(run["items_per_second"])
            else:
                rate = ""
            counters = [show_counter(key, value)
                        for key, value in sorted(run.items())
                        if key not in STANDARD_KEYS and key not in skipped and
                        isinstance(value, (int, float))]
            time = "" if skipped else show_time(run_time_ns(run))
            rows.append(((results.first(name), name, variant_key(variant)),
                         (name, shown_variant(variant), time, rate,
                          ", ".join(counters))))
    rows.sort(key=lambda row: row[0])
    return [row[1] for row in rows]


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header])
              for i in range(len(header))]

    def line(r):
        return "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()

    print(line(header))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))


def memory_run(program, megabytes):
    """(peak resident KB, growth goal KB) of one run over `megabytes`."""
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


def memory_rows(memories):
    rows = []
    for label, program in memories:
        small, goal = memory_run(program, 1)
        large, _ = memory_run(program, 200)
        growth = large - small
        rows.append((label, "%d KB" % small, "%d KB" % large,
                     "%d KB" % growth, "<= %d KB" % goal,
                     "holds" if growth <= goal else "MISSED"))
    return rows


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("results", nargs="+", metavar="RESULTS.json")
    parser.add_argument("--memory", action="append", default=[],
                        metavar="LABEL=PROGRAM")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    memories = []
    for text in args.memory:
        label, sep, program = text.partition("=")
        if not sep:
            parser.error("--memory wants LABEL=PROGRAM, not %r" % text)
        memories.append((label, program))

    compiler = os.environ.get("CXX", "c++")
    version = subprocess.run([compiler, "--version"], capture_output=True,
                             text=True).stdout.splitlines()
    print("Machine: %d cores; compiler: %s"
          % (os.cpu_count() or 0, version[0] if version else compiler))
    if args.smoke:
        print("Smoke run: one brief run of each benchmark; the figures mean "
              "nothing and no goal is judged.")
    results = Results(args.results)
    print_table(("Benchmark", "Size", "Library", "Baseline", "Ratio", "Goal",
                 ""), pair_rows(results, args.smoke))
    figures = figure_rows(results)
    if figures:
        print()
        print_table(("Figure", "Size", "Time", "Rate", "Counters"), figures)
    if memories:
        print()
        print_table(("Peak resident memory", "1 MB", "200 MB", "Growth",
                     "Goal", ""), memory_rows(memories))
    if results.errors:
        print()
        for name, message in sorted(results.errors.items()):
            print("FAILED: %s: %s" % (name, message))
        sys.exit(1)


if __name__ == "__main__":
    main()
