// SPDX-License-Identifier: Zlib
// Two sides of a benchmark case (the plugin's path and its baseline) timed
// by turns in one run, the shape every `<case>/paired` benchmark has: each
// side is made and checked before it is timed, and the run reports both
// rates (plugin_ and baseline_bytes_per_second, or _items_per_second), from
// which scripts/bench_summary.py takes the ratio, and the lowest ratio the
// case is held to (`target`).
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

// One side of a pair, made and checked before it is timed: `pass` does the
// side's work once and says whether it went as it should; `amount` is what
// a pass processes, in bytes or in items. A side that cannot be made
// carries the reason in `error`.
struct Side {
    std::function<bool()> pass;
    uint64_t amount = 0;
    const char *error = nullptr;
};

inline Side failed_side(const char *error) {
    Side s;
    s.error = error;
    return s;
}

inline double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// The two sides of a case timed by turns in one run: each iteration makes
// a turn of each, the side that goes first alternating. The load of this
// shared machine changes from one second to the next, so sides timed one
// after the other for a second each meet different machines; by turns,
// both meet the same. A turn is as many passes of its side as last about a
// millisecond (at least one), timed on the thread's CPU clock, which costs
// about a microsecond to read here. The run reports the rate of each side
// (plugin_ and baseline_bytes_per_second, or _items_per_second), from which
// scripts/bench_summary.py takes the ratio; `target` is the lowest ratio
// the case is held to (0: none).
inline void run_paired(benchmark::State &state, const Side &plugin, const Side &baseline,
                       bool bytes, double target) {
    if (plugin.error || baseline.error) {
        state.SkipWithError(plugin.error ? plugin.error : baseline.error);
        return;
    }
    const Side *sides[2] = {&plugin, &baseline};
    uint64_t passes[2];
    bool sound = true;
    for (int k = 0; k < 2; k++) {
        const double start = thread_seconds();
        sound &= sides[k]->pass();
        const double once = thread_seconds() - start;
        passes[k] = once >= 1e-3 ? 1 : (uint64_t)(1e-3 / std::max(once, 1e-7)) + 1;
    }
    double spent[2] = {0, 0};
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            const int side = first ^ k;
            const double start = thread_seconds();
            for (uint64_t i = 0; i < passes[side]; i++)
                sound &= sides[side]->pass();
            spent[side] += thread_seconds() - start;
        }
        first ^= 1;
    }
    if (!sound) {
        state.SkipWithError("a pass did not do its work");
        return;
    }
    const double n = (double)state.iterations();
    const std::string unit = bytes ? "bytes_per_second" : "items_per_second";
    for (int k = 0; k < 2; k++)
        state.counters[(k == 0 ? "plugin_" : "baseline_") + unit] =
            (double)(sides[k]->amount * passes[k]) * n / spent[k];
    if (target > 0) state.counters["target"] = target;
}

} // namespace bench
