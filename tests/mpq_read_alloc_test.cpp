// SPDX-License-Identifier: Zlib
// Memory while reading, through the loaded plugin: what is allocated for
// sizes an archive claims, and what happens when an allocation fails and
// the host's Sys_Error returns. This executable puts its own malloc in
// front of the C library's, so the plugin's allocations pass through it,
// and its own munmap, which sees how much of each mapping the plugin gives
// back was ever backed by memory; it is built without the sanitizers, which
// bring their own.
#include "codecs/zlib.h"
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace mapped {
extern size_t most_resident;
extern size_t longest;
} // namespace mapped
namespace alloc {
bool armed = false;
long fail_at = -1; // which armed allocation fails (counting from 0)
long count = 0;
size_t largest = 0;
size_t total = 0; // bytes asked for in all
long large = 0;   // allocations of 64 KiB or more

void arm(long fail) {
    fail_at = fail;
    count = 0;
    largest = 0;
    total = 0;
    large = 0;
    mapped::most_resident = 0;
    mapped::longest = 0;
    armed = true;
}
void disarm() {
    armed = false;
}
// Counts an allocation; true when it is the one to fail.
bool fails(size_t n) {
    if (!armed) return false;
    if (n > largest) largest = n;
    total += n;
    large += n >= 64 * 1024;
    return count++ == fail_at;
}
} // namespace alloc

extern "C" void *malloc(size_t n) {
    return alloc::fails(n) ? nullptr : __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    return alloc::fails(a * b) ? nullptr : __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    return alloc::fails(n) ? nullptr : __libc_realloc(p, n);
}
// The most bytes of one mapping backed by memory when it was given back,
// and the longest mapping given back, while armed.
namespace mapped {
size_t most_resident = 0;
size_t longest = 0;
} // namespace mapped
extern "C" int munmap(void *p, size_t n) {
    if (alloc::armed) {
        mapped::longest = std::max(mapped::longest, n);
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> in((n + page - 1) / page);
        if (mincore(p, n, in.data()) == 0) {
            size_t resident = 0;
            for (unsigned char c : in)
                resident += (c & 1) ? page : 0;
            mapped::most_resident = std::max(mapped::most_resident, resident);
        }
    }
    return (int)syscall(SYS_munmap, p, n);
}
// The test host's own allocations (its C++ containers, while it records the
// builtin calls of an opening) are not the plugin's, which uses malloc
// alone: they are neither counted nor failed.
void *operator new(size_t n) {
    void *p = __libc_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept {
    __libc_free(p);
}
void operator delete(void *p, size_t) noexcept {
    __libc_free(p);
}

namespace {

using mpqf::FileSpec;
using mpqf::Packing;
using mpqf::Storage;

// ---------------------------------------------------------------- failed allocations

// Fails each allocation of a read in turn, on a fresh plugin each time.
// Whatever fails, the read gives the file's leading bytes and then zeros
// (text has no zero bytes), and never crashes; only the stream's own record
// is the host's fatal error, every other allocation fails the read.
void sweep(const FileSpec &f, bool by_stream) {
    SCOPED_TRACE(f.name);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(f);
    mpqf::Archive built = mpqf::build(spec);
    int fatal = 0, failed_read = 0;
    for (long i = 0;; i++) {
        ASSERT_LT(i, 100);
        read_support::Opened o(built.bytes);
        test_host::HostLocation loc = o.find(f.name);
        std::vector<uint8_t> buf(f.data.size(), 0xAA);
        test_host::HostStream *s = nullptr;
        int32_t got = 0;
        if (by_stream) {
            alloc::arm(i);
            s = o.a->funcs.OpenVFS(o.a, &loc, "rb");
            if (s) got = s->readbytes(s, buf.data(), (int32_t)buf.size());
            alloc::disarm();
            if (s) s->close(s);
        } else {
            alloc::arm(i);
            o.a->funcs.ReadFile(o.a, &loc, buf.data());
            alloc::disarm();
        }
        bool injected = alloc::count > i;
        // A record of its own size (the stream's) is the host's fatal
        // error; memory for what the archive holds fails the read, told
        // once, and nothing past what was read is served.
        std::vector<std::string> errors = o.host.errors();
        fatal += !errors.empty();
        for (const std::string &e : errors)
            EXPECT_EQ(e, "out of memory");
        const std::string told = o.console();
        if (!told.empty()) {
            failed_read++;
            EXPECT_EQ(told, "mpq: out of memory in \"test.mpq\"\n") << "failing allocation " << i;
            EXPECT_TRUE(errors.empty()) << "failing allocation " << i;
        }
        size_t good = 0;
        while (good < buf.size() && buf[good] == f.data[good])
            good++;
        if (by_stream) {
            EXPECT_EQ(got, (int32_t)good) << "failing allocation " << i;
        } else {
            for (size_t k = good; k < buf.size(); k++)
                ASSERT_EQ(buf[k], 0) << "failing allocation " << i << " byte " << k;
        }
        if (!injected) {
            EXPECT_EQ(good, f.data.size());
            break;
        }
    }
    EXPECT_EQ(fatal, 1); // the stream's own record
    if (f.packing != Packing::None) {
        EXPECT_GT(failed_read, 0);
    }
}

TEST(OutOfMemory, EveryAllocationOfAReadCanFail) {
    auto text = read_support::text_bytes(3 * 4096 + 100);
    const FileSpec files[] = {
        read_support::file("sectored.zlib", text, Storage::Sectored, Packing::Zlib,
                           read_support::Key::NameAdjusted),
        read_support::file("sectored.dcl", text, Storage::Sectored, Packing::Imploded),
        read_support::file("single.zlib", text, Storage::SingleUnit, Packing::Zlib,
                           read_support::Key::NameAdjusted),
        read_support::file("stored.enc", text, Storage::Stored, Packing::None,
                           read_support::Key::NameAdjusted),
    };
    for (const FileSpec &f : files)
        for (bool by_stream : {false, true})
            sweep(f, by_stream);
}

TEST(OutOfMemory, EveryFailedAllocationIsToldAndTheNextReadRecovers) {
    // Without a list file, the opening unpacks nothing: the first zlib unit
    // of the read below makes the plugin's fast decoder. Whichever
    // allocation fails, the failure is told, and the next read has every
    // unit unpacked again, the fast decoder made by then.
    auto text = read_support::text_bytes(3 * 4096 + 100);
    for (Storage st : {Storage::Sectored, Storage::SingleUnit}) {
        SCOPED_TRACE(st == Storage::Sectored ? "sectored" : "single unit");
        mpqf::ArchiveSpec spec;
        spec.listfile = false;
        spec.files.push_back(read_support::file("f", text, st, Packing::Zlib));
        mpqf::Archive built = mpqf::build(spec);
        for (long i = 0;; i++) {
            ASSERT_LT(i, 100);
            read_support::Opened o(built.bytes);
            test_host::HostLocation loc = o.find("f");
            std::vector<uint8_t> buf(text.size());
            alloc::arm(i);
            o.a->funcs.ReadFile(o.a, &loc, buf.data());
            alloc::disarm();
            if (alloc::count <= i) break;
            // The stream's own record (the first allocation) is the host's
            // fatal error; every other fails the read, told once.
            if (i == 0) {
                EXPECT_EQ(o.host.errors(), std::vector<std::string>{"out of memory"});
                EXPECT_EQ(o.console(), "");
            } else {
                EXPECT_TRUE(o.host.errors().empty()) << i;
                EXPECT_EQ(o.console(), "mpq: out of memory in \"test.mpq\"\n") << i;
            }
            EXPECT_EQ(read_support::read_file_whole(o.a, loc), text) << i;
            auto has_fast = o.host.internal_as<decltype(&codec_zlib_has_fast_decoder)>(
                "codec_zlib_has_fast_decoder");
            ASSERT_NE(has_fast, nullptr);
            EXPECT_TRUE(has_fast()) << i;
        }
    }
}

// An archive whose list file, or its entries, cannot have their memory is
// refused at opening, with the message naming it; only the archive's own
// record is the host's fatal error. The host's stream is not closed.
TEST(OutOfMemory, ListFileBufferRefusesTheArchive) {
    mpqf::ArchiveSpec spec;
    spec.files.push_back(
        read_support::file("a", read_support::text_bytes(10), Storage::Stored, Packing::None));
    mpqf::Archive built = mpqf::build(spec);
    int refused = 0;
    for (long i = 0;; i++) {
        ASSERT_LT(i, 100);
        test_host::Host host;
        host.init();
        test_host::MemStream *ms = host.new_stream(built.bytes);
        test_host::HostOpener open = host.opener();
        alloc::arm(i);
        test_host::HostArchive *a = open(ms->stream(), "t.mpq", nullptr);
        alloc::disarm();
        if (alloc::count <= i) break;
        if (!a) {
            if (host.errors().empty()) {
                refused++;
                EXPECT_EQ(host.console_text(), "mpq: out of memory in \"t.mpq\"\n") << i;
            } else {
                EXPECT_EQ(host.errors(), std::vector<std::string>{"out of memory"}) << i;
            }
            EXPECT_EQ(ms->closes, 0) << i;
            continue;
        }
        // The list file's read failed (its stream's record fatally, or its
        // data, told): the archive names nothing.
        std::vector<std::string> names = test_host::build_hash_names(a);
        if (!host.errors().empty())
            EXPECT_EQ(host.errors(), std::vector<std::string>{"out of memory"}) << i;
        else if (!host.console_text().empty())
            EXPECT_EQ(host.console_text(), "mpq: out of memory in \"t.mpq\"\n") << i;
        else
            EXPECT_EQ(names, std::vector<std::string>{"a"}) << i;
        if (names.empty()) {
            EXPECT_EQ(host.errors().size() + host.console().size(), 1u) << i;
        }
        a->funcs.ClosePath(a);
    }
    EXPECT_GE(refused, 2); // the text and its entries
}

// ---------------------------------------------------------------- sizes claimed

// The largest single allocation while `op` runs.
size_t largest_during(const std::function<void()> &op) {
    alloc::arm(-1);
    op();
    alloc::disarm();
    return alloc::largest;
}

// Opens `built` in the extended reading and its file "f" in it; null when
// either fails (*a is then the archive, or null).
test_host::HostStream *open_extended(test_host::Host &host, const mpqf::Archive &built,
                                     test_host::HostArchive **a) {
    host.set_extended(1.0f);
    *a = host.open(built.bytes);
    test_host::HostLocation loc{};
    if (!*a || (*a)->funcs.FindFile(*a, &loc, "f", nullptr) != 1) return nullptr;
    return (*a)->funcs.OpenVFS(*a, &loc, "rb");
}

const size_t SMALL = 64 * 1024; // zlib's window and state, the fast decoder's tables

TEST(ClaimedSizes, AllocateNoMoreThanTheArchiveCouldHold) {
    struct Claim {
        const char *what;
        Storage storage;
        std::function<void(uint32_t *)> patch; // pos, stored, size, flags
    };
    const Claim claims[] = {
        {"sector table of 4 MiB", Storage::Sectored, [](uint32_t *w) { w[2] = 0xFFFFF000; }},
        {"single unit of 4 GiB", Storage::SingleUnit, [](uint32_t *w) { w[2] = 0xFFFFFFF0; }},
        {"single unit stored past the end", Storage::SingleUnit,
         [](uint32_t *w) { w[1] = 0xFFFFFF00; }},
    };
    for (const Claim &c : claims) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        spec.files.push_back(read_support::file("f", read_support::text_bytes(3000), c.storage,
                                                Packing::Zlib, read_support::Key::NameAdjusted));
        mpqf::Archive built = mpqf::build(spec);
        read_support::patch_block(built, built.find("f")->block_index, c.patch);
        read_support::Opened o(built.bytes);
        test_host::HostLocation loc = o.find("f");
        std::vector<uint8_t> buf(4096);
        test_host::HostStream *s = nullptr;
        int32_t got = -1;
        // A block stored past the archive is refused when it is opened.
        EXPECT_LT(largest_during([&] {
                      s = o.a->funcs.OpenVFS(o.a, &loc, "rb");
                      got = s ? s->readbytes(s, buf.data(), 4096) : 0;
                  }),
                  SMALL);
        EXPECT_EQ(got, 0);
        if (s) s->close(s);
    }
}

// A packed single unit may claim up to what its stored bytes could ever
// unpack to, a thousand times its size. A large claim gets its buffer in
// steps as the data fill it, so a unit whose data falls short of its claim
// costs no buffer of the claimed size.
TEST(ClaimedSizes, LargeSingleUnitClaimsCostNoBufferOfTheirSize) {
    const uint32_t claim = 40u << 20;
    for (Packing p : {Packing::Zlib, Packing::DclMethod, Packing::Imploded}) {
        SCOPED_TRACE(static_cast<int>(p));
        mpqf::ArchiveSpec spec;
        spec.files.push_back(
            read_support::file("f", read_support::text_bytes(1 << 20), Storage::SingleUnit, p));
        mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("f");
        ASSERT_LT(uint64_t(b->stored_size) * (p == Packing::Imploded ? 189 : 1032), 1ull << 32);
        uint32_t bounded = std::min<uint64_t>(claim, uint64_t(b->stored_size) *
                                                         (p == Packing::Imploded ? 189 : 1032));
        ASSERT_GT(bounded, 16u << 20); // large enough to be measured first
        read_support::patch_block(built, b->block_index, [&](uint32_t *w) { w[2] = bounded; });
        read_support::Opened o(built.bytes);
        test_host::HostLocation loc = o.find("f");
        test_host::HostStream *s = o.a->funcs.OpenVFS(o.a, &loc, "rb");
        std::vector<uint8_t> buf(100);
        int32_t got = -1;
        EXPECT_LT(largest_during([&] { got = s->readbytes(s, buf.data(), 100); }), 4u << 20);
        EXPECT_EQ(got, 0);
        s->close(s);
    }
}

// The extended reading bounds no claim of a unit packed with bzip2 or LZMA
// (either may unpack a byte to thousands): a large one is measured by
// decoding it through a small window, with at most the LZMA dictionary of
// the units measured.
TEST(ClaimedSizes, LargeBzip2AndLzmaClaimsAreMeasuredBeforeTheBuffer) {
    for (Packing p : {Packing::Bzip2, Packing::Lzma}) {
        for (uint32_t claim : {40u << 20, 0xFFFFFFF0u}) {
            SCOPED_TRACE(static_cast<int>(p));
            SCOPED_TRACE(claim);
            mpqf::ArchiveSpec spec;
            spec.files.push_back(
                read_support::file("f", read_support::text_bytes(1 << 20), Storage::SingleUnit, p));
            mpqf::Archive built = mpqf::build(spec);
            read_support::patch_block(built, built.find("f")->block_index,
                                      [&](uint32_t *w) { w[2] = claim; });
            test_host::Host host;
            test_host::HostArchive *a = nullptr;
            test_host::HostStream *s = open_extended(host, built, &a);
            ASSERT_NE(s, nullptr);
            std::vector<uint8_t> buf(100);
            int32_t got = -1;
            EXPECT_LE(largest_during([&] { got = s->readbytes(s, buf.data(), 100); }),
                      (p == Packing::Lzma ? 17u : 4u) << 20);
            EXPECT_EQ(got, 0);
            EXPECT_NE(host.console_text().find("mpq: couldn't unpack file data"),
                      std::string::npos);
            s->close(s);
            a->funcs.ClosePath(a);
        }
    }
}

// Claims far past what the data fill, with data that reach past the first
// few MiB: the read fails, no buffer is ever more than 16 times what the
// data unpack to, and the room reserved for the claim was backed by memory
// only for what the data wrote (rounded up to a huge page or two).
TEST(ClaimedSizes, LargeClaimsGrowTheBufferOnlyWithTheData) {
    struct Case {
        Packing packing;
        uint32_t real, claim;
    } cases[] = {
        {Packing::Zlib, 3u << 20, 300u << 20},      {Packing::Zlib, 5u << 20, 100u << 20},
        {Packing::Zlib, 3u << 20, 48u << 20}, // the data end exactly at a step
        {Packing::DclMethod, 3u << 20, 300u << 20}, {Packing::Imploded, 3u << 20, 90u << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(c.packing) << " " << c.real << " " << c.claim);
        mpqf::ArchiveSpec spec;
        spec.files.push_back(read_support::file("f", read_support::text_bytes(c.real),
                                                Storage::SingleUnit, c.packing));
        mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("f");
        ASSERT_LE(c.claim,
                  uint64_t(b->stored_size) * (c.packing == Packing::Imploded ? 189 : 1032));
        read_support::patch_block(built, b->block_index, [&](uint32_t *w) { w[2] = c.claim; });
        read_support::Opened o(built.bytes);
        test_host::HostStream *s = o.open_stream("f");
        std::vector<uint8_t> buf(100);
        int32_t got = -1;
        size_t largest = largest_during([&] { got = s->readbytes(s, buf.data(), 100); });
        EXPECT_EQ(got, 0);
        EXPECT_LE(largest, 16 * (size_t)c.real);
        EXPECT_LT(largest, (size_t)c.claim);
        EXPECT_GE(mapped::most_resident, (size_t)c.real / 2);
        EXPECT_LE(mapped::most_resident, (size_t)c.real + (4u << 20));
        EXPECT_EQ(o.console(), "mpq: couldn't unpack file data in \"test.mpq\"\n");
        s->close(s);
    }
}

// Large units of each method whose data fill their claim exactly are
// served, from one buffer no larger than the claim. Around them, the same
// data claiming a little less or a little more, or with a damaged byte,
// fail.
TEST(ClaimedSizes, LargeSingleUnitsAreServedOnlyAtTheirExactSize) {
    const auto data = read_support::text_bytes((17u << 20) + 1000);
    for (Packing p : {Packing::Zlib, Packing::DclMethod, Packing::Imploded}) {
        SCOPED_TRACE(static_cast<int>(p));
        mpqf::ArchiveSpec spec;
        spec.files.push_back(
            read_support::file("f", data, Storage::SingleUnit, p, read_support::Key::NameAdjusted));
        const mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("f");
        struct Variant {
            const char *what;
            int64_t claim_change;
            bool damage;
        } variants[] = {
            {"exact", 0, false},
            {"claims 4096 bytes less", -4096, false},
            {"claims one byte more", 1, false},
            {"damaged near its end", 0, true},
        };
        for (const Variant &v : variants) {
            SCOPED_TRACE(v.what);
            mpqf::Archive ar = built;
            uint32_t claim = (uint32_t)(data.size() + v.claim_change);
            if (v.claim_change)
                read_support::patch_block(ar, b->block_index, [&](uint32_t *w) { w[2] = claim; });
            if (v.damage) *ar.span(b->pos + b->stored_size - 100, 1) ^= 0x55;
            read_support::Opened o(ar.bytes);
            test_host::HostStream *s = o.open_stream("f");
            std::vector<uint8_t> buf(4096);
            ASSERT_EQ(s->seek(s, claim - 4096), 1);
            int32_t got = -1;
            size_t largest = largest_during([&] { got = s->readbytes(s, buf.data(), 4096); });
            EXPECT_LE(largest, (size_t)claim);
            // Read whole, the unit is unpacked into the caller's buffer; what
            // does not unpack is delivered as zeros.
            test_host::HostLocation loc = o.find("f");
            std::vector<uint8_t> whole(loc.len, 0xEE);
            o.a->funcs.ReadFile(o.a, &loc, (char *)whole.data());
            if (v.claim_change == 0 && !v.damage)
                EXPECT_TRUE(whole == data);
            else
                EXPECT_EQ(std::count(whole.begin(), whole.end(), 0), (long)whole.size());
            if (v.claim_change == 0 && !v.damage) {
                ASSERT_EQ(got, 4096);
                EXPECT_EQ(0, memcmp(buf.data(), data.data() + claim - 4096, 4096));
                EXPECT_EQ(o.console(), "");
                // The unit lay in room of its own that it filled. While
                // another stream of the archive is open, the stream hands it
                // to the archive, which keeps it for the next large unit: a
                // second stream of the file reads through it again. When the
                // last stream closes, no stream needs it: it is given back
                // then, not when the archive closes.
                test_host::HostStream *other = o.open_stream("f");
                largest_during([&] { s->close(s); });
                EXPECT_EQ(mapped::most_resident, 0u);
                test_host::HostStream *again = o.open_stream("f");
                ASSERT_EQ(again->seek(again, claim - 4096), 1);
                std::fill(buf.begin(), buf.end(), 0);
                EXPECT_EQ(again->readbytes(again, buf.data(), 4096), 4096);
                EXPECT_EQ(0, memcmp(buf.data(), data.data() + claim - 4096, 4096));
                largest_during([&] { again->close(again); });
                EXPECT_EQ(mapped::most_resident, 0u);
                largest_during([&] { other->close(other); });
                EXPECT_GE(mapped::most_resident, data.size() - 4096);
                largest_during([&] { o.close_path(); });
                EXPECT_EQ(mapped::longest, 0u);
                continue;
            }
            EXPECT_EQ(got, 0);
            EXPECT_NE(o.console(), "");
            s->close(s);
        }
    }
}

TEST(ClaimedSizes, LargeSingleUnitThatFillsItsClaimIsServed) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::text_bytes((16u << 20) + 4096);
    spec.files.push_back(read_support::file("f", data, Storage::SingleUnit, Packing::Zlib,
                                            read_support::Key::NameAdjusted));
    read_support::Opened o(spec);
    test_host::HostStream *s = o.open_stream("f");
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(s->seek(s, data.size() - 4096), 1);
    int reads = o.ms->reads;
    ASSERT_EQ(s->readbytes(s, buf.data(), 4096), 4096);
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + data.size() - 4096, 4096));
    // Unpacked from stored bytes read from the host once.
    EXPECT_EQ(o.ms->reads - reads, 1);
    s->close(s);
}

TEST(ClaimedSizes, ListFileOfImpossibleSizeIsNotAllocated) {
    mpqf::ArchiveSpec spec;
    spec.files.push_back(
        read_support::file("a", read_support::text_bytes(10), Storage::Stored, Packing::None));
    for (Storage st : {Storage::Stored, Storage::SingleUnit, Storage::Sectored}) {
        spec.listfile_storage = st;
        spec.listfile_packing = st == Storage::Stored ? Packing::None : Packing::Zlib;
        mpqf::Archive built = mpqf::build(spec);
        read_support::patch_block(built, built.find("(listfile)")->block_index,
                                  [](uint32_t *w) { w[2] = 0x7FFFFFF0; });
        test_host::Host host;
        host.init();
        test_host::MemStream *ms = host.new_stream(built.bytes);
        test_host::HostOpener open = host.opener();
        test_host::HostArchive *a = nullptr;
        EXPECT_LT(largest_during([&] { a = open(ms->stream(), "t.mpq", nullptr); }), SMALL);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(test_host::build_hash_names(a).empty()); // no list file was kept
        EXPECT_TRUE(test_host::enumerate(a, "*").empty());
        a->funcs.ClosePath(a);
    }
}

// The list file is split into entries of one word each: its text and its
// entries take at most three times the text's bytes, whatever the names'
// lengths (one-letter names are the most entries a text can hold).
TEST(ClaimedSizes, ListFileEntriesTakeAtMostTwiceTheText) {
    for (const char *name : {"a\n", "a;", "units\\human\\footman.mdx\r\n"}) {
        SCOPED_TRACE(name);
        mpqf::ArchiveSpec spec;
        spec.files.push_back(
            read_support::file("a", read_support::text_bytes(10), Storage::Stored, Packing::None));
        std::string text;
        while (text.size() < (1u << 20))
            text += name;
        spec.listfile_text = text;
        mpqf::Archive built = mpqf::build(spec);
        test_host::Host host;
        host.init();
        test_host::MemStream *ms = host.new_stream(built.bytes);
        test_host::HostOpener open = host.opener();
        test_host::HostArchive *a = nullptr;
        alloc::arm(-1);
        a = open(ms->stream(), "t.mpq", nullptr);
        alloc::disarm();
        ASSERT_NE(a, nullptr);
        EXPECT_LE(alloc::largest, 2 * text.size() + 64);
        EXPECT_LE(alloc::total, 3 * text.size() + SMALL);
        EXPECT_EQ(host.console_text(), "");
        a->funcs.ClosePath(a);
    }
}

TEST(ClaimedSizes, BuffersFollowTheFileNotTheSectorSize) {
    // 8 MiB sectors; the file is 1000 bytes.
    mpqf::ArchiveSpec spec;
    spec.sector_shift = 14;
    auto data = read_support::text_bytes(1000);
    spec.files.push_back(read_support::file("f", data, Storage::Sectored, Packing::Zlib,
                                            read_support::Key::NameAdjusted));
    read_support::Opened o(spec);
    test_host::HostStream *s = o.open_stream("f");
    std::vector<uint8_t> buf(1000);
    size_t largest = largest_during([&] {
        for (int i = 0; i < 10; i++)
            s->readbytes(s, buf.data() + 100 * i, 100);
    });
    EXPECT_LT(largest, SMALL);
    EXPECT_EQ(buf, data);
    s->close(s);
}

// ---------------------------------------------------------------- memory kept

// The bzip2 decoder's work memory (up to 8 MB for a block of 900 kB) is
// kept from one stream to the next; a file of 64 bzip2 sectors allocates
// it once, not once a sector, and reads back whole.
TEST(KeptMemory, Bzip2SectorsShareOneStateAndWorkArea) {
    mpqf::ArchiveSpec spec;
    spec.sector_shift = 3; // 4 KiB
    auto data = read_support::text_bytes(64 * 4096);
    spec.files.push_back(read_support::file("f", data, Storage::Sectored, Packing::Bzip2));
    mpqf::Archive built = mpqf::build(spec);
    test_host::Host host;
    test_host::HostArchive *a = nullptr;
    test_host::HostStream *s = open_extended(host, built, &a);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(data.size());
    alloc::arm(-1);
    for (size_t at = 0; at < buf.size(); at += 4096)
        ASSERT_EQ(s->readbytes(s, buf.data() + at, 4096), 4096);
    alloc::disarm();
    EXPECT_LE(alloc::large, 2);
    EXPECT_EQ(buf, data);
    s->close(s);
    a->funcs.ClosePath(a);
}

// The room an archive keeps for large units grows with them: a unit larger
// than the kept room gets room of its own size, which the archive keeps in
// turn, and a smaller unit is served from it afterwards.
TEST(KeptMemory, ALargerUnitAfterASmallerOneGetsRoomOfItsSize) {
    const auto small = read_support::text_bytes((16u << 20) + 4096, 41);
    const auto large = read_support::text_bytes(17u << 20, 42);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(read_support::file("small", small, Storage::SingleUnit, Packing::Zlib));
    spec.files.push_back(read_support::file("large", large, Storage::SingleUnit, Packing::Zlib));
    read_support::Opened o(spec);
    ASSERT_NE(o.a, nullptr);
    // Through the stream's cache: the tail, after a seek.
    auto tail_reads_back = [&](const std::string &name, const std::vector<uint8_t> &data) {
        SCOPED_TRACE(name);
        test_host::HostStream *s = o.open_stream(name);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(s->seek(s, (int32_t)(data.size() - 4096)), 1);
        EXPECT_EQ(s->readbytes(s, buf.data(), 4096), 4096);
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + data.size() - 4096, 4096));
        s->close(s);
    };
    // The room is kept while a stream of the archive is open.
    test_host::HostStream *holder = o.open_stream("small");
    tail_reads_back("small", small);
    tail_reads_back("large", large);
    tail_reads_back("small", small);
    EXPECT_EQ(o.console(), "");
    // The room kept to the last stream's close is the large unit's.
    alloc::arm(-1);
    holder->close(holder);
    alloc::disarm();
    EXPECT_GE(mapped::longest, large.size());
}

} // namespace
