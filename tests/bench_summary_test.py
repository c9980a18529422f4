#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""scripts/bench_summary.py on results written here by hand: repetitions
paired by index, aggregates ignored, rates by bytes, items or time (in any
time unit), both rates of a paired run, medians, spread and the target
mark."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "bench_summary.py")


def run(case, side, rep, family, **fields):
    r = {"name": f"{case}/{side}", "run_name": f"{case}/{side}", "family_index": family,
         "run_type": "iteration", "repetition_index": rep, "real_time": 1.0, "time_unit": "ms"}
    r.update(fields)
    return r


class Summary(unittest.TestCase):
    def summarize(self, benchmarks):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bench_x.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"context": {}, "benchmarks": benchmarks}, f)
            out = subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True,
                                 check=True).stdout
        return {line.split()[0]: line.split()[1:] for line in out.splitlines()[1:]}

    def test_medians_spread_and_target(self):
        # Ratios 1.0, 0.9 and 0.4 by repetition: median 0.90 under 0.95. The
        # runs come in random order and an aggregate claims a far higher rate.
        plugin, base = (100e6, 90e6, 80e6), (100e6, 100e6, 200e6)
        runs = [run("b", "baseline", 0, 1, real_time=1000, time_unit="us")]
        for i in (2, 0, 1):
            runs.append(run("a", "plugin", i, 0, bytes_per_second=plugin[i], target=0.95))
            runs.append(run("a", "baseline", i, 0, bytes_per_second=base[i]))
        runs.append({"name": "a/plugin_median", "run_name": "a/plugin", "family_index": 0,
                     "run_type": "aggregate", "bytes_per_second": 1e12, "real_time": 1})
        runs += [run("b", "plugin", 0, 2), run("b", "plugin", 1, 2),
                 run("b", "baseline", 1, 1, real_time=2.0),
                 run("c", "plugin", 0, 3, items_per_second=3e6),
                 run("c", "baseline", 0, 3, items_per_second=2e6),
                 run("lonely", "plugin", 0, 4)]
        rows = self.summarize(runs)
        self.assertEqual(rows["a"], ["3", "90.0", "100.0", "MB/s", "0.90", "0.40-1.00", "0.95",
                                     "BELOW"])
        # 1 ms against 1000 us, then against 2 ms.
        self.assertEqual(rows["b"], ["2", "-", "-", "1.50", "1.00-2.00"])
        self.assertEqual(rows["c"], ["1", "3.0", "2.0", "M/s", "1.50", "1.50-1.50"])
        self.assertNotIn("lonely", rows)
        self.assertEqual(rows["bench_x"], ["lowest", "median", "0.90"])

    def test_paired_runs(self):
        # Each run carries both sides; ratios 1.2, 0.8 and 1.0 by repetition.
        # A run that stopped with an error has no rates and is left out.
        runs = [run("p", "paired", i, 0, plugin_items_per_second=p, baseline_items_per_second=b,
                    target=1.0)
                for i, (p, b) in enumerate([(12e6, 10e6), (8e6, 10e6), (11e6, 11e6)])]
        runs.append(run("p", "paired", 3, 0, error_occurred=True))
        runs += [run("q", "paired", 0, 1, plugin_bytes_per_second=4e6,
                     baseline_bytes_per_second=5e6, target=0.9),
                 run("r", "paired", 0, 2, real_time=2.0)]
        rows = self.summarize(runs)
        self.assertEqual(rows["p"], ["3", "11.0", "10.0", "M/s", "1.00", "0.80-1.20", "1.00"])
        self.assertEqual(rows["q"], ["1", "4.0", "5.0", "MB/s", "0.80", "0.80-0.80", "0.90",
                                     "BELOW"])
        self.assertNotIn("r", rows)

    def test_target_met_is_not_marked(self):
        rows = self.summarize([run("a", "plugin", 0, 0, bytes_per_second=2e6, target=1.05),
                               run("a", "baseline", 0, 0, bytes_per_second=1e6)])
        self.assertEqual(rows["a"][-2:], ["2.00-2.00", "1.05"])


if __name__ == "__main__":
    unittest.main()
