// Reading benchmarks: each case times the plugin's path through its
// operations table, as a host calls it, next to a baseline doing the least
// work that gives the same bytes, in one run:
//
//   stored   readbytes of a stored file in 64 KiB reads
//            / the same bytes read from the host stream directly
//   zlib_*   readbytes of a zlib-sectored file in 64 KiB reads
//            / zlib inflate of each sector stream into a buffer, one call each
//   dcl_*    readbytes of an imploded sectored file in 64 KiB reads
//            / blast of each sector stream into a buffer
//   lookup   FindFile by name over 100 000 names
//            / the same names hashed three times with mpq_hash_cstring
//   opening  opening (and closing) an archive with 2^20 hash and block entries
//            / reading and decrypting its two tables
//
// Each pair is named <case>/plugin and <case>/baseline; both report the same
// amount of work per iteration (bytes, or names), so the ratio of their
// throughputs is the ratio scripts/bench.sh prints. The archives (text-like
// and binary content, tens of MiB) are made by the test archive builder at
// start and written into the build folder, where they can be inspected.
#include "fuzz/inproc_host.h"
#include "mpq/blast.h"
#include "mpq/fs_mpq.h" // the baselines call the plugin's hash and cipher
#include "tests/builder/mpq_builder.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef MPQ_BENCH_DATA_DIR
#define MPQ_BENCH_DATA_DIR "."
#endif

// The host's view of the records it exchanges with the plugin, beside the
// plugin's own declarations of them in mpq/fs_mpq.h.
namespace host = mpq_plugin;

namespace {

const size_t kChunk = 64 * 1024;
const uint32_t kSectorShift = 3; // 4096-byte sectors, the common tools' default

// ---------------------------------------------------------------- content

// Text-like: words of varying frequency, punctuation and line breaks.
std::vector<uint8_t> text_content(size_t n, uint32_t seed) {
    static const char *words[] = {
        "the",     "of",    "and",        "to",     "a",      "in",       "unit",  "is",
        "that",    "for",   "it",         "as",     "was",    "with",     "be",    "by",
        "on",      "not",   "he",         "this",   "are",    "or",       "his",   "from",
        "at",      "which", "but",        "have",   "an",     "had",      "they",  "you",
        "were",    "their", "one",        "all",    "we",     "can",      "her",   "has",
        "there",   "been",  "if",         "more",   "when",   "will",     "would", "who",
        "so",      "no",    "archive",    "sector", "peon",   "footman",  "gold",  "lumber",
        "tower",   "grunt", "dragon",     "ogre",   "knight", "paladin",  "mage",  "catapult",
        "village", "keep",  "stronghold", "castle", "farm",   "barracks", "mill",  "forge"};
    const size_t nwords = sizeof words / sizeof *words;
    std::vector<uint8_t> out;
    out.reserve(n + 16);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    int col = 0;
    while (out.size() < n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Zipf-like: low indices far more often.
        uint32_t r = uint32_t(s >> 33);
        size_t w = (size_t)((uint64_t)(r % 1000) * (r % 1000) / 1000 * nwords / 1000);
        for (const char *c = words[w]; *c; c++)
            out.push_back(uint8_t(*c));
        col += 1 + (int)strlen(words[w]);
        if ((s >> 20) % 17 == 0) out.push_back(',');
        if (col > 70) {
            out.push_back('.');
            out.push_back('\r');
            out.push_back('\n');
            col = 0;
        } else {
            out.push_back(' ');
        }
    }
    out.resize(n);
    return out;
}

// Binary: records of counters, slowly varying coordinates, small enums and
// a little noise, like the tables and models of a game.
std::vector<uint8_t> binary_content(size_t n, uint32_t seed) {
    std::vector<uint8_t> out;
    out.reserve(n + 32);
    uint32_t s = seed | 1, id = 0;
    float x = 0, y = 0;
    while (out.size() < n) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x += float(int(s & 0xFF) - 128) / 64.0f;
        y += float(int((s >> 8) & 0xFF) - 128) / 64.0f;
        uint8_t rec[24];
        uint32_t kind = (s >> 16) % 6, noise = s >> 24;
        memcpy(rec, &id, 4);
        memcpy(rec + 4, &x, 4);
        memcpy(rec + 8, &y, 4);
        memcpy(rec + 12, &kind, 4);
        uint32_t hp = 100 + kind * 20;
        memcpy(rec + 16, &hp, 4);
        memcpy(rec + 20, &noise, 4);
        out.insert(out.end(), rec, rec + sizeof rec);
        id++;
    }
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------- archives

struct Built {
    mpqb::Archive archive;
    std::vector<uint8_t> content; // unpacked bytes of the archive's main file
    std::string name;             // its name
};

struct Data {
    Built stored, zlib_text, zlib_binary, dcl_text, dcl_binary, lookup, opening;
    std::vector<std::string> names; // lookup names
};

Data *g_data;

void save(const std::string &file, const mpqb::Archive &a) {
    std::string path = std::string(MPQ_BENCH_DATA_DIR) + "/" + file;
    if (!mpqb::write_file(path, a.bytes)) fprintf(stderr, "bench: cannot write %s\n", path.c_str());
}

Built one_file(const std::string &file, const std::string &name, std::vector<uint8_t> content,
               mpqb::Storage storage, mpqb::Packing packing) {
    mpqb::ArchiveSpec spec;
    spec.sector_shift = kSectorShift;
    mpqb::FileSpec f;
    f.name = name;
    f.data = content;
    f.storage = storage;
    f.packing = packing;
    spec.files.push_back(std::move(f));
    Built b{mpqb::build(spec), std::move(content), name};
    save(file, b.archive);
    return b;
}

void make_data() {
    std::error_code ec;
    std::filesystem::create_directories(MPQ_BENCH_DATA_DIR, ec);
    Data *d = new Data;
    using mpqb::Packing;
    using mpqb::Storage;
    std::vector<uint8_t> mixed = binary_content(16u << 20, 1);
    std::vector<uint8_t> text16 = text_content(16u << 20, 2);
    mixed.insert(mixed.end(), text16.begin(), text16.end());
    d->stored = one_file("bench_stored.mpq", "data\\stored.bin", std::move(mixed), Storage::Stored,
                         Packing::None);
    d->zlib_text = one_file("bench_zlib_text.mpq", "data\\text.txt", text_content(24u << 20, 3),
                            Storage::Sectored, Packing::Zlib);
    d->zlib_binary = one_file("bench_zlib_binary.mpq", "data\\table.bin",
                              binary_content(24u << 20, 4), Storage::Sectored, Packing::Zlib);
    d->dcl_text = one_file("bench_dcl_text.mpq", "data\\text.txt", text_content(8u << 20, 5),
                           Storage::Sectored, Packing::Imploded);
    d->dcl_binary = one_file("bench_dcl_binary.mpq", "data\\table.bin", binary_content(8u << 20, 6),
                             Storage::Sectored, Packing::Imploded);

    // 100 000 small stored files with names like a game's.
    {
        static const char *dirs[] = {"units\\human\\", "units\\orc\\", "sound\\voices\\",
                                     "textures\\terrain\\", "data\\maps\\"};
        static const char *ext[] = {".wav", ".blp", ".mdx", ".txt", ".slk"};
        mpqb::ArchiveSpec spec;
        spec.sector_shift = kSectorShift;
        spec.hash_table_size = 1u << 17;
        for (int i = 0; i < 100000; i++) {
            mpqb::FileSpec f;
            f.name = std::string(dirs[i % 5]) + "Element" + std::to_string(i * 7919 % 100003) +
                     "_" + std::to_string(i % 13) + ext[(i / 5) % 5];
            f.data = {uint8_t(i)};
            f.storage = Storage::Stored;
            f.packing = Packing::None;
            d->names.push_back(f.name);
            spec.files.push_back(std::move(f));
        }
        d->lookup.archive = mpqb::build(spec);
        save("bench_lookup.mpq", d->lookup.archive);
    }
    // 2^20 hash and block entries; a few real files and a list file, the
    // rest of the block table unused entries.
    {
        mpqb::ArchiveSpec spec;
        spec.sector_shift = kSectorShift;
        spec.hash_table_size = 1u << 20;
        for (int i = 0; i < 16; i++) {
            mpqb::FileSpec f;
            f.name = "file" + std::to_string(i) + ".txt";
            f.data = text_content(1000, 100 + i);
            spec.files.push_back(std::move(f));
        }
        spec.block_table_padding = (1u << 20) - 17; // 16 files and the list file
        d->opening.archive = mpqb::build(spec);
        save("bench_opening.mpq", d->opening.archive);
    }
    g_data = d;
}

// ---------------------------------------------------------------- helpers

host::Archive *open_archive(iph::MemStream *ms, const mpqb::Archive &a, const char *desc) {
    host::ArchiveOpener opener = iph::bind_plugin();
    if (!opener) return nullptr;
    iph::mem_stream_init(ms, a.bytes.data(), a.bytes.size());
    return opener(&ms->vfs, desc, nullptr);
}

// Reads a whole file through a stream in kChunk reads; returns the bytes
// delivered, and checks them against `expect` when given.
uint64_t plugin_read(host::Archive *a, const char *name, uint8_t *buf,
                     const std::vector<uint8_t> *expect) {
    host::FileLocation loc;
    if (!a->funcs.FindFile(a, &loc, name, nullptr)) return 0;
    host::VFSStream *s = a->funcs.OpenVFS(a, &loc, "rb");
    if (!s) return 0;
    uint64_t total = 0;
    int32_t n;
    bool same = true;
    while ((n = s->readbytes(s, buf, (int32_t)kChunk)) > 0) {
        if (expect && (total + n > expect->size() || memcmp(buf, expect->data() + total, n)))
            same = false;
        total += (uint64_t)n;
    }
    s->close(s);
    return same ? total : 0;
}

void report_bytes(benchmark::State &state, uint64_t bytes) {
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
}

// ---------------------------------------------------------------- file reads

void read_plugin(benchmark::State &state, const Built *b) {
    iph::MemStream ms;
    host::Archive *a = open_archive(&ms, b->archive, "bench.mpq");
    std::vector<uint8_t> buf(kChunk);
    if (!a || plugin_read(a, b->name.c_str(), buf.data(), &b->content) != b->content.size()) {
        state.SkipWithError("the plugin does not read the file back");
        if (a) a->funcs.ClosePath(a);
        return;
    }
    uint64_t total = 0;
    for (auto _ : state) {
        total = plugin_read(a, b->name.c_str(), buf.data(), nullptr);
        benchmark::DoNotOptimize(buf.data());
    }
    a->funcs.ClosePath(a);
    report_bytes(state, total);
}

void stored_baseline(benchmark::State &state, const Built *b) {
    const mpqb::BlockInfo &info = b->archive.blocks[0];
    iph::MemStream ms;
    iph::mem_stream_init(&ms, b->archive.bytes.data(), b->archive.bytes.size());
    std::vector<uint8_t> buf(kChunk);
    for (auto _ : state) {
        for (uint64_t at = 0; at < info.file_size; at += kChunk) {
            uint64_t n = std::min<uint64_t>(kChunk, info.file_size - at);
            ms.vfs.seek(&ms.vfs, info.file_pos + at);
            ms.vfs.readbytes(&ms.vfs, buf.data(), (int32_t)n);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    report_bytes(state, info.file_size);
}

// The sectors of the main file: where each unit's bytes lie, how long it
// unpacks, and whether it is kept at full size.
struct Unit {
    const uint8_t *src;
    uint32_t src_len;
    uint32_t out_len;
    bool raw;
};

std::vector<Unit> sector_units(const Built *b) {
    const mpqb::BlockInfo &info = b->archive.blocks[0];
    std::vector<Unit> units;
    uint32_t sector = b->archive.sector_size;
    for (size_t i = 0; i + 1 < info.sector_offsets.size(); i++) {
        Unit u;
        u.src = b->archive.bytes.data() + info.file_pos + info.sector_offsets[i];
        u.src_len = info.sector_offsets[i + 1] - info.sector_offsets[i];
        u.out_len = (uint32_t)std::min<uint64_t>(sector, info.file_size - i * (uint64_t)sector);
        u.raw = info.unit_raw[i] != 0;
        units.push_back(u);
    }
    return units;
}

// Unpacks every sector of a file into a 64 KiB ring, the way a reader
// would, with `unpack` for the packed ones; sectors stored at full size
// are copied as they are.
template <typename Unpack>
void sector_baseline(benchmark::State &state, const Built *b, Unpack unpack) {
    std::vector<Unit> units = sector_units(b);
    std::vector<uint8_t> buf(kChunk);
    uint64_t total = 0;
    for (const Unit &u : units)
        total += u.out_len;
    for (auto _ : state) {
        size_t at = 0;
        for (const Unit &u : units) {
            if (at + u.out_len > kChunk) at = 0;
            if (u.raw)
                memcpy(buf.data() + at, u.src, u.out_len);
            else
                unpack(u, buf.data() + at);
            at += u.out_len;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    report_bytes(state, total);
}

void zlib_baseline(benchmark::State &state, const Built *b) {
    sector_baseline(state, b, [&](const Unit &u, uint8_t *out) {
        z_stream z;
        memset(&z, 0, sizeof z);
        z.next_in = (Bytef *)u.src + 1; // after the method byte
        z.avail_in = u.src_len - 1;
        z.next_out = out;
        z.avail_out = u.out_len;
        inflateInit2(&z, 15);
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("bad zlib sector");
        inflateEnd(&z);
    });
}

struct BlastState {
    const uint8_t *in;
    uint32_t in_len;
    uint8_t *out;
    uint32_t room;
};

uint32_t blast_in(void *ctx, const uint8_t **buf) {
    BlastState *s = (BlastState *)ctx;
    *buf = s->in;
    uint32_t n = s->in_len;
    s->in_len = 0;
    return n;
}

int blast_out(void *ctx, uint8_t *buf, uint32_t len) {
    BlastState *s = (BlastState *)ctx;
    if (len > s->room) return 1;
    memcpy(s->out, buf, len);
    s->out += len;
    s->room -= len;
    return 0;
}

void dcl_baseline(benchmark::State &state, const Built *b) {
    sector_baseline(state, b, [&](const Unit &u, uint8_t *out) {
        BlastState s{u.src, u.src_len, out, u.out_len};
        if (blast(blast_in, &s, blast_out, &s) != 0 || s.room != 0)
            state.SkipWithError("bad DCL sector");
    });
}

// ---------------------------------------------------------------- lookup

// Names per second, and the bytes of those names per second (the
// throughput that scripts/bench.sh compares, measured on CPU time).
void report_names(benchmark::State &state) {
    uint64_t bytes = 0;
    for (const std::string &n : g_data->names)
        bytes += n.size();
    state.SetItemsProcessed((int64_t)(g_data->names.size() * state.iterations()));
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
}

void lookup_plugin(benchmark::State &state) {
    iph::MemStream ms;
    host::Archive *a = open_archive(&ms, g_data->lookup.archive, "lookup.mpq");
    if (!a) {
        state.SkipWithError("the plugin does not open the archive");
        return;
    }
    host::FileLocation loc;
    for (const std::string &n : g_data->names)
        if (!a->funcs.FindFile(a, &loc, n.c_str(), nullptr)) {
            state.SkipWithError("a name is not found");
            a->funcs.ClosePath(a);
            return;
        }
    for (auto _ : state) {
        int32_t found = 0;
        for (const std::string &n : g_data->names)
            found += a->funcs.FindFile(a, &loc, n.c_str(), nullptr);
        benchmark::DoNotOptimize(found);
    }
    a->funcs.ClosePath(a);
    report_names(state);
}

void lookup_baseline(benchmark::State &state) {
    for (auto _ : state) {
        uint32_t sink = 0;
        for (const std::string &n : g_data->names) {
            sink += mpq_hash_cstring(n.c_str(), HASH_SLOT);
            sink ^= mpq_hash_cstring(n.c_str(), HASH_CHECK_A);
            sink += mpq_hash_cstring(n.c_str(), HASH_CHECK_B);
        }
        benchmark::DoNotOptimize(sink);
    }
    report_names(state);
}

// ---------------------------------------------------------------- opening

uint64_t opening_bytes() {
    const mpqb::Archive &a = g_data->opening.archive;
    return 16ull * (a.hash_table_size + a.block_table_size);
}

void opening_plugin(benchmark::State &state) {
    for (auto _ : state) {
        iph::MemStream ms;
        host::Archive *a = open_archive(&ms, g_data->opening.archive, "opening.mpq");
        if (!a) {
            state.SkipWithError("the plugin does not open the archive");
            break;
        }
        a->funcs.ClosePath(a);
    }
    report_bytes(state, opening_bytes());
}

void opening_baseline(benchmark::State &state) {
    const mpqb::Archive &a = g_data->opening.archive;
    uint32_t hash_key = mpq_hash_cstring("(hash table)", HASH_KEY);
    uint32_t block_key = mpq_hash_cstring("(block table)", HASH_KEY);
    for (auto _ : state) {
        iph::MemStream ms;
        iph::mem_stream_init(&ms, a.bytes.data(), a.bytes.size());
        size_t hbytes = 16 * (size_t)a.hash_table_size, bbytes = 16 * (size_t)a.block_table_size;
        void *h = malloc(hbytes), *b = malloc(bbytes);
        ms.vfs.seek(&ms.vfs, a.hash_table_pos);
        ms.vfs.readbytes(&ms.vfs, h, (int32_t)hbytes);
        mpq_decrypt(h, hbytes, hash_key);
        ms.vfs.seek(&ms.vfs, a.block_table_pos);
        ms.vfs.readbytes(&ms.vfs, b, (int32_t)bbytes);
        mpq_decrypt(b, bbytes, block_key);
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(b);
        free(b);
        free(h);
    }
    report_bytes(state, opening_bytes());
}

// One untimed pass over every archive through both paths before any case
// is timed, so that the first case does not pay for warming the caches and
// page tables of data just written.
void warm_up() {
    Data *d = g_data;
    std::vector<uint8_t> buf(kChunk);
    for (const Built *b :
         {&d->stored, &d->zlib_text, &d->zlib_binary, &d->dcl_text, &d->dcl_binary}) {
        iph::MemStream ms;
        host::Archive *a = open_archive(&ms, b->archive, "warm.mpq");
        if (!a) continue;
        plugin_read(a, b->name.c_str(), buf.data(), nullptr);
        a->funcs.ClosePath(a);
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < b->archive.bytes.size(); i += 4096)
            sink = sink + b->archive.bytes[i];
    }
}

void register_all() {
    Data *d = g_data;
    auto reg = [](const char *name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
    };
    reg("stored/plugin", [d](benchmark::State &s) { read_plugin(s, &d->stored); });
    reg("stored/baseline", [d](benchmark::State &s) { stored_baseline(s, &d->stored); });
    reg("zlib_text/plugin", [d](benchmark::State &s) { read_plugin(s, &d->zlib_text); });
    reg("zlib_text/baseline", [d](benchmark::State &s) { zlib_baseline(s, &d->zlib_text); });
    reg("zlib_binary/plugin", [d](benchmark::State &s) { read_plugin(s, &d->zlib_binary); });
    reg("zlib_binary/baseline", [d](benchmark::State &s) { zlib_baseline(s, &d->zlib_binary); });
    reg("dcl_text/plugin", [d](benchmark::State &s) { read_plugin(s, &d->dcl_text); });
    reg("dcl_text/baseline", [d](benchmark::State &s) { dcl_baseline(s, &d->dcl_text); });
    reg("dcl_binary/plugin", [d](benchmark::State &s) { read_plugin(s, &d->dcl_binary); });
    reg("dcl_binary/baseline", [d](benchmark::State &s) { dcl_baseline(s, &d->dcl_binary); });
    reg("lookup/plugin", lookup_plugin);
    reg("lookup/baseline", lookup_baseline);
    reg("opening/plugin", opening_plugin);
    reg("opening/baseline", opening_baseline);
}

} // namespace

int main(int argc, char **argv) {
    // Each case runs for a second unless told otherwise: on a shared machine
    // the default half second leaves the ratios noisy.
    std::vector<char *> args(argv, argv + argc);
    bool has_min_time = false;
    for (int i = 1; i < argc; i++)
        has_min_time |= strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    static char min_time[] = "--benchmark_min_time=1";
    if (!has_min_time) args.insert(args.begin() + 1, min_time);
    args.push_back(nullptr);
    argc = (int)args.size() - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!iph::bind_plugin()) {
        fprintf(stderr, "bench: the plugin registered no archive opener\n");
        return 1;
    }
    make_data();
    warm_up();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
