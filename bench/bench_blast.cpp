// SPDX-License-Identifier: Zlib
// DCL implode decoding speed: the plugin's decoder against the reference
// decoder of the tests, side by side in one run on the same streams. The
// streams come from the test archive builder's encoder: text-like, binary
// and mixed data in both literal modes and with every dictionary code,
// decoded whole (one reader block) or as 4096-byte units the way sectors
// are. Each case is a pair `<case>/plugin` and `<case>/baseline`;
// scripts/bench.sh sums the pairs up.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/blast.h"
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/ref_blast.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Decoder = int (*)(blast_reader, void *, blast_writer, void *);

constexpr size_t kDataSize = 256 * 1024;

Bytes make_data(const std::string &kind) {
    if (kind == "text") return mpqf::game_text_bytes(kDataSize, 12345);
    if (kind == "binary") return mpqf::game_record_bytes(kDataSize, 12345);
    std::mt19937 rng(12345);
    Bytes b; // mixed: text and binary in pieces of 1 to 4 KiB
    for (uint32_t i = 0; b.size() < kDataSize; i++) {
        size_t n = 1024 + rng() % 3072;
        Bytes piece = rng() % 2 ? mpqf::game_text_bytes(n, i) : mpqf::game_record_bytes(n, i);
        b.insert(b.end(), piece.begin(), piece.end());
    }
    b.resize(kDataSize);
    return b;
}

struct Input {
    const Bytes *stream;
    bool given;
};

uint32_t read_all(void *ctx, const uint8_t **buf) {
    Input &in = *(Input *)ctx;
    if (in.given) return 0;
    in.given = true;
    *buf = in.stream->data();
    return (uint32_t)in.stream->size();
}

struct Output {
    uint8_t *at;
};

int write_out(void *ctx, uint8_t *buf, uint32_t len) {
    Output &out = *(Output *)ctx;
    memcpy(out.at, buf, len);
    out.at += len;
    return 0;
}

struct Case {
    std::vector<Bytes> streams; // one per unit
    Bytes data;
};

// Decodes every unit of a case into `out`; false when a unit fails.
bool decode_case(Decoder dec, const Case &c, uint8_t *out) {
    Output o{out};
    for (const Bytes &s : c.streams) {
        Input in{&s, false};
        if (dec(read_all, &in, write_out, &o) != 0) return false;
    }
    return true;
}

void run_case(benchmark::State &state, Decoder dec, const Case *c) {
    Bytes out(c->data.size());
    for (auto _ : state) {
        if (!decode_case(dec, *c, out.data())) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->data.size());
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    static std::vector<std::unique_ptr<Case>> cases;
    for (const char *kind : {"text", "binary", "mixed"}) {
        Bytes data = make_data(kind);
        for (int mode = 0; mode <= 1; mode++) {
            for (int dict = 4; dict <= 6; dict++) {
                for (bool units : {false, true}) {
                    if (units && std::string(kind) != "mixed") continue;
                    auto c = std::make_unique<Case>();
                    c->data = data;
                    size_t step = units ? (size_t)DCL_WINDOW_SIZE : data.size();
                    for (size_t at = 0; at < data.size(); at += step) {
                        Bytes piece(data.begin() + (ptrdiff_t)at,
                                    data.begin() + (ptrdiff_t)std::min(at + step, data.size()));
                        c->streams.push_back(mpqf::dcl_implode(piece, mode, dict));
                    }
                    // Both decoders must give the data back before they are timed.
                    Bytes check(data.size());
                    for (Decoder dec : {(Decoder)blast, (Decoder)ref::blast}) {
                        std::fill(check.begin(), check.end(), 0);
                        if (!decode_case(dec, *c, check.data()) || check != data) {
                            fprintf(stderr, "bench_blast: %s mode %d dict %d does not round-trip\n",
                                    kind, mode, dict);
                            return 1;
                        }
                    }
                    std::string stem = std::string("blast/") + kind + (units ? "-units" : "") +
                                       "/lit" + std::to_string(mode) + "/dict" +
                                       std::to_string(dict);
                    benchmark::RegisterBenchmark((stem + "/plugin").c_str(), run_case,
                                                 (Decoder)blast, c.get());
                    benchmark::RegisterBenchmark((stem + "/baseline").c_str(), run_case,
                                                 (Decoder)ref::blast, c.get());
                    cases.push_back(std::move(c));
                }
            }
        }
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
