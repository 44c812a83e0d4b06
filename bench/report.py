#!/usr/bin/python3
"""Prints one target's benchmark results as two tables, medians with the
spread over repetitions.

Usage: report.py TITLE RESULTS.json [--real-target]
  --real-target: judge the insertions against their targets too; they are
                 set for the real target, i686, alone.

RESULTS.json is Google Benchmark's JSON output with every repetition in it,
run with --benchmark_enable_random_interleaving, so that repetition i of each
benchmark ran in the same round and a ratio is taken within a round.
"""
import collections
import json
import statistics
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

FIND_TARGET = 1.00      # times std::upper_bound
# A table of this many entries is far larger than the caches: both lookups
# wait on memory for the same probes, and 5% either way is the target.
MEMORY_BOUND_ENTRIES = 1_000_000
MEMORY_BOUND_FIND_TARGET = 1.05
INSERT_TARGET = 3.10    # times std::vector::insert
STORE_TARGET = 1.10     # times the store loop over the same bytes


def load(path):
    """{(benchmark, args): {repetition: time in ns}}"""
    with open(path) as f:
        results = json.load(f)
    times = collections.defaultdict(dict)
    for b in results["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, *args = b["run_name"].split("/")
        key = (name, tuple(int(a.split(":")[-1]) for a in args))
        times[key][b.get("repetition_index", 0)] = b["real_time"] * TO_NS[b["time_unit"]]
    return results["context"], times


def time(times, key):
    return f"{statistics.median(times[key].values()):,.1f} ns"


def ratio(times, ours, theirs, target=None):
    """Median of the per-round ratios, their range, and the verdict."""
    rounds = sorted(times[ours].keys() & times[theirs].keys())
    ratios = [times[ours][r] / times[theirs][r] for r in rounds]
    text = f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"
    if target is not None:
        text += " met" if statistics.median(ratios) <= target else " **over**"
    return text


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---:" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


def main():
    title, path = sys.argv[1], sys.argv[2]
    real_target = sys.argv[3:] == ["--real-target"]
    context, times = load(path)
    repetitions = max(len(t) for t in times.values())
    print(f"## {title}")
    print()
    print(f"{context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz, load average "
          f"{', '.join(f'{l:.1f}' for l in context.get('load_avg', []))} at the start; "
          f"median of {repetitions} round{'s' if repetitions != 1 else ''} "
          f"(range over rounds in brackets)")
    print()

    finds = sorted(args for name, args in times if name == "FindRangeTable")
    table(["entries", "hit", "RangeTableFind", "std::upper_bound",
           f"÷ upper_bound (≤ {FIND_TARGET:.2f}; {MEMORY_BOUND_FIND_TARGET:.2f} "
           f"at {MEMORY_BOUND_ENTRIES:,})"],
          [[f"{n:,}", f"{hit}%",
            time(times, ("FindRangeTable", (n, hit))),
            time(times, ("FindUpperBound", (n, hit))),
            ratio(times, ("FindRangeTable", (n, hit)), ("FindUpperBound", (n, hit)),
                  MEMORY_BOUND_FIND_TARGET if n >= MEMORY_BOUND_ENTRIES else FIND_TARGET)]
           for n, hit in finds])

    inserts = sorted(args for name, args in times if name == "InsertRangeTable")
    insert_target = INSERT_TARGET if real_target else None
    store_target = STORE_TARGET if real_target else None
    table(["entries", "RangeTableInsert", "vector::insert", "store loop",
           "÷ vector::insert" + (f" (≤ {INSERT_TARGET:.2f})" if real_target else ""),
           "÷ store loop" + (f" (≤ {STORE_TARGET:.2f})" if real_target else "")],
          [[f"{n:,}",
            time(times, ("InsertRangeTable", (n,))),
            time(times, ("InsertVector", (n,))),
            time(times, ("StoreLoop", (n,))),
            ratio(times, ("InsertRangeTable", (n,)), ("InsertVector", (n,)), insert_target),
            ratio(times, ("InsertRangeTable", (n,)), ("StoreLoop", (n,)), store_target)]
           for (n,) in inserts])


if __name__ == "__main__":
    main()
