// SPDX-License-Identifier: Zlib
// Reading benchmarks: each case times the plugin's path through its
// operations table, as a host calls it, next to the limit of that path: the
// least work that gives the same bytes, done by the decoder the plugin uses,
// on the same units, in one run.
//
//   <kind>_<sector>  readbytes of the file in 64 KiB reads, 4 KiB or 64 KiB
//            sectors (or one single unit), next to its limit over the same
//            units: memcpy for stored plain files, memcpy and mpq_decrypt
//            for stored encrypted ones, libdeflate alone for zlib, the
//            plugin's own DCL decoder for DCL (by method byte and by the
//            imploded flag); in the extended reading, libbz2 alone
//            (BZ2_bzBuffToBuffDecompress) for bzip2 and liblzma alone (one
//            .lzma decoder, made once, for every unit) for LZMA
//   sparse_zlib_4k, _64k  the same in the extended reading for records
//            with runs of zero bytes, every sector coded sparse then zlib
//            (mask 0x22) / libdeflate into a buffer of the sector's length,
//            then the plugin's sparse decoder (the chain through the zlib
//            library and the one sparse decoder there is)
//   sparse_4k, _64k  the same records, every sector coded sparse alone
//            (mask 0x20) / the plugin's sparse decoder alone
//   checksums  readbytes of a zlib file with sector checksums
//            / the same file without them: the cost of verifying them
//   small1_*, small64_*  sequential 1- and 64-byte reads of a stored file,
//            its archive served from a file or from memory
//            / the same reads from the host stream, a seek and a read each
//            (what each such read cost the plugin when it read stored files
//            straight from the host every time)
//   random   4 KiB reads at random places of a zlib file with 4 KiB sectors
//            / libdeflate of the sectors those reads cover
//   random_stored_64k  4 KiB reads at random places of a plain stored file
//            with 64 KiB sectors / the same reads from the host stream, a
//            seek and a read each
//   lookup   FindFile by name over 100 000 names
//            / the same names hashed three times with mpq_hash_cstring
//   lookup_miss_50, _90, _99
//            FindFile of names that are not there, in hash tables of 2^16
//            slots 50 %, 90 % and 99 % full
//            / the same names looked up by the reference probe, one slot at
//            a time with a wrap test (tests/support/ref_probe.h), in a
//            function of FindFile's shape called through a pointer as the
//            host calls FindFile: each side hashes the name once (its three
//            hashes in one pass), probes, reads the block entry found and
//            fills the location; both probe the same opened archive
//   opening  opening (and closing) an archive with 2^20 hash and block entries
//            / reading and decrypting its two tables
//   zlib_text_single_20m  readbytes of a 20 MiB single zlib unit, larger than
//            a unit whose buffer is made at once, in 64 KiB reads
//            / libdeflate alone on the same unit
//   decrypt  mpq_decrypt over 64 KiB
//            / the word-by-word loop of the format (tests/support/ref_decrypt.h)
//   enumerate_1000, _100000
//            EnumerateFiles of every name of a list file of 1 000 or 100 000
//            names (a pattern that matches them all)
//            / the same callbacks made from an array of the names and sizes
//   lookup_hit_50, _90, _99
//            FindFile of names that are there, in the tables of lookup_miss_*
//            / the same names looked up as in lookup_miss_*
//   buildhash_crowded
//            opening, BuildHash and closing of an archive whose 2^18 hash
//            entries are all used, with 100 000 list-file names, half of them
//            not in the archive
//            / the same with the same files in a table of 2^19 entries
//
// The reads of a file (<kind>_<sector>, zlib_text_single_20m, checksums),
// the lookups (lookup, lookup_miss_*, lookup_hit_*) and decrypt time their
// two sides by turns in one benchmark, <case>/paired, a turn of about a
// millisecond of each side per iteration on the thread's CPU clock
// (run_paired), and report both rates; the cases held to the lowest ratio
// they must reach report it as `target`. The other cases are pairs of
// benchmarks, <case>/plugin and <case>/baseline, that report the same
// amount of work per iteration (bytes, or names). Either way the ratio of
// the two throughputs is the ratio scripts/bench.sh prints. The archives
// (text-like and binary content, several MiB each) are made by the test
// archive builder at start and written into the build folder, where they
// can be inspected.
#include "tests/support/inproc_host.h"
#include "mpq/archive.h" // the baselines call the plugin's hash and cipher, and read its tables
#include "codecs/blast.h"
#include "codecs/sparse.h"
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/ref_decrypt.h"
#include "tests/support/ref_probe.h"
#include "bench/paired.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifndef MPQ_BENCH_DATA_DIR
#define MPQ_BENCH_DATA_DIR "."
#endif

// The host's view of the records it exchanges with the plugin, beside the
// plugin's own declarations of them in mpq/host_records.h.
namespace host = mpq_plugin;

namespace {

using bench::failed_side;
using bench::run_paired;
using bench::Side;
using bench::thread_seconds;

const size_t kChunk = 64 * 1024;
const uint32_t kSectorShift = 3;      // 4096-byte sectors, the common tools' default
const uint32_t kLargeSectorShift = 7; // 64 KiB sectors
const size_t kContent = 8u << 20;

// ---------------------------------------------------------------- archives

struct Built {
    mpqf::Archive archive;
    std::vector<uint8_t> content; // unpacked bytes of the archive's main file
    std::string name;             // its name
    bool extended = false;        // opened in the extended reading
};

// The limit a case's plugin path is measured against.
enum class Limit { Copy, Decrypt, Libdeflate, Dcl, Bzip2, Lzma, Sparse, SparseZlib };

struct ReadCase {
    std::string name;
    Built built;
    Limit limit;
};

// Loads of the hash tables that lookups miss in, in percent.
const int kMissLoads[] = {50, 90, 99};
const uint32_t kMissTableSize = 1u << 16;
const int kMissNames = 2000;

struct Data {
    std::vector<ReadCase> reads;
    Built zlib_crc, zlib_plain; // the checksums pair
    Built lookup, opening;
    std::vector<std::string> names; // lookup names
    Built miss[3];                  // one per kMissLoads
    std::vector<std::string> missing;
};

Data *g_data;

void save(const std::string &file, const mpqf::Archive &a) {
    std::string path = std::string(MPQ_BENCH_DATA_DIR) + "/" + file;
    if (!mpqf::write_file(path, a.bytes)) fprintf(stderr, "bench: cannot write %s\n", path.c_str());
}

// The sparse coding of `d`: its length, big-endian, then zero runs of 3 to
// 130 bytes as one control byte each and the bytes between them as literal
// runs of 1 to 128.
std::vector<uint8_t> sparse_of(const std::vector<uint8_t> &d) {
    const size_t n = d.size();
    std::vector<uint8_t> out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    auto zeros_at = [&](size_t i) {
        size_t z = 0;
        while (i + z < n && z < 130 && d[i + z] == 0)
            z++;
        return z;
    };
    for (size_t i = 0; i < n;) {
        size_t z = zeros_at(i);
        if (z >= 3) {
            out.push_back(uint8_t(z - 3));
            i += z;
            continue;
        }
        size_t lit = 0;
        while (i + lit < n && lit < 128 && zeros_at(i + lit) < 3)
            lit++;
        out.push_back(uint8_t(0x80 | (lit - 1)));
        out.insert(out.end(), d.begin() + long(i), d.begin() + long(i + lit));
        i += lit;
    }
    return out;
}

// A sectored file whose every sector is coded sparse, then zlib when
// `zlib` (mask 0x22), else sparse alone (0x20), or stored at full length
// when that is not shorter; opened in the extended reading.
Built sparse_file(const std::string &file, const std::string &name, std::vector<uint8_t> content,
                  uint32_t sector_shift, bool zlib) {
    mpqf::ArchiveSpec spec;
    spec.sector_shift = (uint16_t)sector_shift;
    mpqf::FileSpec f = mpqf::file(name, content, mpqf::Storage::Sectored, mpqf::Packing::Zlib);
    const size_t sector = 512u << sector_shift;
    for (size_t at = 0; at < content.size(); at += sector) {
        std::vector<uint8_t> piece(content.begin() + long(at),
                                   content.begin() + long(std::min(content.size(), at + sector)));
        std::vector<uint8_t> unit = sparse_of(piece);
        if (zlib)
            unit = mpqf::pack_unit(unit, mpqf::Packing::Zlib);
        else
            unit.insert(unit.begin(), 0);
        unit[0] = zlib ? 0x22 : 0x20;
        f.units.push_back(unit.size() < piece.size() ? unit : piece);
    }
    spec.files.push_back(std::move(f));
    Built b{mpqf::build(spec), std::move(content), name, true};
    save(file, b.archive);
    return b;
}

Built one_file(const std::string &file, const std::string &name, std::vector<uint8_t> content,
               uint32_t sector_shift, mpqf::Storage storage, mpqf::Packing packing,
               bool encrypted = false, bool sector_crc = false) {
    mpqf::ArchiveSpec spec;
    spec.sector_shift = (uint16_t)sector_shift;
    mpqf::FileSpec f =
        mpqf::file(name, content, storage, packing, encrypted ? mpqf::Key::Name : mpqf::Key::None);
    f.sector_crc = sector_crc;
    spec.files.push_back(std::move(f));
    Built b{mpqf::build(spec), std::move(content), name};
    save(file, b.archive);
    return b;
}

void make_data() {
    std::error_code ec;
    std::filesystem::create_directories(MPQ_BENCH_DATA_DIR, ec);
    Data *d = new Data;
    using mpqf::Packing;
    using mpqf::Storage;
    const std::vector<uint8_t> text = mpqf::game_text_bytes(kContent, 3),
                               binary = mpqf::game_record_bytes(kContent, 4);
    std::vector<uint8_t> mixed = mpqf::game_record_bytes(kContent / 2, 1);
    std::vector<uint8_t> half_text = mpqf::game_text_bytes(kContent / 2, 2);
    mixed.insert(mixed.end(), half_text.begin(), half_text.end());
    struct Kind {
        const char *name;
        const std::vector<uint8_t> *content;
        Storage storage;
        Packing packing;
        bool encrypted;
        Limit limit;
    };
    const Kind kinds[] = {
        {"stored", &mixed, Storage::Stored, Packing::None, false, Limit::Copy},
        {"stored_enc", &mixed, Storage::Stored, Packing::None, true, Limit::Decrypt},
        {"zlib_text", &text, Storage::Sectored, Packing::Zlib, false, Limit::Libdeflate},
        {"zlib_binary", &binary, Storage::Sectored, Packing::Zlib, false, Limit::Libdeflate},
        {"dcl_method_text", &text, Storage::Sectored, Packing::DclMethod, false, Limit::Dcl},
        {"dcl_imploded_text", &text, Storage::Sectored, Packing::Imploded, false, Limit::Dcl},
        {"dcl_imploded_binary", &binary, Storage::Sectored, Packing::Imploded, false, Limit::Dcl},
        {"zlib_text", &text, Storage::SingleUnit, Packing::Zlib, false, Limit::Libdeflate},
        {"dcl_imploded_text", &text, Storage::SingleUnit, Packing::Imploded, false, Limit::Dcl},
        {"bzip2_text", &text, Storage::Sectored, Packing::Bzip2, false, Limit::Bzip2},
        {"bzip2_binary", &binary, Storage::Sectored, Packing::Bzip2, false, Limit::Bzip2},
        {"lzma_text", &text, Storage::Sectored, Packing::Lzma, false, Limit::Lzma},
        {"lzma_binary", &binary, Storage::Sectored, Packing::Lzma, false, Limit::Lzma},
    };
    for (const Kind &k : kinds) {
        bool single = k.storage == Storage::SingleUnit;
        for (uint32_t shift : {kSectorShift, kLargeSectorShift}) {
            if (single && shift != kSectorShift) continue;
            std::string name = std::string(k.name) + (single                  ? "_single"
                                                      : shift == kSectorShift ? "_4k"
                                                                              : "_64k");
            d->reads.push_back({name,
                                one_file("bench_" + name + ".mpq", "data\\file.bin", *k.content,
                                         shift, k.storage, k.packing, k.encrypted),
                                k.limit});
            d->reads.back().built.extended =
                k.packing == Packing::Bzip2 || k.packing == Packing::Lzma;
        }
    }
    // Records with runs of zero bytes between them, as sparse suits.
    std::vector<uint8_t> zero_runs = mpqf::game_record_bytes(kContent, 21);
    for (size_t at = 0; at < zero_runs.size(); at += 700)
        std::fill(zero_runs.begin() + long(at),
                  zero_runs.begin() + long(std::min(zero_runs.size(), at + 400)), 0);
    for (bool zlib : {true, false})
        for (uint32_t shift : {kSectorShift, kLargeSectorShift}) {
            std::string name = std::string(zlib ? "sparse_zlib" : "sparse") +
                               (shift == kSectorShift ? "_4k" : "_64k");
            d->reads.push_back(
                {name,
                 sparse_file("bench_" + name + ".mpq", "data\\file.bin", zero_runs, shift, zlib),
                 zlib ? Limit::SparseZlib : Limit::Sparse});
        }
    // A single unit past the size from which a unit's buffer grows with
    // its data.
    d->reads.push_back({"zlib_text_single_20m",
                        one_file("bench_zlib_text_single_20m.mpq", "data\\file.bin",
                                 mpqf::game_text_bytes(20u << 20, 5), kSectorShift,
                                 Storage::SingleUnit, Packing::Zlib),
                        Limit::Libdeflate});
    d->zlib_crc = one_file("bench_checksums.mpq", "data\\text.txt", text, kSectorShift,
                           Storage::Sectored, Packing::Zlib, false, true);
    d->zlib_plain = one_file("bench_no_checksums.mpq", "data\\text.txt", text, kSectorShift,
                             Storage::Sectored, Packing::Zlib);

    // 100 000 small stored files with names like a game's.
    {
        static const char *dirs[] = {"units\\human\\", "units\\orc\\", "sound\\voices\\",
                                     "textures\\terrain\\", "data\\maps\\"};
        static const char *ext[] = {".wav", ".blp", ".mdx", ".txt", ".slk"};
        mpqf::ArchiveSpec spec;
        spec.sector_shift = kSectorShift;
        spec.hash_table_size = 1u << 17;
        for (int i = 0; i < 100000; i++) {
            mpqf::FileSpec f = mpqf::file(std::string(dirs[i % 5]) + "Element" +
                                              std::to_string(i * 7919 % 100003) + "_" +
                                              std::to_string(i % 13) + ext[(i / 5) % 5],
                                          {uint8_t(i)}, Storage::Stored, Packing::None);
            d->names.push_back(f.name);
            spec.files.push_back(std::move(f));
        }
        d->lookup.archive = mpqf::build(spec);
        save("bench_lookup.mpq", d->lookup.archive);
    }
    // Hash tables filled to each load by the builder's own placing (linear
    // probing from the slot hash), and names that none of them holds.
    for (int k = 0; k < 3; k++) {
        mpqf::ArchiveSpec spec;
        spec.sector_shift = kSectorShift;
        spec.hash_table_size = kMissTableSize;
        spec.listfile = false;
        const uint32_t files = (uint32_t)((uint64_t)kMissTableSize * kMissLoads[k] / 100);
        for (uint32_t i = 0; i < files; i++) {
            spec.files.push_back(mpqf::file("units\\Element" + std::to_string(i) + ".mdx",
                                            {uint8_t(i)}, Storage::Stored, Packing::None));
        }
        d->miss[k].archive = mpqf::build(spec);
        save("bench_lookup_miss_" + std::to_string(kMissLoads[k]) + ".mpq", d->miss[k].archive);
    }
    for (int i = 0; i < kMissNames; i++)
        d->missing.push_back("sound\\Missing" + std::to_string(i) + ".wav");
    // 2^20 hash and block entries; a few real files and a list file, the
    // rest of the block table unused entries.
    {
        mpqf::ArchiveSpec spec;
        spec.sector_shift = kSectorShift;
        spec.hash_table_size = 1u << 20;
        for (int i = 0; i < 16; i++) {
            spec.files.push_back(mpqf::file("file" + std::to_string(i) + ".txt",
                                            mpqf::game_text_bytes(1000, 100 + i)));
        }
        spec.block_table_padding = (1u << 20) - 17; // 16 files and the list file
        d->opening.archive = mpqf::build(spec);
        save("bench_opening.mpq", d->opening.archive);
    }
    g_data = d;
}

// ---------------------------------------------------------------- helpers

host::Archive *open_archive(inproc_host::MemStream *ms, const mpqf::Archive &a, const char *desc,
                            bool extended = false) {
    host::ArchiveOpener opener = inproc_host::bind_plugin();
    if (!opener) return nullptr;
    *ms = inproc_host::MemStream(a.bytes.data(), a.bytes.size());
    inproc_host::state().extended = extended ? 1.0f : 0.0f;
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

// An archive the plugin opened, for as long as a side holds it.
struct HeldArchive {
    inproc_host::MemStream ms;
    host::Archive *a = nullptr;
    ~HeldArchive() {
        if (a) a->funcs.ClosePath(a);
    }
};

std::shared_ptr<HeldArchive> hold_archive(const mpqf::Archive &archive, const char *desc,
                                          bool extended = false) {
    std::shared_ptr<HeldArchive> h = std::make_shared<HeldArchive>();
    h->a = open_archive(&h->ms, archive, desc, extended);
    return h;
}

// ---------------------------------------------------------------- file reads

// readbytes of the main file of `b` in kChunk reads, its bytes checked
// once before the side is timed.
Side read_side(const Built *b) {
    std::shared_ptr<HeldArchive> h = hold_archive(b->archive, "bench.mpq", b->extended);
    std::shared_ptr<std::vector<uint8_t>> buf = std::make_shared<std::vector<uint8_t>>(kChunk);
    if (!h->a || plugin_read(h->a, b->name.c_str(), buf->data(), &b->content) != b->content.size())
        return failed_side("the plugin does not read the file back");
    Side s;
    s.amount = b->content.size();
    s.pass = [h, buf, b] {
        bool whole = plugin_read(h->a, b->name.c_str(), buf->data(), nullptr) == b->content.size();
        benchmark::DoNotOptimize(buf->data());
        return whole;
    };
    return s;
}

// The units of the main file, as a reader meets them: where each one's
// stored bytes lie, how long it unpacks, its key, and whether it is kept at
// full size. A stored file's pieces are a sector each.
struct Unit {
    const uint8_t *src;
    uint32_t src_len;
    uint32_t out_len;
    uint32_t key;
    bool raw;
};

std::vector<Unit> units_of(const Built *b) {
    const mpqf::BlockInfo &info = b->archive.blocks[0];
    const uint8_t *base = b->archive.bytes.data() + info.file_pos;
    uint32_t sector = b->archive.sector_size;
    std::vector<Unit> units;
    if (info.sector_offsets.empty() && info.unit_raw.size() == 1) { // a single unit
        units.push_back({base, info.stored_size, info.file_size, info.key, info.unit_raw[0] != 0});
    } else if (info.sector_offsets.empty()) { // stored: pieces of a sector
        for (uint64_t at = 0, i = 0; at < info.file_size; at += sector, i++) {
            uint32_t len = (uint32_t)std::min<uint64_t>(sector, info.file_size - at);
            units.push_back({base + at, len, len, info.key + (uint32_t)i, true});
        }
    } else { // one word per sector and one for the end; with checksums one more
        for (size_t i = 0; i < info.unit_raw.size(); i++) {
            uint32_t at = info.sector_offsets[i];
            units.push_back(
                {base + at, info.sector_offsets[i + 1] - at,
                 (uint32_t)std::min<uint64_t>(sector, info.file_size - i * (uint64_t)sector),
                 info.key + (uint32_t)i, info.unit_raw[i] != 0});
        }
    }
    return units;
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

// liblzma alone on an LZMA unit: its .lzma header (the properties after the
// mask and filter bytes, then the size) and its data through one decoder,
// which liblzma reuses from unit to unit.
bool lzma_unit(const Unit &u, uint8_t *out) {
    static lzma_stream z = LZMA_STREAM_INIT;
    if (u.src_len < 15 || lzma_alone_decoder(&z, UINT64_MAX) != LZMA_OK) return false;
    z.next_in = u.src + 2;
    z.avail_in = u.src_len - 2;
    z.next_out = out;
    z.avail_out = u.out_len;
    return lzma_code(&z, LZMA_FINISH) == LZMA_STREAM_END && z.avail_out == 0;
}

// Gives one unit's bytes at `out` by the limit's means; false when the
// unit does not unpack. A DCL unit is the whole unit when imploded, else
// what follows its method byte.
bool limit_unit(Limit limit, libdeflate_decompressor *inflater, bool imploded, const Unit &u,
                uint8_t *out) {
    if (u.raw || limit == Limit::Copy || limit == Limit::Decrypt) {
        memcpy(out, u.src, u.out_len);
        if (limit == Limit::Decrypt) mpq_decrypt(out, u.out_len, u.key);
        return true;
    }
    if (limit == Limit::Libdeflate) // after the method byte
        return libdeflate_zlib_decompress(inflater, u.src + 1, u.src_len - 1, out, u.out_len,
                                          nullptr) == LIBDEFLATE_SUCCESS;
    if (limit == Limit::Bzip2) { // after the method byte
        unsigned len = u.out_len;
        return BZ2_bzBuffToBuffDecompress((char *)out, &len, (char *)u.src + 1, u.src_len - 1, 0,
                                          0) == BZ_OK &&
               len == u.out_len;
    }
    if (limit == Limit::Lzma) return lzma_unit(u, out);
    if (limit == Limit::Sparse) { // after the mask byte
        CodecOutput o;
        return mpq_sparse_decode(out, u.out_len, u.src + 1, u.src_len - 1, &o) == CODEC_SUCCESS &&
               o.produced == u.out_len;
    }
    if (limit == Limit::SparseZlib) { // zlib after the mask byte, then sparse
        static std::vector<uint8_t> middle;
        if (middle.size() < u.out_len) middle.resize(u.out_len);
        size_t got;
        CodecOutput o;
        return libdeflate_zlib_decompress(inflater, u.src + 1, u.src_len - 1, middle.data(),
                                          u.out_len, &got) == LIBDEFLATE_SUCCESS &&
               mpq_sparse_decode(out, u.out_len, middle.data(), got, &o) == CODEC_SUCCESS &&
               o.produced == u.out_len;
    }
    BlastState bs{imploded ? u.src : u.src + 1, imploded ? u.src_len : u.src_len - 1, out,
                  u.out_len};
    return blast(blast_in, &bs, blast_out, &bs) == 0 && bs.room == 0;
}

// The limit of a whole file: every unit into a ring at least as large as a
// unit and as the plugin's reads.
Side limit_side(const ReadCase *c) {
    struct Ring {
        std::vector<Unit> units;
        std::vector<uint8_t> bytes;
        libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
        bool imploded = false;
        ~Ring() { libdeflate_free_decompressor(inflater); }
    };
    std::shared_ptr<Ring> r = std::make_shared<Ring>();
    r->units = units_of(&c->built);
    r->imploded = (c->built.archive.blocks[0].flags & mpqf::F_IMPLODED) != 0;
    uint32_t largest = 0;
    uint64_t total = 0;
    for (const Unit &u : r->units) {
        largest = std::max(largest, u.out_len);
        total += u.out_len;
    }
    r->bytes.resize(std::max<size_t>(kChunk, largest));
    Side s;
    s.amount = total;
    s.pass = [r, c] {
        size_t at = 0;
        bool sound = true;
        for (const Unit &u : r->units) {
            if (at + u.out_len > r->bytes.size()) at = 0;
            sound &= limit_unit(c->limit, r->inflater, r->imploded, u, r->bytes.data() + at);
            at += u.out_len;
        }
        benchmark::DoNotOptimize(r->bytes.data());
        return sound;
    };
    if (!s.pass()) return failed_side("a unit does not unpack");
    return s;
}

// ---------------------------------------------------------------- small and random reads

// A stream on the main file of `b` in the opened archive `a`; null, the
// archive closed and the error set, when there is none.
host::VFSStream *open_main_file(benchmark::State &state, host::Archive *a, const Built *b) {
    host::FileLocation loc;
    host::VFSStream *s = a && a->funcs.FindFile(a, &loc, b->name.c_str(), nullptr)
                             ? a->funcs.OpenVFS(a, &loc, "rb")
                             : nullptr;
    if (!s) {
        state.SkipWithError("the plugin does not open the file");
        if (a) a->funcs.ClosePath(a);
    }
    return s;
}

// A host stream over a file on disk, a seek and a pread per read, the way
// an engine serves archives from its data folder.
struct FileStream {
    host::VFSStream vfs; // first: the stream's address is the record's
    int fd;
    uint64_t pos, size;
};

int32_t file_read(host::VFSStream *f, void *buffer, int32_t count) {
    FileStream *fs = (FileStream *)f;
    ssize_t n = pread(fs->fd, buffer, (size_t)count, (off_t)fs->pos);
    if (n < 0) return -1;
    fs->pos += (uint64_t)n;
    return (int32_t)n;
}
int32_t file_seek(host::VFSStream *f, uint64_t pos) {
    ((FileStream *)f)->pos = pos;
    return 1;
}
uint64_t file_tell(host::VFSStream *f) {
    return ((FileStream *)f)->pos;
}
uint64_t file_getlen(host::VFSStream *f) {
    return ((FileStream *)f)->size;
}
int32_t file_close(host::VFSStream *) {
    return 1;
}

// Opens the archive file `file` of the bench data folder as a host stream.
bool file_stream_open(FileStream *fs, const std::string &file) {
    memset(fs, 0, sizeof *fs);
    std::string path = std::string(MPQ_BENCH_DATA_DIR) + "/" + file;
    fs->fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fs->fd < 0 || fstat(fs->fd, &st) != 0) return false;
    fs->size = (uint64_t)st.st_size;
    fs->vfs.readbytes = file_read;
    fs->vfs.writebytes = [](host::VFSStream *, const void *, int32_t) -> int32_t { return 0; };
    fs->vfs.seek = file_seek;
    fs->vfs.tell = file_tell;
    fs->vfs.getlen = file_getlen;
    fs->vfs.close = file_close;
    fs->vfs.flush = [](host::VFSStream *) {};
    return true;
}

// Sequential reads of `piece` bytes over the first MiB of the stored file,
// its archive served from memory or from its file.
const uint64_t kSmallSpan = 1u << 20;

struct SmallHost {
    inproc_host::MemStream ms;
    FileStream fs;
    host::VFSStream *stream = nullptr;
    SmallHost(const Built *b, bool on_disk) {
        if (!on_disk) {
            ms = inproc_host::MemStream(b->archive.bytes.data(), b->archive.bytes.size());
            stream = &ms.vfs;
        } else if (file_stream_open(&fs, "bench_stored_4k.mpq")) {
            stream = &fs.vfs;
        }
    }
    ~SmallHost() {
        if (stream == &fs.vfs) close(fs.fd);
    }
};

void small_plugin(benchmark::State &state, const Built *b, int32_t piece, bool on_disk) {
    SmallHost host(b, on_disk);
    host::ArchiveOpener opener = inproc_host::bind_plugin();
    host::Archive *a = host.stream ? opener(host.stream, "bench.mpq", nullptr) : nullptr;
    host::VFSStream *s = open_main_file(state, a, b);
    if (!s) return;
    uint8_t buf[64];
    bool same = true;
    for (auto _ : state) {
        s->seek(s, 0);
        for (uint64_t at = 0; at < kSmallSpan; at += (uint64_t)piece) {
            s->readbytes(s, buf, piece);
            benchmark::DoNotOptimize(buf);
        }
        same &= memcmp(buf, b->content.data() + kSmallSpan - piece, (size_t)piece) == 0;
    }
    s->close(s);
    a->funcs.ClosePath(a);
    if (!same) state.SkipWithError("the plugin read wrong bytes");
    report_bytes(state, kSmallSpan);
}

void small_baseline(benchmark::State &state, const Built *b, int32_t piece, bool on_disk) {
    const mpqf::BlockInfo &info = b->archive.blocks[0];
    SmallHost host(b, on_disk);
    host::VFSStream *s = host.stream;
    if (!s) {
        state.SkipWithError("no host stream");
        return;
    }
    uint8_t buf[64];
    for (auto _ : state) {
        for (uint64_t at = 0; at < kSmallSpan; at += (uint64_t)piece) {
            s->seek(s, info.file_pos + at);
            s->readbytes(s, buf, piece);
            benchmark::DoNotOptimize(buf);
        }
    }
    report_bytes(state, kSmallSpan);
}

// 4 KiB reads at 256 places of a file, the same places every time.
const uint32_t kRandomRead = 4096;

std::vector<uint64_t> random_places(uint64_t file_size) {
    std::vector<uint64_t> at;
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 256; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        at.push_back(x % (file_size - kRandomRead));
    }
    return at;
}

void random_plugin(benchmark::State &state, const Built *b) {
    inproc_host::MemStream ms;
    host::Archive *a = open_archive(&ms, b->archive, "bench.mpq");
    host::VFSStream *s = open_main_file(state, a, b);
    if (!s) return;
    std::vector<uint64_t> places = random_places(b->content.size());
    std::vector<uint8_t> buf(kRandomRead);
    bool same = true;
    for (auto _ : state) {
        for (uint64_t at : places) {
            s->seek(s, at);
            s->readbytes(s, buf.data(), (int32_t)kRandomRead);
        }
        same &= memcmp(buf.data(), b->content.data() + places.back(), kRandomRead) == 0;
    }
    s->close(s);
    a->funcs.ClosePath(a);
    if (!same) state.SkipWithError("the plugin read wrong bytes");
    report_bytes(state, places.size() * kRandomRead);
}

void random_baseline(benchmark::State &state, const Built *b) {
    std::vector<Unit> units = units_of(b);
    uint32_t sector = b->archive.sector_size;
    std::vector<uint64_t> places = random_places(b->content.size());
    std::vector<uint8_t> out(2 * sector);
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    bool sound = true;
    for (auto _ : state) {
        for (uint64_t at : places)
            for (uint64_t k = at / sector; k <= (at + kRandomRead - 1) / sector; k++)
                sound &= limit_unit(Limit::Libdeflate, inflater, false, units[k], out.data());
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(inflater);
    if (!sound) state.SkipWithError("a unit does not unpack");
    report_bytes(state, places.size() * kRandomRead);
}

// 4 KiB reads at the places of random_places, of a plain stored file,
// checked once before the side is timed: through a stream of the plugin, or
// (`host_only`) straight from the host stream, a seek and a read each.
Side random_stored_side(const Built *b, bool host_only) {
    struct Reads {
        std::shared_ptr<HeldArchive> h;
        host::VFSStream *s = nullptr;
        std::vector<uint64_t> places;
        std::vector<uint8_t> buf = std::vector<uint8_t>(kRandomRead);
        uint64_t file_pos = 0;
        ~Reads() {
            if (s) s->close(s);
        }
    };
    std::shared_ptr<Reads> r = std::make_shared<Reads>();
    r->h = hold_archive(b->archive, "bench.mpq");
    r->places = random_places(b->content.size());
    r->file_pos = b->archive.blocks[0].file_pos;
    host::FileLocation loc;
    if (!r->h->a || !r->h->a->funcs.FindFile(r->h->a, &loc, b->name.c_str(), nullptr) ||
        !(r->s = r->h->a->funcs.OpenVFS(r->h->a, &loc, "rb")))
        return failed_side("the plugin does not open the file");
    host::VFSStream *hs = &r->h->ms.vfs;
    auto pass = [r, hs, host_only] {
        bool whole = true;
        for (uint64_t at : r->places) {
            if (host_only) {
                hs->seek(hs, r->file_pos + at);
                whole &=
                    hs->readbytes(hs, r->buf.data(), (int32_t)kRandomRead) == (int32_t)kRandomRead;
            } else {
                r->s->seek(r->s, at);
                whole &= r->s->readbytes(r->s, r->buf.data(), (int32_t)kRandomRead) ==
                         (int32_t)kRandomRead;
            }
            benchmark::DoNotOptimize(r->buf.data());
        }
        return whole;
    };
    for (uint64_t at : r->places) {
        r->s->seek(r->s, at);
        if (r->s->readbytes(r->s, r->buf.data(), (int32_t)kRandomRead) != (int32_t)kRandomRead ||
            memcmp(r->buf.data(), b->content.data() + at, kRandomRead) != 0)
            return failed_side("the plugin read wrong bytes");
    }
    Side s;
    s.amount = r->places.size() * kRandomRead;
    s.pass = pass;
    return s;
}

// ---------------------------------------------------------------- lookup

// A lookup by the reference probe in the shape of FindFile: the name
// hashed as the plugin hashes it (its three hashes in one pass), the table
// the plugin decrypted probed one slot at a time, the block entry found
// read for its flags and size, and the location filled as FindFile fills
// it.
__attribute__((noinline)) int32_t reference_find(host::Archive *archive, host::FileLocation *loc,
                                                 const char *name, void *) {
    const MPQArchive *a = reinterpret_cast<const MPQArchive *>(archive);
    uint32_t h[3];
    mpq_hash_lookup(name, h);
    int64_t block =
        ref::probe(a->tables.hash_table, a->tables.hash_count, a->tables.block_count, h);
    if (block < 0) return 0;
    const MPQBlockEntry &e = a->tables.block_table[block];
    loc->index = (int32_t)block;
    loc->rawname[0] = 0;
    loc->offset = 0;
    loc->len = e.file_size;
    return (e.flags & BLOCK_PATCH_FILE) ? 0 : 1;
}

// The archive of `b` as the plugin opened it for the other side of the
// same pair, if that side still holds it, else opened anew: both probes of
// a lookup pair walk the same tables, in the same caches.
std::shared_ptr<HeldArchive> hold_lookup_archive(const Built *b) {
    static std::map<const Built *, std::weak_ptr<HeldArchive>> held;
    std::shared_ptr<HeldArchive> h = held[b].lock();
    if (!h) {
        h = hold_archive(b->archive, "lookup.mpq");
        held[b] = h;
    }
    return h;
}

// Every name of `names` looked up in the archive of `b` by FindFile, or by
// reference_find when `reference`, each called through a pointer as the
// host calls FindFile; every answer is checked once, each name there
// (`present`) or not, before the side is timed. Items are names.
Side lookup_side(const Built *b, const std::vector<std::string> *names, bool present,
                 bool reference) {
    std::shared_ptr<HeldArchive> h = hold_lookup_archive(b);
    if (!h->a) return failed_side("the plugin does not open the archive");
    decltype(h->a->funcs.FindFile) find = reference ? reference_find : h->a->funcs.FindFile;
    host::FileLocation loc;
    for (const std::string &n : *names)
        if ((find(h->a, &loc, n.c_str(), nullptr) != 0) != present)
            return failed_side(present ? "a name is not found" : "a missing name is found");
    Side s;
    s.amount = names->size();
    s.pass = [h, find, names] {
        host::FileLocation loc;
        int32_t found = 0;
        for (const std::string &n : *names)
            found += find(h->a, &loc, n.c_str(), nullptr);
        benchmark::DoNotOptimize(found);
        return true;
    };
    return s;
}

// The lookup case's baseline: each name hashed three times, a hash type at
// a time, with mpq_hash_cstring.
Side hash_side(const std::vector<std::string> *names) {
    Side s;
    s.amount = names->size();
    s.pass = [names] {
        uint32_t sink = 0;
        for (const std::string &n : *names) {
            sink += mpq_hash_cstring(n.c_str(), HASH_SLOT);
            sink ^= mpq_hash_cstring(n.c_str(), HASH_CHECK_A);
            sink += mpq_hash_cstring(n.c_str(), HASH_CHECK_B);
        }
        benchmark::DoNotOptimize(sink);
        return true;
    };
    return s;
}

// ---------------------------------------------------------------- opening

uint64_t opening_bytes() {
    const mpqf::Archive &a = g_data->opening.archive;
    return 16ull * (a.hash_table_size + a.block_table_size);
}

void opening_plugin(benchmark::State &state) {
    for (auto _ : state) {
        inproc_host::MemStream ms;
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
    const mpqf::Archive &a = g_data->opening.archive;
    uint32_t hash_key = mpq_hash_cstring("(hash table)", HASH_KEY);
    uint32_t block_key = mpq_hash_cstring("(block table)", HASH_KEY);
    for (auto _ : state) {
        inproc_host::MemStream ms;
        ms = inproc_host::MemStream(a.bytes.data(), a.bytes.size());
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

// ---------------------------------------------------------------- decryption

// 64 KiB of random bytes decrypted in place, a new key each time, by the
// plugin's loop or by the format's word-by-word loop.
Side decrypt_side(bool plugin) {
    struct Words {
        std::vector<uint8_t> buf = mpqf::random_bytes(kChunk, 9);
        uint32_t key = 0x3C1F0A57;
    };
    std::shared_ptr<Words> w = std::make_shared<Words>();
    Side s;
    s.amount = kChunk;
    s.pass = [w, plugin] {
        if (plugin)
            mpq_decrypt(w->buf.data(), w->buf.size(), w->key++);
        else
            ref::decrypt(w->buf.data(), w->buf.size(), w->key++);
        benchmark::DoNotOptimize(w->buf.data());
        return true;
    };
    return s;
}

// ---------------------------------------------------------------- listing and crowded tables

// Names like a game's, `i` apart for every i.
std::string game_name(int i) {
    static const char *dirs[] = {"units\\human\\", "units\\orc\\", "sound\\voices\\",
                                 "textures\\terrain\\", "data\\maps\\"};
    static const char *ext[] = {".wav", ".blp", ".mdx", ".txt", ".slk"};
    return std::string(dirs[i % 5]) + "Element" + std::to_string(i * 7919 % 100003) + "_" +
           std::to_string(i % 13) + ext[(i / 5) % 5];
}
// Every game_name has two folders.
const char kAllNames[] = "*/*/*";

struct Listing {
    Built enumerate[2]; // 1 000 and 100 000 listed names
    std::vector<std::pair<std::string, uint64_t>> listed[2];
    std::vector<std::string> hits[3]; // names in the tables of Data::miss
    Built crowded, roomy;             // the same files in a full and a half-full table
};
const int kEnumerateNames[] = {1000, 100000};
const uint32_t kCrowdedSize = 1u << 18;
const int kCrowdedListed = 100000;

Listing *g_listing;

void make_listing() {
    Listing *l = new Listing;
    for (int k = 0; k < 2; k++) {
        mpqf::ArchiveSpec spec;
        for (int i = 0; i < kEnumerateNames[k]; i++) {
            std::string name = game_name(i);
            spec.files.push_back(mpqf::file(name, std::vector<uint8_t>(1 + i % 7, uint8_t(i)),
                                            mpqf::Storage::Stored, mpqf::Packing::None));
            for (char &c : name)
                if (c == '\\') c = '/';
            l->listed[k].emplace_back(name, 1 + i % 7);
        }
        l->enumerate[k].archive = mpqf::build(spec);
        save("bench_enumerate_" + std::to_string(kEnumerateNames[k]) + ".mpq",
             l->enumerate[k].archive);
    }
    for (int k = 0; k < 3; k++) {
        const uint32_t files = (uint32_t)((uint64_t)kMissTableSize * kMissLoads[k] / 100);
        for (int i = 0; i < kMissNames; i++)
            l->hits[k].push_back("units\\Element" + std::to_string(i * (files / kMissNames)) +
                                 ".mdx");
    }
    // Every slot of the crowded table used: the list file and 2^18 - 1
    // files. Its list file names every other file and as many absent names.
    for (uint32_t size : {kCrowdedSize, 2 * kCrowdedSize}) {
        mpqf::ArchiveSpec spec;
        spec.hash_table_size = size;
        std::string text;
        for (uint32_t i = 0; i + 1 < kCrowdedSize; i++) {
            mpqf::FileSpec f = mpqf::file(game_name((int)i), {uint8_t(i)}, mpqf::Storage::Stored,
                                          mpqf::Packing::None);
            f.in_listfile = false;
            spec.files.push_back(std::move(f));
        }
        for (int i = 0; i < kCrowdedListed / 2; i++)
            text += game_name(2 * i) + "\r\n" + "absent\\" + game_name(i) + "\r\n";
        spec.listfile_text = text;
        Built &b = size == kCrowdedSize ? l->crowded : l->roomy;
        b.archive = mpqf::build(spec);
        save(size == kCrowdedSize ? "bench_crowded.mpq" : "bench_roomy.mpq", b.archive);
    }
    g_listing = l;
}

struct EnumerateCount {
    uint64_t names = 0, sizes = 0;
};

int32_t count_listed(const char *name, uint64_t size, int64_t, void *context, host::Archive *) {
    EnumerateCount *c = (EnumerateCount *)context;
    c->names++;
    c->sizes += size + (uint8_t)name[0];
    return 1;
}

void report_listed(benchmark::State &state,
                   const std::vector<std::pair<std::string, uint64_t>> &l) {
    uint64_t bytes = 0;
    for (const auto &e : l)
        bytes += e.first.size();
    state.SetItemsProcessed((int64_t)(l.size() * state.iterations()));
    state.SetBytesProcessed((int64_t)(bytes * state.iterations()));
}

void enumerate_plugin(benchmark::State &state, int k) {
    inproc_host::MemStream ms;
    host::Archive *a = open_archive(&ms, g_listing->enumerate[k].archive, "enumerate.mpq");
    if (!a) {
        state.SkipWithError("the plugin does not open the archive");
        return;
    }
    EnumerateCount first;
    a->funcs.EnumerateFiles(a, kAllNames, count_listed, &first);
    if (first.names != g_listing->listed[k].size()) {
        state.SkipWithError("the plugin does not list every name");
        a->funcs.ClosePath(a);
        return;
    }
    for (auto _ : state) {
        EnumerateCount c;
        a->funcs.EnumerateFiles(a, kAllNames, count_listed, &c);
        benchmark::DoNotOptimize(c);
    }
    a->funcs.ClosePath(a);
    report_listed(state, g_listing->listed[k]);
}

// The least an enumeration does: a callback per name, its name copied out
// as the plugin hands it out.
void enumerate_baseline(benchmark::State &state, int k) {
    const std::vector<std::pair<std::string, uint64_t>> &l = g_listing->listed[k];
    host::EnumerateCallback callback = count_listed;
    benchmark::DoNotOptimize(callback);
    for (auto _ : state) {
        EnumerateCount c;
        char name[128];
        for (const auto &e : l) {
            memcpy(name, e.first.data(), e.first.size());
            name[e.first.size()] = 0;
            callback(name, e.second, 0, &c, nullptr);
        }
        benchmark::DoNotOptimize(c);
    }
    report_listed(state, l);
}

int32_t count_added(int32_t, const char *, void *, void *handle) {
    benchmark::DoNotOptimize(handle);
    return 1;
}

// Opening, BuildHash and closing; the names offered must be the present
// half of the list.
void buildhash_open(benchmark::State &state, const Built *b) {
    for (auto _ : state) {
        inproc_host::MemStream ms;
        host::Archive *a = open_archive(&ms, b->archive, "crowded.mpq");
        if (!a) {
            state.SkipWithError("the plugin does not open the archive");
            break;
        }
        a->funcs.BuildHash(a, 0, count_added);
        a->funcs.ClosePath(a);
    }
    state.SetItemsProcessed((int64_t)(kCrowdedListed * state.iterations()));
}

// ---------------------------------------------------------------- registration

void reg(const std::string &name, std::function<void(benchmark::State &)> fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond);
}

// The lowest ratio plugin / baseline that these cases are held to.
const std::pair<const char *, double> kTargets[] = {
    {"stored_enc_4k", 0.95}, {"stored_enc_64k", 0.95}, {"zlib_text_single_20m", 0.90},
    {"decrypt", 1.05},       {"lookup_miss_50", 1.0},  {"lookup_miss_90", 1.0},
    {"lookup_miss_99", 1.0}, {"lookup_hit_50", 1.0},   {"lookup_hit_90", 1.0},
    {"lookup_hit_99", 1.0},  {"sparse_zlib_4k", 0.90}, {"sparse_zlib_64k", 0.90},
};

// A case whose two sides are timed by turns, as <name>/paired; both sides
// are made anew for each repetition, before it is timed.
void reg_paired(const std::string &name, std::function<Side()> plugin,
                std::function<Side()> baseline, bool bytes) {
    double target = 0;
    for (const auto &t : kTargets)
        if (name == t.first) target = t.second;
    reg(name + "/paired", [plugin, baseline, bytes, target](benchmark::State &s) {
        Side p = plugin(), b = baseline();
        run_paired(s, p, b, bytes, target);
    });
}

void register_listing() {
    for (int k = 0; k < 2; k++) {
        std::string stem = "enumerate_" + std::to_string(kEnumerateNames[k]);
        reg(stem + "/plugin", [k](benchmark::State &s) { enumerate_plugin(s, k); });
        reg(stem + "/baseline", [k](benchmark::State &s) { enumerate_baseline(s, k); });
    }
    for (int k = 0; k < 3; k++) {
        const Built *b = &g_data->miss[k];
        const std::vector<std::string> *names = &g_listing->hits[k];
        reg_paired(
            "lookup_hit_" + std::to_string(kMissLoads[k]),
            [b, names] { return lookup_side(b, names, true, false); },
            [b, names] { return lookup_side(b, names, true, true); }, false);
    }
    reg("buildhash_crowded/plugin",
        [](benchmark::State &s) { buildhash_open(s, &g_listing->crowded); });
    reg("buildhash_crowded/baseline",
        [](benchmark::State &s) { buildhash_open(s, &g_listing->roomy); });
}

// One untimed pass over every archive through both paths before any case
// is timed, so that the first case does not pay for warming the caches and
// page tables of data just written.
void warm_up() {
    Data *d = g_data;
    std::vector<uint8_t> buf(kChunk);
    std::vector<const Built *> all = {&d->zlib_crc, &d->zlib_plain};
    for (const ReadCase &c : d->reads)
        all.push_back(&c.built);
    for (const Built *b : all) {
        inproc_host::MemStream ms;
        host::Archive *a = open_archive(&ms, b->archive, "warm.mpq", b->extended);
        if (!a) continue;
        plugin_read(a, b->name.c_str(), buf.data(), nullptr);
        a->funcs.ClosePath(a);
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < b->archive.bytes.size(); i += 4096)
            sink = sink + b->archive.bytes[i];
    }
}

const Built *find_case(const char *name) {
    for (const ReadCase &c : g_data->reads)
        if (c.name == name) return &c.built;
    return nullptr;
}

void register_all() {
    Data *d = g_data;
    for (const ReadCase &c : d->reads) {
        const ReadCase *p = &c;
        reg_paired(
            c.name, [p] { return read_side(&p->built); }, [p] { return limit_side(p); }, true);
    }
    reg_paired(
        "checksums", [d] { return read_side(&d->zlib_crc); },
        [d] { return read_side(&d->zlib_plain); }, true);
    const Built *stored = find_case("stored_4k"), *zlib = find_case("zlib_text_4k");
    for (bool disk : {true, false})
        for (int32_t piece : {1, 64}) {
            std::string name = "small" + std::to_string(piece) + (disk ? "_file" : "_memory");
            reg(name + "/plugin", [stored, piece, disk](benchmark::State &s) {
                small_plugin(s, stored, piece, disk);
            });
            reg(name + "/baseline", [stored, piece, disk](benchmark::State &s) {
                small_baseline(s, stored, piece, disk);
            });
        }
    reg("random/plugin", [zlib](benchmark::State &s) { random_plugin(s, zlib); });
    reg("random/baseline", [zlib](benchmark::State &s) { random_baseline(s, zlib); });
    const Built *stored_64k = find_case("stored_64k");
    reg_paired(
        "random_stored_64k", [stored_64k] { return random_stored_side(stored_64k, false); },
        [stored_64k] { return random_stored_side(stored_64k, true); }, true);
    reg_paired(
        "lookup", [d] { return lookup_side(&d->lookup, &d->names, true, false); },
        [d] { return hash_side(&d->names); }, false);
    for (int k = 0; k < 3; k++) {
        const Built *b = &d->miss[k];
        reg_paired(
            "lookup_miss_" + std::to_string(kMissLoads[k]),
            [b, d] { return lookup_side(b, &d->missing, false, false); },
            [b, d] { return lookup_side(b, &d->missing, false, true); }, false);
    }
    reg("opening/plugin", opening_plugin);
    reg("opening/baseline", opening_baseline);
    reg_paired(
        "decrypt", [] { return decrypt_side(true); }, [] { return decrypt_side(false); }, true);
    register_listing();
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
    if (!inproc_host::bind_plugin()) {
        fprintf(stderr, "bench: the plugin registered no archive opener\n");
        return 1;
    }
    make_data();
    make_listing();
    warm_up();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
