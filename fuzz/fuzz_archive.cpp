// libFuzzer target: the input is an archive file. The in-process host serves
// it from memory, opens it through the opener the plugin registered, walks
// its names (BuildHash, EnumerateFiles with a flat and with nested
// patterns), and reads every file it finds twice: whole through ReadFile,
// and through a stream with reads and seeks chosen by a generator.
//
// The generator is seeded from header bytes 4 to 11 (the header size and
// archive size words, which the reader never looks at), so the fuzzer can
// vary the walk over a stream without changing what the archive says.
//
// Beyond the sanitizers, the target checks what a host may rely on: the
// rules of the name walk and of whole reads that the replay of found
// faults checks too (tests/support/fuzz_checks.h), and
// - the archive closes its host stream exactly once, at its last release,
//   and never after a refused opening;
// - a stream reports the file's length, accepts seeks up to it and refuses
//   seeks past it without moving, and never delivers more than asked or
//   more than is left, the same bytes as the whole read;
// - a file that reads back fully and silently and carries sector checksums
//   matches them (the host reads its sector table and checksums itself).
//
// Files longer than kMaxFile are not read whole: that size is what this
// host allocates itself (and what a whole-unit file makes the plugin
// allocate). Such a file is still walked through a stream when it is kept
// in sectors no longer than kMaxFile (the host reads the block's flags from
// its own copy of the decrypted block table): a sound reader then holds one
// sector, whatever size the file claims. A single unit claiming up to
// kMaxMeasured is walked too: the plugin grows the buffer of such a claim in
// steps, each only as far as the unit's data have shown they reach.
#include "builder/mpq_builder.h" // the cipher, to encrypt mutated tables again
#include "tests/support/fuzz_checks.h"
#include "tests/support/inproc_host.h"
#include "mpq/fs_mpq.h" // the tables this host decrypts for itself

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The host's view of the records it exchanges with the plugin, beside the
// plugin's own declarations of them in mpq/fs_mpq.h.
namespace host = mpq_plugin;

namespace {

using fzc::Found;
using fzc::kMaxFile;
const uint64_t kMaxMeasured = 64u << 20;
const int kMaxOps = 48;

[[noreturn]] void fail(const char *what, const char *name) {
    fprintf(stderr, "fuzz_archive: %s (file \"%s\")\n", what, name ? name : "");
    abort();
}

// splitmix64: enough to spread the seed over reads and seeks.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

bool g_trace; // MPQ_FUZZ_TRACE set: print every step, for triage

#define TRACE(...)                                                                                 \
    do {                                                                                           \
        if (g_trace) fprintf(stderr, __VA_ARGS__);                                                 \
    } while (0)

// Random reads and seeks on one stream, checked against the whole-file read
// `whole` of which the first `good` bytes were delivered.
void walk_stream(host::VFSStream *s, uint64_t len, const std::vector<uint8_t> &whole, uint64_t good,
                 Rng &rng, const char *name) {
    if (s->getlen(s) != len) fail("stream length differs from the location's", name);
    std::vector<uint8_t> buf;
    uint64_t pos = s->tell(s);
    int ops = 4 + (int)rng.below(kMaxOps);
    for (int i = 0; i < ops; i++) {
        uint64_t r = rng.next();
        switch (r % 8) {
        case 0:
        case 1:
        case 2: { // read a piece
            int64_t count;
            switch ((r >> 3) % 6) {
            case 0:
                count = 0;
                break;
            case 1:
                count = 1 + (int64_t)rng.below(16);
                break;
            case 2:
                count = 1 + (int64_t)rng.below(8192);
                break;
            case 3:
                count = (int64_t)(len - pos) + (int64_t)rng.below(3);
                break;
            case 4:
                count = -1 - (int64_t)rng.below(1000);
                break;
            default:
                count = 1 + (int64_t)rng.below(70000);
                break;
            }
            if (count > (int64_t)(1u << 24)) count = 1 << 24;
            buf.assign(count > 0 ? (size_t)count : 1, 0xA5);
            int32_t n = s->readbytes(s, buf.data(), (int32_t)count);
            TRACE("  read %lld at %llu -> %d\n", (long long)count, (unsigned long long)pos, n);
            uint64_t left = len - pos;
            if (n < 0 || (count <= 0 && n != 0) || (count > 0 && (uint64_t)n > (uint64_t)count) ||
                (uint64_t)n > left)
                fail("stream delivered more than asked or than is left", name);
            if (n > 0 && pos + (uint64_t)n <= good &&
                memcmp(buf.data(), whole.data() + pos, (size_t)n))
                fail("stream bytes differ from the whole-file read", name);
            pos += (uint64_t)n;
            if (s->tell(s) != pos) fail("stream position does not follow the read", name);
            break;
        }
        case 3:
        case 4: { // seek inside
            uint64_t to = rng.below(len + 1);
            if (s->seek(s, to) != 1) fail("seek inside the file refused", name);
            TRACE("  seek %llu\n", (unsigned long long)to);
            pos = to;
            break;
        }
        case 5: { // seek to the end, or past it
            uint64_t extra = (r >> 3) % 3;
            int32_t ok = s->seek(s, len + extra);
            TRACE("  seek end+%llu -> %d\n", (unsigned long long)extra, ok);
            if (extra == 0 ? ok != 1 : ok != 0) fail("seek at or past the end misjudged", name);
            if (extra == 0) pos = len;
            if (s->tell(s) != pos) fail("refused seek moved the stream", name);
            break;
        }
        case 6: { // seek to the start of a sector-sized piece
            uint64_t to = rng.below(len / 4096 + 1) * 4096;
            if (to <= len) {
                if (s->seek(s, to) != 1) fail("seek inside the file refused", name);
                TRACE("  seek %llu\n", (unsigned long long)to);
                pos = to;
            }
            break;
        }
        default: { // the slots that do nothing
            uint8_t b = 0;
            if (s->writebytes(s, &b, 1) != 0) fail("writebytes wrote", name);
            s->flush(s);
            if (s->tell(s) != pos) fail("write or flush moved the stream", name);
            break;
        }
        }
    }
}

// Block indices already read, by name (bit 0) and by handle (bit 1).
std::vector<uint8_t> g_seen;

// The host's own view of the archive: its bytes, sector size and decrypted
// block table.
struct View {
    const uint8_t *data = nullptr;
    size_t size = 0;
    uint64_t sector_size = 0;
    std::vector<MPQBlockEntry> blocks;
};
View g_view;

void make_view(const uint8_t *data, size_t size) {
    g_view = View();
    g_view.data = data;
    g_view.size = size;
    if (size < 32 || memcmp(data, "MPQ\x1A", 4) != 0) return;
    MPQHeader h;
    memset(&h, 0, sizeof h);
    memcpy(&h, data, 32);
    if (h.format_version != 0 && size >= 48) memcpy(&h, data, 48);
    uint64_t pos = (uint64_t)h.block_table_pos_hi << 32 | h.block_table_pos;
    if (h.sector_shift >= 23 || pos + 16ull * h.block_table_count > size) return;
    g_view.sector_size = 512ull << h.sector_shift;
    g_view.blocks.resize(h.block_table_count);
    if (h.block_table_count == 0) return;
    memcpy(g_view.blocks.data(), data + pos, 16ull * h.block_table_count);
    mpq_decrypt(g_view.blocks.data(), 16ull * h.block_table_count,
                mpq_hash_cstring("(block table)", HASH_KEY));
}

// Whether a file of `len` bytes at block `index`, too long to read whole, can
// be walked: reading a piece of it holds at most one sector of at most
// kMaxFile bytes, or one single unit of at most kMaxMeasured.
bool walkable(int32_t index, uint64_t len) {
    if (index < 0 || (size_t)index >= g_view.blocks.size()) return false;
    uint32_t flags = g_view.blocks[(size_t)index].flags;
    if (!(flags & (BLOCK_IMPLODED | BLOCK_COMPRESSED)) || !(flags & BLOCK_SINGLE_UNIT))
        return g_view.sector_size <= kMaxFile;
    return len <= kMaxMeasured;
}

uint32_t word_at(const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// The sector-offset table of `b` with n + 2 words, decrypted with the key of
// `name` (or of "(listfile)") when that gives its known first word; empty
// when neither does or the table lies outside the archive.
std::vector<uint32_t> sector_table(const MPQBlockEntry &b, uint32_t n, const std::string &name) {
    size_t bytes = 4 * ((size_t)n + 2);
    if ((uint64_t)b.file_pos + bytes > g_view.size) return {};
    std::vector<uint32_t> t(n + 2);
    for (const char *key_name : {name.c_str(), "(listfile)"}) {
        memcpy(t.data(), g_view.data + b.file_pos, bytes);
        if (!(b.flags & BLOCK_ENCRYPTED)) return t;
        uint32_t key = mpq_name_key(key_name);
        if (b.flags & BLOCK_KEY_ADJUSTED) key = (key + b.file_pos) ^ b.file_size;
        mpq_decrypt(t.data(), bytes, key - 1);
        if (t[0] == bytes) {
            t.push_back(key);
            return t;
        }
    }
    return {};
}

// A file read fully and silently that carries sector checksums must match
// them. The checksum block lies between the last two table words, never
// encrypted: n words, or a zlib unit of them when shorter; checksum i is
// adler32 started from 0 over sector i's stored bytes after decryption, 0
// meaning none. Blocks the host cannot decode are left alone, as the
// plugin leaves them.
void check_sector_sums(int32_t index, const std::string &name) {
    const MPQBlockEntry &b = g_view.blocks[(size_t)index];
    if (!(b.flags & BLOCK_SECTOR_CRC) || !(b.flags & (BLOCK_IMPLODED | BLOCK_COMPRESSED)) ||
        (b.flags & BLOCK_SINGLE_UNIT) || g_view.sector_size == 0 || b.file_size == 0)
        return;
    uint32_t n = (uint32_t)(((uint64_t)b.file_size + g_view.sector_size - 1) / g_view.sector_size);
    std::vector<uint32_t> t = sector_table(b, n, name);
    if (t.empty()) return;
    uint32_t key = (b.flags & BLOCK_ENCRYPTED) ? t[n + 2] : 0;
    uint64_t start = (uint64_t)b.file_pos + t[n], len = t[n + 1] - t[n];
    if (t[n + 1] < t[n] || start + len > g_view.size || len == 0) return;
    std::vector<uint8_t> sums(4 * (size_t)n);
    if (len >= sums.size()) {
        memcpy(sums.data(), g_view.data + start, sums.size());
    } else {
        uLongf out = sums.size();
        const uint8_t *block = g_view.data + start;
        if (block[0] != 0x02 || uncompress(sums.data(), &out, block + 1, len - 1) != Z_OK ||
            out != sums.size())
            return;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t sum = word_at(sums.data() + 4 * i);
        if (sum == 0) continue;
        if (t[i + 1] < t[i] || (uint64_t)b.file_pos + t[i + 1] > g_view.size)
            fail("a sector of a file read fully lies outside the archive", name.c_str());
        std::vector<uint8_t> unit(g_view.data + b.file_pos + t[i],
                                  g_view.data + b.file_pos + t[i + 1]);
        if (key && !unit.empty()) mpq_decrypt(unit.data(), unit.size(), key + i);
        if (adler32(0, unit.data(), (uInt)unit.size()) != sum)
            fail("a file read fully and silently does not match its sector checksums",
                 name.c_str());
    }
}

void read_file(host::Archive *a, const Found &f, Rng &rng, std::vector<host::VFSStream *> &kept) {
    host::FileLocation loc;
    if (!fzc::find(a, f, loc, fail)) return;
    // Names and handles often lead to the same block; read each once per way.
    if ((size_t)loc.index >= g_seen.size()) g_seen.resize((size_t)loc.index + 1);
    uint8_t way = f.handle ? 2 : 1;
    if (g_seen[(size_t)loc.index] & way) return;
    g_seen[(size_t)loc.index] |= way;
    uint64_t len = loc.len;
    if (len > kMaxFile) {
        if (!walkable(loc.index, len)) return;
        host::VFSStream *s = a->funcs.OpenVFS(a, &loc, "rb");
        if (!s) return;
        TRACE("file \"%s\": block %d, len %llu, walked only\n", f.name.c_str(), loc.index,
              (unsigned long long)len);
        walk_stream(s, len, std::vector<uint8_t>(), 0, rng, f.name.c_str());
        s->close(s);
        return;
    }

    // Whole file through ReadFile and through a stream.
    unsigned long messages = iph::state().messages;
    fzc::Whole whole = fzc::read_whole(a, loc, f.name.c_str(), fail);
    host::VFSStream *s = whole.s;
    if (!s) return;
    const int32_t got = whole.got;
    TRACE("file \"%s\" %s: block %d, len %llu, whole read %d\n", f.name.c_str(),
          f.handle ? "by handle" : "by name", loc.index, (unsigned long long)len, got);
    if ((uint64_t)got == len && iph::state().messages == messages &&
        (size_t)loc.index < g_view.blocks.size())
        check_sector_sums(loc.index, f.name);

    walk_stream(s, len, whole.stream, (uint64_t)got, rng, f.name.c_str());
    // Some streams stay open past ClosePath; they keep the archive alive.
    if (rng.below(4) == 0 && kept.size() < 8)
        kept.push_back(s);
    else
        s->close(s);
}

// ---------------------------------------------------------------- mutator

// Byte mutations of an encrypted table garble every entry after the one
// they touch (each plain word feeds the cipher of the next). Half of the
// mutations therefore work on the decrypted tables: one field of a block or
// hash entry, or of the header, is set to a value of interest and the
// tables are encrypted again, so the reader meets plausible archives that
// are wrong in one place.

void decrypt_words(std::vector<uint8_t> &v, uint32_t key) {
    if (!v.empty()) mpq_decrypt(v.data(), v.size(), key);
}

uint32_t interesting(Rng &rng, uint32_t current, uint32_t archive_size, uint32_t sector) {
    switch (rng.below(10)) {
    case 0:
        return 0;
    case 1:
        return 0xFFFFFFFFu - (uint32_t)rng.below(4);
    case 2:
        return 0x7FFFFFFFu + (uint32_t)rng.below(3);
    case 3:
        return archive_size - (uint32_t)rng.below(3);
    case 4:
        return sector * (uint32_t)rng.below(5) + (uint32_t)rng.below(3) - 1;
    case 5:
        return current + (uint32_t)rng.below(9) - 4;
    case 6:
        return current * 2;
    case 7:
        return current / 2;
    case 8:
        return (uint32_t)rng.below(archive_size + 1);
    default:
        return (uint32_t)rng.next();
    }
}

bool mutate_tables(uint8_t *data, size_t size, Rng &rng) {
    if (size < 32 || memcmp(data, "MPQ\x1A", 4) != 0) return false;
    uint16_t shift;
    uint32_t hpos, bpos, hcount, bcount;
    memcpy(&shift, data + 14, 2);
    memcpy(&hpos, data + 16, 4);
    memcpy(&bpos, data + 20, 4);
    memcpy(&hcount, data + 24, 4);
    memcpy(&bcount, data + 28, 4);
    if (hpos + 16ull * hcount > size || bpos + 16ull * bcount > size) return false;
    uint32_t sector = shift < 23 ? 512u << shift : 4096;
    uint32_t hkey = mpq_hash_cstring("(hash table)", HASH_KEY);
    uint32_t bkey = mpq_hash_cstring("(block table)", HASH_KEY);
    std::vector<uint8_t> ht(data + hpos, data + hpos + 16ull * hcount);
    std::vector<uint8_t> bt(data + bpos, data + bpos + 16ull * bcount);
    decrypt_words(ht, hkey);
    decrypt_words(bt, bkey);
    static const uint32_t flag_bits[] = {BLOCK_IMPLODED,     BLOCK_COMPRESSED, BLOCK_ENCRYPTED,
                                         BLOCK_KEY_ADJUSTED, BLOCK_PATCH_FILE, BLOCK_SINGLE_UNIT,
                                         BLOCK_SECTOR_CRC,   0x80000000u};
    switch (rng.below(4)) {
    case 0:
    case 1: { // a field of a block entry
        if (!bcount) return false;
        uint8_t *e = bt.data() + 16 * rng.below(bcount);
        unsigned field = (unsigned)rng.below(4);
        uint32_t v;
        memcpy(&v, e + 4 * field, 4);
        if (field == 3)
            v ^= flag_bits[rng.below(sizeof flag_bits / sizeof *flag_bits)];
        else
            v = interesting(rng, v, (uint32_t)size, sector);
        memcpy(e + 4 * field, &v, 4);
        break;
    }
    case 2: { // a hash entry: its block, its locale, or a copy of another
        if (!hcount) return false;
        uint8_t *e = ht.data() + 16 * rng.below(hcount);
        switch (rng.below(3)) {
        case 0: {
            uint32_t v = rng.below(3) == 0 ? HASH_ENTRY_EMPTY - (uint32_t)rng.below(2)
                                           : (uint32_t)rng.below(bcount + 2);
            memcpy(e + 12, &v, 4);
            break;
        }
        case 1: {
            uint16_t l = rng.below(2) ? 0 : 0x409;
            memcpy(e + 8, &l, 2);
            break;
        }
        default:
            memcpy(e, ht.data() + 16 * rng.below(hcount), 16);
            break;
        }
        break;
    }
    default: { // the sector shift, or a table's count
        switch (rng.below(3)) {
        case 0: {
            uint16_t v = (uint16_t)(rng.below(4) ? rng.below(23) : rng.next());
            memcpy(data + 14, &v, 2);
            return true; // the tables are unchanged
        }
        case 1:
            bcount = (uint32_t)rng.below(bcount + 2);
            break;
        default:
            hcount = (uint32_t)rng.below(hcount + 2);
            break;
        }
        if (hpos + 16ull * hcount > size || bpos + 16ull * bcount > size) return false;
        ht.assign(data + hpos, data + hpos + 16ull * hcount);
        bt.assign(data + bpos, data + bpos + 16ull * bcount);
        decrypt_words(ht, hkey);
        decrypt_words(bt, bkey);
        memcpy(data + 24, &hcount, 4);
        memcpy(data + 28, &bcount, 4);
        break;
    }
    }
    mpqb::encrypt(ht.data(), ht.size(), hkey);
    mpqb::encrypt(bt.data(), bt.size(), bkey);
    if (!ht.empty()) memcpy(data + hpos, ht.data(), ht.size());
    if (!bt.empty()) memcpy(data + bpos, bt.data(), bt.size());
    return true;
}

} // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    if (!iph::bind_plugin()) return LLVMFuzzerMutate(data, size, max_size);
    Rng rng{seed};
    if (rng.below(2) == 0 && mutate_tables(data, size, rng)) return size;
    return LLVMFuzzerMutate(data, size, max_size);
}

// ASan keeps up to 256 MiB of freed memory by default, which counts against
// the fuzzer's RSS limit although nothing holds it; a smaller quarantine
// keeps the limit about what the plugin allocates.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static host::ArchiveOpener opener = iph::bind_plugin();
    static bool trace_set = (g_trace = getenv("MPQ_FUZZ_TRACE") != nullptr);
    (void)trace_set;
    if (!opener) fail("the plugin registered no opener", nullptr);

    uint64_t seed = 0;
    if (size >= 12) memcpy(&seed, data + 4, 8);
    Rng rng{seed};
    make_view(data, size);

    iph::MemStream ms(data, size);
    // One input in four is served by a stream that fails from some position
    // on; the failure depends only on the position read, so every read of
    // the same bytes fails alike and the comparisons below still hold.
    if (rng.below(4) == 0) {
        ms.cut_at = rng.below(size + 1);
        ms.cut = iph::MemStream::Cut::ShortThenFail;
    }
    iph::state().extended = rng.below(2) ? 1.0f : 0.0f; // half the inputs in each reading
    host::Archive *a = opener(&ms.vfs, "fuzz.mpq", rng.below(2) ? nullptr : "");
    if (!a) {
        if (ms.closes != 0) fail("a refused archive closed its stream", nullptr);
        if (ms.negative_reads)
            fail("the plugin read its host stream with a negative count", nullptr);
        return 0;
    }
    if (a->funcs.version != 2 || !a->funcs.FindFile || !a->funcs.ReadFile || !a->funcs.OpenVFS ||
        !a->funcs.ClosePath)
        fail("operations table incomplete", nullptr);

    std::vector<Found> found = fzc::walk_names(a, fail);
    for (const char *n : fzc::kAlwaysTried)
        found.push_back({n, nullptr});

    std::vector<host::VFSStream *> kept;
    g_seen.clear();
    for (const Found &f : found)
        read_file(a, f, rng, kept);

    a->funcs.ClosePath(a);
    if (kept.empty() ? ms.closes != 1 : ms.closes != 0)
        fail("archive stream closed at the wrong release", nullptr);
    for (host::VFSStream *s : kept) {
        uint8_t b[64];
        s->seek(s, 0);
        s->readbytes(s, b, sizeof b);
        s->close(s);
    }
    if (ms.closes != 1) fail("archive stream not closed exactly once", nullptr);
    if (ms.negative_reads) fail("the plugin read its host stream with a negative count", nullptr);
    return 0;
}
