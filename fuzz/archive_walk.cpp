// SPDX-License-Identifier: Zlib
// The walk of one archive input (archive_walk.h): the in-process host
// serves it from memory, flat or split around the 4 GiB mark, opens it
// through the opener the plugin registered, walks its names (BuildHash,
// EnumerateFiles with a flat and with nested patterns), and reads every
// file it finds twice: whole
// through ReadFile, and through a stream with reads and seeks chosen by a
// generator.
//
// Beyond the sanitizers, the walk checks what a host may rely on: the
// rules of the name walk and of whole reads that the replay of found
// faults checks too (tests/support/fuzz_checks.h), and
// - the archive closes its host stream exactly once, at its last release,
//   and never after a refused opening;
// - a stream reports the file's length, accepts seeks up to it and refuses
//   seeks past it without moving, and never delivers more than asked or
//   more than is left, the same bytes as the whole read;
// - a file that reads back fully and silently and carries sector checksums
//   matches them (the host reads its sector table and checksums itself);
// - with a limit on units (the host's "mpq_unit_limit", set for one input
//   in four), no file read fully and silently has a packed unit above it;
// - with memory running out (one input in four, or from the allocation
//   MPQ_FUZZ_FAIL_ALLOC names when set: every allocation of the plugin from
//   the n-th of the run on fails), the host's fatal "out of memory" comes
//   once for each record of a fixed size that could not be had (an
//   archive's, a stream's) and never for anything else, and a failed
//   allocation of any other size is told on the console;
// - looking the names up costs no more than kMaxProbes hash entries per
//   list-file name, counted in user-mode instructions where the kernel
//   lets a process count its own (perf events), so a crowded table whose
//   every lookup walks it whole is caught.
//
// Files longer than kMaxFile are not read whole: that size is what this
// host allocates itself (and what a whole-unit file makes the plugin
// allocate). Such a file is still walked through a stream when it is kept
// in sectors no longer than kMaxFile (the host reads the block's flags from
// its own copy of the decrypted block table): a sound reader then holds one
// sector, whatever size the file claims. A single unit claiming up to
// kMaxMeasured is walked too: the plugin grows the buffer of such a claim in
// steps, each only as far as the unit's data have shown they reach.
#include "fuzz/archive_walk.h"
#include "tests/support/fuzz_checks.h"
#include "tests/support/inproc_host.h"
#include "mpq/archive.h"         // the archive record: its list-file text
#include "mpq/stream.h"          // the stream record, whose allocation stays fatal
#include "tools/format/format.h" // the tables this host reads for itself

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The host's view of the records it exchanges with the plugin, beside the
// plugin's own declarations of them in mpq/host_records.h.
namespace host = mpq_plugin;

// The plugin's allocations, through the linker's wrapping of malloc and
// calloc in this target (fuzz_archive.cmake); the host's own go through
// operator new. From the armed allocation on, each fails.
namespace alloc_fault {
long fail_from = -1; // -1: none fails
long count = 0;
unsigned long fixed = 0, other = 0; // failed allocations: records of a fixed size, the rest

bool fails(size_t nmemb, size_t size, bool cleared) {
    if (fail_from < 0 || count++ < fail_from) return false;
    // The records are cleared allocations of one of their size.
    if (cleared && nmemb == 1 && (size == sizeof(MPQArchive) || size == sizeof(MPQFile)))
        fixed++;
    else
        other++;
    return true;
}
} // namespace alloc_fault

extern "C" void *__real_malloc(size_t n);
extern "C" void *__real_calloc(size_t nmemb, size_t size);
extern "C" void *__wrap_malloc(size_t n) {
    return alloc_fault::fails(1, n, false) ? nullptr : __real_malloc(n);
}
extern "C" void *__wrap_calloc(size_t nmemb, size_t size) {
    return alloc_fault::fails(nmemb, size, true) ? nullptr : __real_calloc(nmemb, size);
}

namespace archive_walk {
namespace {

using fuzz_checks::Found;
using fuzz_checks::kMaxFile;
const uint64_t kMaxMeasured = 64u << 20;
const uint64_t kMaxTables = 64u << 20;
const int kMaxOps = 12;

[[noreturn]] void fail(const char *what, const char *name) {
    fprintf(stderr, "fuzz_archive: %s (file \"%s\")\n", what, name ? name : "");
    abort();
}

bool g_trace; // MPQ_FUZZ_TRACE set: print every step, for triage

#define TRACE(...)                                                                                 \
    do {                                                                                           \
        if (g_trace) fprintf(stderr, __VA_ARGS__);                                                 \
    } while (0)

// Random reads and seeks on one stream, checked against the whole-file read
// `whole` of which the first `good` bytes were delivered.
void walk_stream(host::VFSStream *s, uint64_t len, const uint8_t *whole, uint64_t good, Rng &rng,
                 const char *name) {
    static fuzz_checks::Buffer piece;
    if (s->getlen(s) != len) fail("stream length differs from the location's", name);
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
            uint8_t *buf = piece.get(count > 0 ? (size_t)count : 1);
            int32_t n = s->readbytes(s, buf, (int32_t)count);
            TRACE("  read %lld at %llu -> %d\n", (long long)count, (unsigned long long)pos, n);
            uint64_t left = len - pos;
            if (n < 0 || (count <= 0 && n != 0) || (count > 0 && (uint64_t)n > (uint64_t)count) ||
                (uint64_t)n > left)
                fail("stream delivered more than asked or than is left", name);
            if (n > 0 && pos + (uint64_t)n <= good && memcmp(buf, whole + pos, (size_t)n))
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

// Whether the host stream of this run fails from some position on. (With
// memory running out too, a whole read may fail where a later one of the
// same file succeeds, or the other way round.)
bool g_host_faults;

// Block indices already read.
std::vector<uint8_t> g_seen;

// The host's own view of the archive: the stream it serves, the sector
// size and the decrypted block table with the blocks' full positions, as
// the format library's opening finds them in the reading the plugin is
// given (written apart from the plugin's, and held to it by
// tests/placement_diff_test.cpp).
struct View {
    const inproc_host::MemStream *ms = nullptr;
    uint64_t sector_size = 0;
    std::vector<mpqf::BlockEntry> blocks;
    std::vector<uint64_t> pos; // of each block, high words included
};
View g_view;

// The stream's bytes at [at, at + n), when they lie inside it.
bool copy_at(uint64_t at, void *out, uint64_t n) {
    if (at > g_view.ms->size() || n > g_view.ms->size() - at) return false;
    g_view.ms->copy_out(at, (uint8_t *)out, n);
    return true;
}

// The view of an archive the plugin opens: the block table it reads. An
// archive the opening refuses has none.
void make_view(const inproc_host::MemStream &ms, const mpqf::ReadAt &read, mpqf::Reading reading) {
    g_view = View();
    g_view.ms = &ms;
    mpqf::Found found;
    if (mpqf::find_archive(read, ms.size(), reading, found) != mpqf::FindResult::Found) return;
    g_view.sector_size = found.sector_size;
    g_view.pos.resize(found.blocks.size());
    for (uint32_t i = 0; i < found.blocks.size(); i++)
        g_view.pos[i] = mpqf::block_pos(found, i);
    g_view.blocks = std::move(found.blocks);
}

// Whether a file of `len` bytes at block `index`, too long to read whole, can
// be walked: reading a piece of it holds at most one sector of at most
// kMaxFile bytes, or one single unit of at most kMaxMeasured (a packed one,
// or an encrypted stored one, which is decrypted whole).
bool walkable(int32_t index, uint64_t len) {
    if (index < 0 || (size_t)index >= g_view.blocks.size()) return false;
    uint32_t flags = g_view.blocks[(size_t)index].flags;
    if ((flags & mpqf::F_SINGLE_UNIT) &&
        (flags & (mpqf::F_IMPLODED | mpqf::F_COMPRESSED | mpqf::F_ENCRYPTED)))
        return len <= kMaxMeasured;
    return g_view.sector_size <= kMaxFile;
}

uint32_t word_at(const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// The sector-offset table of `b` with n + 2 words, decrypted with the key of
// `name` (or of "(listfile)") when that gives its known first word; empty
// when neither does or the table lies outside the archive.
std::vector<uint32_t> sector_table(const mpqf::BlockEntry &b, uint64_t at, uint32_t n,
                                   const std::string &name) {
    size_t bytes = 4 * ((size_t)n + 2);
    std::vector<uint32_t> t(n + 2);
    for (const char *key_name : {name.c_str(), "(listfile)"}) {
        if (!copy_at(at, t.data(), bytes)) return {};
        if (!(b.flags & mpqf::F_ENCRYPTED)) return t;
        const uint32_t key =
            mpqf::file_key(key_name, b.file_pos, b.file_size, b.flags & mpqf::F_KEY_ADJUSTED);
        mpqf::decrypt(reinterpret_cast<uint8_t *>(t.data()), bytes, key - 1);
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
    const mpqf::BlockEntry &b = g_view.blocks[(size_t)index];
    const uint64_t at = g_view.pos[(size_t)index];
    if (!(b.flags & mpqf::F_SECTOR_CRC) || !(b.flags & (mpqf::F_IMPLODED | mpqf::F_COMPRESSED)) ||
        (b.flags & mpqf::F_SINGLE_UNIT) || g_view.sector_size == 0 || b.file_size == 0)
        return;
    const uint32_t n = mpqf::unit_count(b.file_size, (uint32_t)g_view.sector_size);
    std::vector<uint32_t> t = sector_table(b, at, n, name);
    if (t.empty()) return;
    uint32_t key = (b.flags & mpqf::F_ENCRYPTED) ? t[n + 2] : 0;
    uint64_t start = at + t[n], len = t[n + 1] - t[n];
    if (t[n + 1] < t[n] || len == 0 || start + len > g_view.ms->size()) return;
    std::vector<uint8_t> sums(4 * (size_t)n);
    if (len >= sums.size()) {
        if (!copy_at(start, sums.data(), sums.size())) return;
    } else {
        uLongf out = sums.size();
        std::vector<uint8_t> block(len);
        if (!copy_at(start, block.data(), len) || block[0] != 0x02 ||
            uncompress(sums.data(), &out, block.data() + 1, len - 1) != Z_OK || out != sums.size())
            return;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t sum = word_at(sums.data() + 4 * i);
        if (sum == 0) continue;
        if (t[i + 1] < t[i] || at + t[i + 1] > g_view.ms->size())
            fail("a sector of a file read fully lies outside the archive", name.c_str());
        std::vector<uint8_t> unit(t[i + 1] - t[i]);
        copy_at(at + t[i], unit.data(), unit.size());
        if (key && !unit.empty()) mpqf::decrypt(unit.data(), unit.size(), key + i);
        if (adler32(0, unit.data(), (uInt)unit.size()) != sum)
            fail("a file read fully and silently does not match its sector checksums",
                 name.c_str());
    }
}

// A file read fully and silently has no packed unit larger than the
// host's limit, when it sets one.
void check_unit_limit(int32_t index, const std::string &name) {
    const float limit = inproc_host::state().unit_limit;
    const mpqf::BlockEntry &b = g_view.blocks[(size_t)index];
    if (limit <= 0 || !(b.flags & (mpqf::F_IMPLODED | mpqf::F_COMPRESSED))) return;
    uint64_t unit = b.file_size;
    if (!(b.flags & mpqf::F_SINGLE_UNIT) && g_view.sector_size < unit) unit = g_view.sector_size;
    if ((double)unit > (double)limit * 1048576.0)
        fail("a unit above mpq_unit_limit was read", name.c_str());
}

void read_file(host::Archive *a, const Found &f, Rng &rng, std::vector<host::VFSStream *> &kept) {
    static fuzz_checks::WholeBuffers buffers;
    host::FileLocation loc;
    if (!fuzz_checks::find(a, f, loc, fail)) return;
    // Names and handles often lead to the same block; each is read once,
    // the way that comes first in the shuffled walk.
    if ((size_t)loc.index >= g_seen.size()) g_seen.resize((size_t)loc.index + 1);
    if (g_seen[(size_t)loc.index]) return;
    g_seen[(size_t)loc.index] = 1;
    uint64_t len = loc.len;
    if (len > kMaxFile) {
        if (!walkable(loc.index, len)) return;
        host::VFSStream *s = a->funcs.OpenVFS(a, &loc, "rb");
        if (!s) return;
        TRACE("file \"%s\": block %d, len %llu, walked only\n", f.name.c_str(), loc.index,
              (unsigned long long)len);
        walk_stream(s, len, nullptr, 0, rng, f.name.c_str());
        s->close(s);
        // The room of a large unit goes to the archive when its stream
        // closes; a second stream of the file unpacks into it again.
        if (rng.below(4) == 0 && (s = a->funcs.OpenVFS(a, &loc, "rb"))) {
            walk_stream(s, len, nullptr, 0, rng, f.name.c_str());
            s->close(s);
        }
        return;
    }

    // Whole file through ReadFile and through a stream.
    unsigned long messages = inproc_host::state().messages;
    fuzz_checks::Whole whole = fuzz_checks::read_whole(
        a, loc, f.name.c_str(), fail, buffers, g_host_faults || alloc_fault::fail_from >= 0);
    host::VFSStream *s = whole.s;
    if (!s) return;
    const int32_t got = whole.got;
    TRACE("file \"%s\" %s: block %d, len %llu, whole read %d\n", f.name.c_str(),
          f.handle ? "by handle" : "by name", loc.index, (unsigned long long)len, got);
    if ((uint64_t)got == len && inproc_host::state().messages == messages &&
        (size_t)loc.index < g_view.blocks.size()) {
        check_sector_sums(loc.index, f.name);
        check_unit_limit(loc.index, f.name);
    }

    walk_stream(s, len, whole.stream, (uint64_t)got, rng, f.name.c_str());
    // Some streams stay open past ClosePath; they keep the archive alive.
    if (rng.below(4) == 0 && kept.size() < 8)
        kept.push_back(s);
    else
        s->close(s);
}

// ---------------------------------------------------------------- lookup cost

// A lookup may look at this many hash entries per list-file name before the
// walk calls it too slow. A table with room to spare ends nearly every probe
// within a few entries; one without an empty entry makes a plain probe of
// an absent name walk all of it.
const uint64_t kMaxProbes = 256;
// What the budget allows, in user-mode instructions of this build
// (sanitizers on): per hash entry looked at, per name for everything else a
// lookup does (hashing, copying, the callback), per byte of list-file text
// each walk parses, and once per run.
const uint64_t kPerProbe = 16, kPerName = 8000, kPerByte = 100, kPerRun = 20000000;
// The walks over the list file: BuildHash (a lookup of every name), the
// five enumerations and the one told to stop.
const uint64_t kPasses = 7;

// MPQ_FUZZ_PROBE_BOUND=0 in the environment turns the budget off: the cost
// is still measured and traced, but not a failure. The budget is that of an
// optimised build; an unoptimised one (the coverage build) only traces.
bool g_probe_bound;
#if defined(__OPTIMIZE__)
const bool kBudgetApplies = true;
#else
const bool kBudgetApplies = false;
#endif

// Counts the user-mode instructions this thread retires; counts nothing
// where the kernel does not let it. The counter runs from the first use
// on: two reads measure a stretch, cheaper than stopping and starting it.
struct InstructionCounter {
    int fd = -1;
    uint64_t from = 0;
    InstructionCounter() {
        perf_event_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
        if (fd < 0 && getenv("MPQ_FUZZ_TRACE"))
            fprintf(stderr,
                    "fuzz_archive: no instruction counter; the lookup cost is not checked\n");
    }
    uint64_t now() const {
        uint64_t n = 0;
        if (fd < 0 || read(fd, &n, sizeof n) != (ssize_t)sizeof n) return 0;
        return n;
    }
    void start() { from = now(); }
    // Instructions since start(), or 0 without a counter.
    uint64_t stop() const { return now() - from; }
};

// The budget of the name walks over the plugin's list-file text: every
// separator may end a name.
uint64_t lookup_budget(const host::Archive *a) {
    const char *text = ((const MPQArchive *)a)->list.text;
    uint64_t bytes = 0, names = 1;
    for (const char *p = text; p && *p; p++, bytes++)
        names += *p == ';' || *p == '\r' || *p == '\n';
    return kPerRun + kPasses * (names * (kMaxProbes * kPerProbe + kPerName) + bytes * kPerByte);
}

// What the failed allocations of a run came to, with `ooms` fatal reports
// and `told` console messages before it.
void check_allocations(unsigned long ooms, unsigned long told) {
    alloc_fault::fail_from = -1;
    const inproc_host::HostState &h = inproc_host::state();
    if (h.out_of_memory - ooms != alloc_fault::fixed)
        fail(h.out_of_memory - ooms > alloc_fault::fixed
                 ? "Sys_Error for memory an archive asked for"
                 : "a record of a fixed size failed without Sys_Error",
             nullptr);
    if (alloc_fault::other && h.messages == told) fail("a failed allocation went untold", nullptr);
}

} // namespace

void run_archive(const uint8_t *data, size_t size) {
    static host::ArchiveOpener opener = inproc_host::bind_plugin();
    static bool trace_set = (g_trace = getenv("MPQ_FUZZ_TRACE") != nullptr);
    static InstructionCounter counter;
    static bool bound_set = (g_probe_bound = !getenv("MPQ_FUZZ_PROBE_BOUND") ||
                                             strcmp(getenv("MPQ_FUZZ_PROBE_BOUND"), "0") != 0);
    (void)trace_set;
    (void)bound_set;
    if (!opener) fail("the plugin registered no opener", nullptr);

    uint64_t seed = 0;
    if (size >= 12) memcpy(&seed, data + 4, 8);
    Rng rng{seed};
    const Layout layout = layout_of(data, size);
    const mpqf::ReadAt read = stream_reader(data, size, layout);
    // A split archive is 4 GiB long, so its tables may claim up to that
    // much and the plugin rightly allocates what they claim: more than the
    // fuzzer lets one allocation take. Such inputs are passed over.
    if (layout.split < size) {
        mpqf::Found located;
        if (mpqf::locate_archive(read, stream_length(layout, size), reading_of(layout), located) ==
                mpqf::FindResult::Found &&
            16ull * located.hash_count + 16ull * located.block_count > kMaxTables)
            return;
    }

    inproc_host::state().extended = layout.extended ? 1.0f : 0.0f;
    // The limit and the failing allocation come from a generator of their
    // own, so that the rest of the run is the same with or without them.
    Rng extra{seed ^ 0x9E3779B97F4A7C15ull};
    inproc_host::state().unit_limit =
        extra.below(4) == 0 ? (float)(1 + extra.below(64)) / 1024.0f : 0.0f;
    static const char *fail_env = getenv("MPQ_FUZZ_FAIL_ALLOC");
    const long fail_from = fail_env              ? atol(fail_env)
                           : extra.below(4) == 0 ? (long)extra.below(48)
                                                 : -1;
    const unsigned long ooms = inproc_host::state().out_of_memory,
                        told = inproc_host::state().messages;
    inproc_host::MemStream ms(data, layout.split);
    if (layout.split < size) {
        ms.regions[layout.second_at].assign(data + layout.split, data + size);
        ms.length = layout.second_at + (size - layout.split);
    }
    make_view(ms, read, reading_of(layout));
    // One input in four is served by a stream that fails from some position
    // on; the failure depends only on the position read, so every read of
    // the same bytes fails alike and the comparisons below still hold.
    if (rng.below(4) == 0) {
        uint64_t at = rng.below(size + 1);
        ms.cut_at = at < layout.split ? at : layout.second_at + (at - layout.split);
        ms.cut = inproc_host::MemStream::Cut::ShortThenFail;
    }
    g_host_faults = ms.cut_at != UINT64_MAX;
    alloc_fault::count = 0;
    alloc_fault::fixed = alloc_fault::other = 0;
    alloc_fault::fail_from = fail_from;
    struct Disarm {
        ~Disarm() { alloc_fault::fail_from = -1; }
    } disarm;
    host::Archive *a = opener(&ms.vfs, "fuzz.mpq", rng.below(2) ? nullptr : "");
    if (!a) {
        check_allocations(ooms, told);
        g_view = View();
        if (ms.closes != 0) fail("a refused archive closed its stream", nullptr);
        if (ms.negative_reads)
            fail("the plugin read its host stream with a negative count", nullptr);
        return;
    }
    if (a->funcs.version != 2 || !a->funcs.FindFile || !a->funcs.ReadFile || !a->funcs.OpenVFS ||
        !a->funcs.ClosePath)
        fail("operations table incomplete", nullptr);
    // An archive never changes under the host and offers no pure checksum.
    if (a->funcs.PollChanges(a) != 0 || a->funcs.GeneratePureCRC(a, 0x2545F491, 1) != 0)
        fail("PollChanges or GeneratePureCRC answered nonzero", nullptr);
    // A handle that is no block entry of this archive finds nothing, below
    // the block table or above it; it is compared, never followed.
    {
        host::FileLocation loc;
        uint8_t other;
        if (a->funcs.FindFile(a, &loc, "(listfile)", (void *)(uintptr_t)16) != 0 ||
            a->funcs.FindFile(a, &loc, "(listfile)", &other) != 0)
            fail("FindFile took a handle of another archive", nullptr);
    }

    // One enumeration pattern, or in one input of four all of them: each
    // enumeration parses the whole list file.
    const unsigned patterns = rng.below(4) == 0 ? 0x1F : 1u << rng.below(5);
    counter.start();
    std::vector<Found> found = fuzz_checks::walk_names(a, fail, patterns);
    uint64_t cost = counter.stop();
    const uint64_t budget = lookup_budget(a);
    TRACE("name walks: %llu instructions of a budget of %llu\n", (unsigned long long)cost,
          (unsigned long long)budget);
    if (cost > budget && g_probe_bound && kBudgetApplies) {
        // The sanitizer's allocator now and then does a burst of work of its
        // own inside a free; a walk that costs too much twice is the plugin's.
        counter.start();
        fuzz_checks::walk_names(a, fail, patterns);
        cost = counter.stop();
        TRACE("name walks again: %llu instructions\n", (unsigned long long)cost);
        if (cost > budget) fail("looking the list-file names up costs too much", nullptr);
    }
    for (const char *n : fuzz_checks::kAlwaysTried)
        found.push_back({n, nullptr});

    for (size_t i = found.size(); i > 1; i--)
        std::swap(found[i - 1], found[rng.below(i)]);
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
    check_allocations(ooms, told);
    if (ms.negative_reads) fail("the plugin read its host stream with a negative count", nullptr);
    // What a run allocates it frees: libFuzzer replays a run that does not
    // to look for a leak.
    g_view = View();
    std::vector<uint8_t>().swap(g_seen);
}

} // namespace archive_walk
