// SPDX-License-Identifier: Zlib
// Huffman, IMA ADPCM and sparse decoding speed, each beside plain zlib on
// the same data. The units are the ones the common MPQ tool (smpq, run as a
// command) writes for game-like text, sound files and records with runs of
// zeros, 4096-byte sectors; the zlib units are the same sectors packed by
// the test archive builder, decoded by libdeflate as the plugin does. Each
// case is a pair `<case>/plugin` (our decoders, stage by stage as a reader
// undoes them) and `<case>/baseline` (libdeflate); both count the unpacked
// bytes, so scripts/bench.sh prints their MB/s and the ratio.
//
// bzip2: the plugin's decoder (codec_bzip2) against libbz2 through its
// adapter with the kept state and work area (codec_bzip2_libbz2, the
// plugin's former path), on the same streams, written by libbz2 at block
// size 9 as MPQ writers do: text-like and binary data in 4 KiB and 64 KiB
// sectors, and single units of 100 kB to 1 MB. Each case
// `bzip2/<data>-<unit>/paired` times both sides by turns (bench::run_paired), so
// that both meet the same machine, and states its target ratio of 1.5.
#include "bench/paired.h"

#include <benchmark/benchmark.h>

#include <libdeflate.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/mpq_units.h"
#include "codecs/bzip2.h"

#include <bzlib.h>
#include <time.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using mpqunits::Unit;

struct Case {
    std::vector<Unit> units; // the tool's
    std::vector<Unit> zlib;  // the same sectors as zlib units
    size_t bytes = 0;        // unpacked
};

// Runs smpq with `args` in `dir`; true when it exits with 0.
bool smpq(const std::vector<std::string> &args, const fs::path &dir) {
    std::vector<std::string> all = {"smpq"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    int rc = posix_spawnp(&pid, "smpq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool make_case(const fs::path &dir, const std::string &method, const Bytes &data, Case &c,
               std::string &err) {
    fs::create_directories(dir);
    std::ofstream(dir / "in.bin", std::ios::binary)
        .write((const char *)data.data(), (std::streamsize)data.size());
    fs::remove(dir / "a.mpq");
    if (!smpq({"-c", "-q", "-M", "1", "-C", method, "a.mpq", "in.bin"}, dir)) {
        err = "smpq (Debian package smpq) did not write the archive";
        return false;
    }
    std::ifstream f(dir / "a.mpq", std::ios::binary);
    Bytes ar((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!mpqunits::read_units(ar, "in.bin", c.units, err)) return false;
    // Both paths must give the data back (ADPCM: what the first gives) before they are timed.
    Bytes out, check;
    for (const Unit &u : c.units) {
        Bytes part;
        if (!mpqunits::unpack(u, part)) {
            err = "a unit does not decode";
            return false;
        }
        part.resize(u.expected, 0);
        check.insert(check.end(), part.begin(), part.end());
    }
    if (method.find("ADPCM") == std::string::npos && check != data) {
        err = "the units do not give the data back";
        return false;
    }
    for (size_t at = 0; at < check.size(); at += 4096) {
        Bytes piece(check.begin() + at, check.begin() + std::min(at + 4096, check.size()));
        c.zlib.push_back({mpqf::pack_unit(piece, mpqf::Packing::Zlib), piece.size()});
    }
    c.bytes = check.size();
    return true;
}

void run_plugin(benchmark::State &state, const Case *c) {
    Bytes out(4096), scratch(4096);
    for (auto _ : state) {
        for (const Unit &u : c->units)
            if (mpqunits::unpack_to(u, out.data(), scratch.data()) < 0) {
                state.SkipWithError("decoding failed");
                return;
            }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->bytes);
}

void run_zlib(benchmark::State &state, const Case *c) {
    Bytes out(4096);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const Unit &u : c->zlib) {
            size_t got;
            if (libdeflate_zlib_decompress(d, u.stored.data() + 1, u.stored.size() - 1, out.data(),
                                           u.expected, &got) != LIBDEFLATE_SUCCESS) {
                state.SkipWithError("zlib decoding failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->bytes);
}

// Records of a game with runs of zero bytes between them, as sparse suits.
Bytes zero_runs(size_t n) {
    Bytes b = mpqf::game_record_bytes(n, 21);
    for (size_t at = 0; at < n; at += 700)
        std::fill(b.begin() + at, b.begin() + std::min(n, at + 400), 0);
    return b;
}

// ---------------------------------------------------------------- bzip2

struct Bzip2Case {
    std::vector<Bytes> units; // bzip2 streams
    std::vector<size_t> sizes;
    size_t bytes = 0, largest = 0;
};

// `data` cut into units of `unit` bytes, each a stream libbz2 writes.
Bzip2Case bzip2_case(const Bytes &data, size_t unit) {
    Bzip2Case c;
    for (size_t at = 0; at < data.size(); at += unit) {
        const size_t n = std::min(unit, data.size() - at);
        unsigned len = (unsigned)(n + n / 100 + 600);
        Bytes z(len);
        if (BZ2_bzBuffToBuffCompress((char *)z.data(), &len, (char *)data.data() + at, (unsigned)n,
                                     9, 0, 0) != BZ_OK)
            abort();
        z.resize(len);
        c.units.push_back(z);
        c.sizes.push_back(n);
        c.bytes += n;
        c.largest = std::max(c.largest, n);
    }
    return c;
}

// Every unit of the case once through `fn`; false when one does not give
// its bytes.
bool bzip2_pass(CodecFn fn, const Bzip2Case *c, uint8_t *out) {
    bool sound = true;
    for (size_t i = 0; i < c->units.size(); i++) {
        CodecOutput o;
        sound &=
            fn(out, c->sizes[i], c->units[i].data(), c->units[i].size(), &o) == CODEC_SUCCESS &&
            o.produced == c->sizes[i];
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    return sound;
}

// Both decoders by turns (bench::run_paired), each side a pass over every
// unit of the case, checked and warmed (its kept memory made) before it is
// timed.
void run_bzip2(benchmark::State &state, const Bzip2Case *c) {
    std::shared_ptr<Bytes> out = std::make_shared<Bytes>(c->largest);
    bench::Side sides[2];
    const CodecFn fns[2] = {codec_bzip2, codec_bzip2_libbz2};
    for (int k = 0; k < 2; k++) {
        const CodecFn fn = fns[k];
        sides[k].pass = [fn, c, out] { return bzip2_pass(fn, c, out->data()); };
        sides[k].amount = c->bytes;
        if (!sides[k].pass()) sides[k].error = "a unit did not decode to its bytes";
    }
    bench::run_paired(state, sides[0], sides[1], true, 1.5);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    using mpqf::Wave;
    const size_t kSize = 256 * 1024;
    const struct {
        const char *name, *method;
        Bytes data;
    } inputs[] = {
        {"huffman/text", "HUFFMANN", mpqf::game_text_bytes(kSize, 5)},
        {"huffman/records", "HUFFMANN", mpqf::game_record_bytes(kSize, 6)},
        {"huffman+adpcm/wav-stereo", "HUFFMANN+ADPCM_STEREO",
         mpqf::wave_file(kSize / 4, 2, 16, Wave::Tone, 7)},
        {"huffman+adpcm/wav-mono", "HUFFMANN+ADPCM_MONO",
         mpqf::wave_file(kSize / 2, 1, 16, Wave::Tone, 8)},
        {"adpcm/wav-stereo", "ADPCM_STEREO", mpqf::wave_file(kSize / 4, 2, 16, Wave::Tone, 9)},
        {"adpcm/wav-mono", "ADPCM_MONO", mpqf::wave_file(kSize / 2, 1, 16, Wave::Tone, 10)},
        {"sparse/zero-runs", "SPARSE", zero_runs(kSize)},
    };
    char tmpl[] = "/tmp/mpq-bench-codecs-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("bench_codecs: mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    static std::vector<std::unique_ptr<Case>> cases;
    int k = 0;
    for (const auto &in : inputs) {
        auto c = std::make_unique<Case>();
        std::string err;
        if (!make_case(root / std::to_string(k++), in.method, in.data, *c, err)) {
            fprintf(stderr, "bench_codecs: %s: %s\n", in.name, err.c_str());
            fs::remove_all(root);
            return 1;
        }
        benchmark::RegisterBenchmark((std::string(in.name) + "/plugin").c_str(), run_plugin,
                                     c.get());
        benchmark::RegisterBenchmark((std::string(in.name) + "/baseline").c_str(), run_zlib,
                                     c.get());
        cases.push_back(std::move(c));
    }
    fs::remove_all(root);

    const Bytes text = mpqf::game_text_bytes(1 << 20, 31);
    const Bytes binary = mpqf::game_record_bytes(1 << 20, 32);
    const struct {
        const char *name;
        const Bytes *data;
        size_t unit;
    } bzip2_inputs[] = {
        {"bzip2/text-4k", &text, 4096},        {"bzip2/binary-4k", &binary, 4096},
        {"bzip2/text-64k", &text, 65536},      {"bzip2/binary-64k", &binary, 65536},
        {"bzip2/text-100k", &text, 100000},    {"bzip2/binary-100k", &binary, 100000},
        {"bzip2/text-300k", &text, 300000},    {"bzip2/binary-300k", &binary, 300000},
        {"bzip2/text-1m", &text, text.size()}, {"bzip2/binary-1m", &binary, binary.size()},
    };
    static std::vector<std::unique_ptr<Bzip2Case>> bzip2_cases;
    for (const auto &in : bzip2_inputs) {
        bzip2_cases.push_back(std::make_unique<Bzip2Case>(bzip2_case(*in.data, in.unit)));
        benchmark::RegisterBenchmark((std::string(in.name) + "/paired").c_str(), run_bzip2,
                                     bzip2_cases.back().get());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
