#!/usr/bin/python3
"""Prints the benchmark medians as a table of times and ratios.

Usage: report.py RESULTS.json  (Google Benchmark's JSON output, with
repetitions aggregated)
"""
import json
import sys

# (routine, alternative, target ratio or None)
PAIRS = [
    ("FindRangeTable", "FindUpperBound", 1.00),
    ("FindRangeTable", "FindMap", None),
    ("InsertRangeTable", "InsertVector", 3.0),
]


def main():
    with open(sys.argv[1]) as f:
        results = json.load(f)
    median = {}
    for b in results["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name, size = b["run_name"].split("/")
            median[(name, int(size))] = (b["real_time"], b["time_unit"])

    context = results["context"]
    print(f"{context.get('host_name', '?')}: {context['num_cpus']} CPUs at "
          f"{context['mhz_per_cpu']} MHz; median of {results['benchmarks'][0]['repetitions']} runs")
    print()
    print(f"| {'routine':<16} | {'entries':>9} | {'time':>12} | {'alternative':<14} | {'time':>12} | ratio | target |")
    print(f"|{'-' * 18}|{'-' * 10}:|{'-' * 13}:|{'-' * 16}|{'-' * 13}:|------:|--------|")
    met = True
    for routine, alternative, target in PAIRS:
        for (name, size), (ours, unit) in sorted(median.items()):
            if name != routine or (alternative, size) not in median:
                continue
            theirs, _ = median[(alternative, size)]
            ratio = ours / theirs
            verdict = ""
            if target is not None:
                verdict = f"≤ {target:.2f} " + ("met" if ratio <= target else "over")
                met = met and ratio <= target
            print(f"| {routine:<16} | {size:>9,} | {ours:>9.1f} {unit:<2} | {alternative:<14} "
                  f"| {theirs:>9.1f} {unit:<2} | {ratio:5.2f} | {verdict} |")
    print()
    print("every target met" if met else "a target is not met: see the README on what limits it")


if __name__ == "__main__":
    main()
