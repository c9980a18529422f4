#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Sums up the plugin/baseline pairs of Google Benchmark JSON results.

Usage: scripts/bench_summary.py RESULTS.json...

Benchmarks named `<case>/plugin` and `<case>/baseline` form a pair. A run
with repetitions holds one iteration run per repetition of each benchmark
(told apart by `repetition_index`); the aggregates Google Benchmark adds are
ignored, the medians are taken here. A run's rate is its bytes/second when
the benchmark sets it, else its items/second, else the inverse of its real
time. A benchmark named `<case>/paired` timed both sides by turns in each
of its runs: its rates are the user counters `plugin_bytes_per_second` and
`baseline_bytes_per_second` (or `..._items_per_second`) of one run. Each
repetition gives the ratio plugin / baseline of its two rates, and each
pair prints the median of both rates, the median of those ratios and their
spread (lowest and highest ratio). A plugin (or paired) benchmark that sets
the user counter `target` states the lowest ratio its case should reach; a
case whose median ratio falls below it is marked `BELOW`. The last line of
each file gives its lowest median ratio. Only the standard library is used.
"""
import json
import statistics
import sys


def rate(run):
    """The run's rate and its unit."""
    if "bytes_per_second" in run:
        return float(run["bytes_per_second"]), "MB/s"
    if "items_per_second" in run:
        return float(run["items_per_second"]), "M/s"
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    t = float(run.get("real_time", 0)) * scale.get(run.get("time_unit", "ns"), 1e-9)
    return (1.0 / t if t > 0 else 0.0), None


def paired_side(run, side):
    """One side of a paired run as a run of its own that rate() reads; None
    when the run has no rate for it (a run that stopped with an error)."""
    for counter in ("bytes_per_second", "items_per_second"):
        if f"{side}_{counter}" in run:
            return {counter: run[f"{side}_{counter}"]}
    return None


def pairs(doc):
    """Yields (case, plugin runs, baseline runs) in the order the cases were
    registered (the runs are interleaved at random), the runs of each a dict
    repetition index -> run whose rate rate() reads. The sides of a paired
    case come from its runs' counters."""
    by_name, order = {}, []
    runs = sorted(doc.get("benchmarks", []), key=lambda r: r.get("family_index", 0))
    for run in runs:
        if run.get("run_type", "iteration") != "iteration":
            continue
        name = run.get("run_name", run["name"])
        if name not in by_name:
            by_name[name] = {}
            order.append(name)
        by_name[name][run.get("repetition_index", 0)] = run
    for name in order:
        if name.endswith("/paired"):
            sides = ({}, {})
            for i, r in by_name[name].items():
                p, b = paired_side(r, "plugin"), paired_side(r, "baseline")
                if p and b:
                    sides[0][i] = dict(p, target=r["target"]) if "target" in r else p
                    sides[1][i] = b
            yield name[: -len("/paired")], sides[0], sides[1]
        elif name.endswith("/plugin"):
            case = name[: -len("/plugin")]
            base = by_name.get(case + "/baseline")
            if base:
                yield case, by_name[name], base


def summarize(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # An executable whose filter matched no benchmark leaves the file empty.
    doc = json.loads(text) if text.strip() else {}
    rows, lowest = [], None
    for case, plugin, base in pairs(doc):
        reps = sorted(set(plugin) & set(base))
        ratios, prates, brates, units = [], [], [], set()
        for i in reps:
            p, p_unit = rate(plugin[i])
            b, b_unit = rate(base[i])
            if b <= 0:
                continue
            units |= {p_unit, b_unit}
            prates.append(p)
            brates.append(b)
            ratios.append(p / b)
        if not ratios:
            continue
        med = statistics.median(ratios)
        lowest = med if lowest is None else min(lowest, med)
        unit = units.pop() if len(units) == 1 else None
        targets = [float(r["target"]) for r in plugin.values() if "target" in r]
        target = targets[0] if targets else None
        rows.append(
            (
                case,
                len(ratios),
                statistics.median(prates) / 1e6 if unit else None,
                statistics.median(brates) / 1e6 if unit else None,
                unit or "",
                med,
                min(ratios),
                max(ratios),
                target,
            )
        )
    return rows, lowest


def mb(value):
    return f"{value:12.1f}" if value is not None else f"{'-':>12}"


def main(argv):
    if len(argv) < 2:
        print(f"usage: {argv[0]} RESULTS.json...", file=sys.stderr)
        return 2
    print(
        f"{'pair':<40} {'reps':>4} {'plugin':>12} {'baseline':>12} {'unit':<4} "
        f"{'ratio':>7} {'min-max':>11} {'target':>7}"
    )
    for path in argv[1:]:
        rows, lowest = summarize(path)
        for case, n, p, b, unit, med, lo, hi, target in rows:
            mark = ""
            if target is not None:
                mark = f"{target:7.2f}" + (" BELOW" if med < target else "")
            print(
                f"{case:<40} {n:>4} {mb(p)} {mb(b)} {unit:<4} {med:7.2f} "
                f"{lo:5.2f}-{hi:<5.2f} {mark:>7}".rstrip()
            )
        if lowest is not None:
            exe = path.rsplit("/", 1)[-1].removesuffix(".json")
            print(f"{exe + ' lowest median':<40} {'':>4} {'':>12} {'':>12} {'':<4} {lowest:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
