// SPDX-License-Identifier: Zlib
// Small hostile archives, through the loaded plugin: a unit that unpacks
// to far more than it stores (a few KB of bzip2 or zlib for hundreds of
// MiB of zeros), a list file of millions of one-letter names, the host's
// own limit on a unit ("mpq_unit_limit"), a host stream that fails while
// the header is read, and the same archives in a child process under an
// address-space limit, where memory the archive asks for and cannot have
// fails the operation with a message and the engine goes on.
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using mpqf::FileSpec;
using mpqf::Packing;
using mpqf::Storage;
using read_support::Opened;

// A bzip2 stream (libbz2, block size 9) of `n` zero bytes.
std::vector<uint8_t> bzip2_zeros(uint64_t n) {
    std::vector<uint8_t> zeros(1 << 20, 0), out;
    std::vector<uint8_t> buf(1 << 16);
    bz_stream z{};
    EXPECT_EQ(BZ2_bzCompressInit(&z, 9, 0, 0), BZ_OK);
    uint64_t left = n;
    for (;;) {
        unsigned take = left < zeros.size() ? (unsigned)left : (unsigned)zeros.size();
        z.next_in = (char *)zeros.data();
        z.avail_in = take;
        left -= take;
        int action = left ? BZ_RUN : BZ_FINISH;
        int rc;
        do {
            z.next_out = (char *)buf.data();
            z.avail_out = (unsigned)buf.size();
            rc = BZ2_bzCompress(&z, action);
            out.insert(out.end(), buf.data(), (uint8_t *)z.next_out);
        } while (action == BZ_FINISH ? rc != BZ_STREAM_END : z.avail_in != 0);
        if (action == BZ_FINISH) break;
    }
    BZ2_bzCompressEnd(&z);
    return out;
}

// A zlib stream of `n` zero bytes.
std::vector<uint8_t> zlib_zeros(uint64_t n) {
    std::vector<uint8_t> zeros(1 << 20, 0), out;
    std::vector<uint8_t> buf(1 << 16);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    uint64_t left = n;
    for (;;) {
        unsigned take = left < zeros.size() ? (unsigned)left : (unsigned)zeros.size();
        z.next_in = zeros.data();
        z.avail_in = take;
        left -= take;
        int flush = left ? Z_NO_FLUSH : Z_FINISH;
        int rc;
        do {
            z.next_out = buf.data();
            z.avail_out = (unsigned)buf.size();
            rc = deflate(&z, flush);
            out.insert(out.end(), buf.data(), z.next_out);
        } while (flush == Z_FINISH ? rc != Z_STREAM_END : z.avail_in != 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&z);
    return out;
}

// An archive of one single unit "bomb" stored as `unit` (method byte
// first) that claims `size` bytes.
mpqf::Archive bomb(uint8_t method, const std::vector<uint8_t> &stream, uint32_t size) {
    FileSpec f = read_support::file("bomb", std::vector<uint8_t>(4096, 0), Storage::SingleUnit,
                                    method == 0x10 ? Packing::Bzip2 : Packing::Zlib);
    std::vector<uint8_t> unit{method};
    unit.insert(unit.end(), stream.begin(), stream.end());
    f.units = {unit};
    mpqf::ArchiveSpec spec;
    spec.files.push_back(f);
    mpqf::Archive built = mpqf::build(spec);
    read_support::patch_block(built, built.find("bomb")->block_index,
                              [size](uint32_t *w) { w[2] = size; });
    return built;
}

// An archive whose list file is `names` times "a\n", with a file "a".
mpqf::Archive many_names(size_t names) {
    mpqf::ArchiveSpec spec;
    spec.files.push_back(
        read_support::file("a", read_support::text_bytes(10), Storage::Stored, Packing::None));
    std::string text;
    text.reserve(2 * names);
    for (size_t i = 0; i < names; i++)
        text += "a\n";
    spec.listfile_text = std::move(text);
    return mpqf::build(spec);
}

uint64_t g_offered = 0;
int32_t count_offer(int32_t, const char *, void *, void *) {
    g_offered++;
    return 1;
}

// ---------------------------------------------------------------- the host's limit

// A unit that unpacks to more than "mpq_unit_limit" MiB is refused, with a
// message of its own, through a stream and through ReadFile alike; no
// limit (0, or below 0) and a limit it fits in read it.
TEST(UnitLimit, AUnitAboveTheLimitIsRefused) {
    const auto data = read_support::text_bytes(3u << 20);
    const char *TOO_LARGE = "mpq: file too large for mpq_unit_limit in \"test.mpq\"\n";
    struct Case {
        const char *what;
        Storage storage;
        uint16_t sector_shift;
        float limit;
        bool refused;
    } cases[] = {
        {"single unit, no limit", Storage::SingleUnit, 3, 0.0f, false},
        {"single unit, limit below 0", Storage::SingleUnit, 3, -1.0f, false},
        {"single unit, limit 2 MiB", Storage::SingleUnit, 3, 2.0f, true},
        {"single unit, limit 2.5 MiB", Storage::SingleUnit, 3, 2.5f, true},
        {"single unit, limit exactly its size", Storage::SingleUnit, 3, 3.0f, false},
        {"one sector of 8 MiB sectors, limit 2 MiB", Storage::Sectored, 14, 2.0f, true},
        {"sectors of 4 KiB, limit 1 MiB", Storage::Sectored, 3, 1.0f, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        spec.sector_shift = c.sector_shift;
        spec.files.push_back(read_support::file("f", data, c.storage, Packing::Zlib,
                                                read_support::Key::NameAdjusted));
        mpqf::Archive built = mpqf::build(spec);
        test_host::Host host;
        host.set_unit_limit(c.limit);
        host.init();
        test_host::MemStream *ms = read_support::archive_stream(host, built);
        test_host::HostArchive *a = host.open(ms);
        ASSERT_NE(a, nullptr);
        test_host::HostLocation loc{};
        ASSERT_EQ(a->funcs.FindFile(a, &loc, "f", nullptr), 1);
        test_host::HostStream *s = a->funcs.OpenVFS(a, &loc, "rb");
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> buf(10, 0xEE);
        int32_t got = s->readbytes(s, buf.data(), 10);
        s->close(s);
        std::vector<uint8_t> whole(data.size(), 0xEE);
        a->funcs.ReadFile(a, &loc, (char *)whole.data());
        if (c.refused) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(whole, std::vector<uint8_t>(data.size(), 0));
            EXPECT_EQ(host.console_text(), std::string(TOO_LARGE) + TOO_LARGE);
        } else {
            EXPECT_EQ(got, 10);
            EXPECT_EQ(0, memcmp(buf.data(), data.data(), 10));
            EXPECT_TRUE(whole == data);
            EXPECT_EQ(host.console_text(), "");
        }
        EXPECT_TRUE(host.errors().empty());
        a->funcs.ClosePath(a);
    }
}

// ---------------------------------------------------------------- the header

// A host read that fails while the header is looked for or read is told
// developers, in either reading; a stream too short for a header, or one
// with something else at its start, is no archive, refused untold.
TEST(HeaderReads, AFailedHostReadIsToldDevelopers) {
    mpqf::ArchiveSpec spec;
    spec.format_version = 1; // the header is read in two pieces
    spec.files.push_back(
        read_support::file("f", read_support::text_bytes(100), Storage::Stored, Packing::None));
    const mpqf::Archive built = mpqf::build(spec);
    const char *FAILED = "mpq: \"t.mpq\": the host's read failed while the header was read\n";
    struct Case {
        const char *what;
        bool extended;
        std::vector<uint8_t> bytes;
        uint64_t cut_at;
        bool told;
    };
    // Other data first: the search reads on. Appended byte by byte: GCC's
    // bounds warnings misread a copy of the whole at the optimised levels.
    std::vector<uint8_t> behind(0x200, 0x11);
    behind.reserve(0x200 + built.bytes.size());
    for (uint8_t b : built.bytes)
        behind.push_back(b);
    const Case cases[] = {
        {"plain, the header's read fails", false, built.bytes, 0, true},
        {"plain, the extension's read fails", false, built.bytes, 40, true},
        {"extended, the first read fails", true, built.bytes, 0, true},
        {"extended, the extension's read fails", true, built.bytes, 40, true},
        {"extended, the read at 512 fails", true, behind, 0x200, true},
        {"plain, a stream of 20 bytes", false, std::vector<uint8_t>(20, 0), UINT64_MAX, false},
        {"extended, a stream of 20 bytes", true, std::vector<uint8_t>(20, 0), UINT64_MAX, false},
        {"plain, other data", false, behind, UINT64_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_host::Host host;
        host.set_developer(1.0f);
        host.set_extended(c.extended ? 1.0f : 0.0f);
        host.init();
        test_host::MemStream *ms = host.new_stream(c.bytes);
        ms->cut_at = c.cut_at;
        ms->cut = test_host::MemStream::Cut::Fail;
        EXPECT_EQ(host.open(ms, "t.mpq"), nullptr);
        EXPECT_EQ(host.console_text(), c.told ? FAILED : "");
    }
}

// ---------------------------------------------------------------- methods

// In the plain reading, a bzip2 unit whose claim is beyond what the
// reading's methods could make of its bytes is named for its method, as a
// bzip2 unit within the bound is; the extended reading reads it.
TEST(Bombs, Bzip2UnitOfThePlainReadingNamesItsMethod) {
    const std::vector<uint8_t> stream = bzip2_zeros(64u << 20);
    ASSERT_LT(stream.size() * 1032, 64u << 20);
    for (uint32_t claim : {64u << 20, 4096u}) {
        SCOPED_TRACE(claim);
        mpqf::Archive built = bomb(0x10, stream, claim);
        Opened o(built.bytes);
        test_host::ReadResult r = test_host::read_by_readfile(o.a, "bomb");
        EXPECT_EQ(r.bytes, std::vector<uint8_t>(claim, 0));
        EXPECT_EQ(o.console(), "mpq: unsupported decompression method - 10\n");
    }
}

// ---------------------------------------------------------------- the list file

// A million one-letter names, each an entry of its own: every one is
// offered.
TEST(ListFile, OneLetterNamesAreAllOffered) {
    const size_t names = 1u << 20;
    Opened o(many_names(names));
    ASSERT_NE(o.a, nullptr);
    g_offered = 0;
    o.a->funcs.BuildHash(o.a, 0, count_offer);
    EXPECT_EQ(g_offered, names);
    EXPECT_EQ(o.console(), "");
}

// Names of every length around the walk's steps: separators in runs of 1
// to 4, names of 127 and 128 bytes (the longest offered, and one past it)
// between them, in every order.
TEST(ListFile, NamesBetweenRunsAndOverlongNamesKeepTheirOrder) {
    const std::string n127(127, 'x'), n128(128, 'y');
    const char *runs[] = {"\n", "\r\n", ";;\r\n", "\r\n\r\n"};
    mpqf::ArchiveSpec spec;
    std::string text = ";";
    std::vector<std::string> want;
    int k = 0;
    for (const char *run : runs)
        for (const std::string *between : {&n128, &n127, (const std::string *)nullptr}) {
            std::string name = "f";
            name += std::to_string(k++);
            spec.files.push_back(read_support::file(name, read_support::text_bytes(5),
                                                    Storage::Stored, Packing::None));
            text += name + run;
            want.push_back(name);
            if (between) text += *between + run;
            if (between == &n127) want.push_back(n127);
        }
    spec.files.push_back(
        read_support::file(n127, read_support::text_bytes(5), Storage::Stored, Packing::None));
    spec.listfile_text = text;
    Opened o(spec);
    EXPECT_EQ(test_host::build_hash_names(o.a), want);
    std::vector<std::pair<std::string, uint64_t>> listed = test_host::enumerate(o.a, "*");
    // The enumeration starts with the empty entry before the first ';', and
    // offers no name of more than 126 bytes.
    std::vector<std::string> got;
    for (const auto &e : listed)
        got.push_back(e.first);
    std::vector<std::string> want_listed{""};
    for (const std::string &n : want)
        if (n.size() <= 126) want_listed.push_back(n);
    EXPECT_EQ(got, want_listed);
}

// ---------------------------------------------------------------- under an address-space limit

// What a child process reports back in its exit status.
enum : int {
    LIST_REFUSED = 1,    // the list-file archive did not open
    LIST_NAMES = 2,      // it did not offer every name
    LIST_TOLD = 4,       // its opening printed something
    BZIP2_PLAIN = 8,     // the plain reading of the bzip2 bomb said something else
    BZIP2_EXTENDED = 16, // its extended reading did not fail for memory, told once
    ZLIB_BOMB = 32,      // the zlib bomb's read did not fail for memory, told once
    FATAL = 64,          // Sys_Error was called
    NO_LIMIT = 127,      // setrlimit failed
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The address space this process has mapped now.
uint64_t mapped_now() {
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (fscanf(f, "%lu", &pages) != 1) pages = 0;
        fclose(f);
    }
    return (uint64_t)pages * (uint64_t)sysconf(_SC_PAGESIZE);
}

// Runs `body` in a child process whose address space may grow by `room`
// bytes from what it has; the child's result bits.
template <class F> int under_limit(uint64_t room, F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit r{};
        r.rlim_cur = r.rlim_max = mapped_now() + room;
        if (setrlimit(RLIMIT_AS, &r) != 0) _exit(NO_LIMIT);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255; // 255: it crashed
}

// 64 MiB of "a\n", 33,554,432 names in an archive of half a megabyte,
// opens in 256 MiB more address space and offers every name; the bzip2
// and zlib units of 128 MiB of zeros, in 64 MiB more, fail their read with
// the out-of-memory message naming the archive (a bzip2 unit is named for
// its method in the plain reading), and the engine goes on.
TEST(AddressSpace, HostileArchivesFailOperationsNotTheEngine) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's shadow memory takes more address space than any limit";
    const size_t names = 32u << 20;
    const mpqf::Archive list = many_names(names);
    ASSERT_LT(list.bytes.size(), 1u << 20);
    int r = under_limit(256u << 20, [&] {
        test_host::Host host;
        host.init();
        test_host::HostArchive *a = host.open(list.bytes);
        int bits = 0;
        if (!a) return LIST_REFUSED | (host.errors().empty() ? 0 : FATAL);
        g_offered = 0;
        a->funcs.BuildHash(a, 0, count_offer);
        if (g_offered != names) bits |= LIST_NAMES;
        if (host.console_text() != "") bits |= LIST_TOLD;
        if (!host.errors().empty()) bits |= FATAL;
        a->funcs.ClosePath(a);
        return bits;
    });
    EXPECT_EQ(r, 0) << "list file";

    const uint32_t size = 128u << 20;
    const mpqf::Archive bz = bomb(0x10, bzip2_zeros(size), size);
    const mpqf::Archive gz = bomb(0x02, zlib_zeros(size), size);
    ASSERT_LT(bz.bytes.size(), 8192u);
    ASSERT_LT(gz.bytes.size(), 256u << 10);
    r = under_limit(64u << 20, [&] {
        const char *NO_MEMORY = "mpq: out of memory in \"test.mpq\"\n";
        // Opens `bytes` in `host` and reads 10 bytes of "bomb" through a
        // stream; the bits of `fault` unless nothing is served and the
        // console says `want`, FATAL too when the engine was ended.
        auto read_bomb = [](test_host::Host &host, const std::vector<uint8_t> &bytes,
                            const std::string &want, int fault) {
            test_host::HostArchive *a = host.open(bytes);
            if (!a) return fault;
            test_host::HostLocation loc{};
            a->funcs.FindFile(a, &loc, "bomb", nullptr);
            test_host::HostStream *s = a->funcs.OpenVFS(a, &loc, "rb");
            uint8_t buf[10];
            int32_t got = s ? s->readbytes(s, buf, 10) : -1;
            if (s) s->close(s);
            int bits = got != 0 || host.console_text() != want ? fault : 0;
            if (!host.errors().empty()) bits |= FATAL;
            a->funcs.ClosePath(a);
            return bits;
        };
        int bits = 0;
        for (float extended : {0.0f, 1.0f}) {
            test_host::Host host;
            host.set_extended(extended);
            host.init();
            bits |= read_bomb(host, bz.bytes,
                              extended != 0.0f ? NO_MEMORY
                                               : "mpq: unsupported decompression method - 10\n",
                              extended != 0.0f ? BZIP2_EXTENDED : BZIP2_PLAIN);
        }
        test_host::Host host;
        host.init();
        return bits | read_bomb(host, gz.bytes, NO_MEMORY, ZLIB_BOMB);
    });
    EXPECT_EQ(r, 0) << "bombs";
}

} // namespace
