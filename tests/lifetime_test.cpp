// SPDX-License-Identifier: Zlib
// Lifetime of archives and streams through the loaded plugin: open and close
// cycles, streams that outlive ClosePath and hold the archive until the
// last one closes, and openings that fail part way.
// Each case checks when the archive closes its host stream, and, in the
// sanitizer build, that nothing the plugin allocated is left behind (a leak
// check runs at the end of every case; LeakSanitizer must also be silent at
// exit).
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/test_host.h"
#include "tests/support/mpq_open_support.h"
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LIFETIME_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIFETIME_LEAK_CHECK 1
#endif
#endif
#ifdef LIFETIME_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using mpqf::Packing;
using mpqf::Storage;

// One file of every kind, some encrypted, and the usual packed, encrypted
// list file.
mpqf::Archive every_kind(bool tables_first = false) {
    mpqf::ArchiveSpec s;
    s.sector_shift = 0;
    s.tables_before_data = tables_first;
    s.files.push_back(mpqf::file("stored.bin", mpqf::random_bytes(3000, 1), Storage::Stored,
                                 Packing::None, mpqf::Key::None));
    s.files.push_back(mpqf::file("stored_enc.bin", mpqf::random_bytes(3000, 2), Storage::Stored,
                                 Packing::None, mpqf::Key::NameAdjusted));
    s.files.push_back(mpqf::file("single.txt", mpqf::text_bytes(5000, 3), Storage::SingleUnit,
                                 Packing::Zlib, mpqf::Key::NameAdjusted));
    s.files.push_back(mpqf::file("single.dcl", mpqf::text_bytes(5000, 4), Storage::SingleUnit,
                                 Packing::Imploded, mpqf::Key::None));
    s.files.push_back(mpqf::file("dir\\sectored.txt", mpqf::text_bytes(9000, 5), Storage::Sectored,
                                 Packing::Zlib, mpqf::Key::NameAdjusted));
    s.files.push_back(mpqf::file("dir\\sectored.dcl", mpqf::text_bytes(9000, 6), Storage::Sectored,
                                 Packing::DclMethod, mpqf::Key::None));
    return mpqf::build(s);
}

const char *const kNames[] = {"stored.bin",        "stored_enc.bin",   "single.txt", "single.dcl",
                              "dir\\sectored.txt", "dir/sectored.dcl", "(listfile)"};

class Lifetime : public ::testing::Test {
  protected:
    void TearDown() override {
#ifdef LIFETIME_LEAK_CHECK
        // Everything of the closed archives must be gone by now.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the plugin leaked memory";
#endif
    }
};

TEST_F(Lifetime, OpenCloseCyclesCloseTheStreamOnceEach) {
    test_host::Host host;
    const mpqf::Archive a = every_kind();
    for (int round = 0; round < 20; round++) {
        test_host::MemStream *m = nullptr;
        test_host::HostArchive *ar = host.open(a.bytes, "cycle.mpq", &m);
        ASSERT_NE(ar, nullptr);
        // Touch everything that allocates: the walks, every kind of stream.
        EXPECT_EQ(test_host::build_hash_names(ar).size(), 6u);
        EXPECT_EQ(test_host::enumerate(ar, "*").size(), 4u);
        for (const char *n : kNames) {
            test_host::ReadResult r =
                round % 2 ? test_host::read_by_stream(ar, n) : test_host::read_by_readfile(ar, n);
            EXPECT_TRUE(r.found) << n;
        }
        EXPECT_EQ(m->closes, 0);
        ar->funcs.ClosePath(ar);
        EXPECT_EQ(m->closes, 1) << "round " << round;
    }
}

TEST_F(Lifetime, StreamsOpenPastClosePathKeepTheArchive) {
    test_host::Host host;
    const mpqf::Archive a = every_kind();
    test_host::MemStream *m = nullptr;
    test_host::HostArchive *ar = host.open(a.bytes, "kept.mpq", &m);
    ASSERT_NE(ar, nullptr);

    // One stream per file, each read partly so its buffers exist.
    struct Open {
        test_host::HostStream *s;
        std::vector<uint8_t> head; // first bytes read before ClosePath
    };
    std::vector<Open> open;
    for (const char *n : kNames) {
        if (std::string(n) == "(listfile)") continue;
        test_host::HostLocation loc{};
        ASSERT_EQ(ar->funcs.FindFile(ar, &loc, n, nullptr), 1) << n;
        test_host::HostStream *s = ar->funcs.OpenVFS(ar, &loc, "rb");
        ASSERT_NE(s, nullptr) << n;
        std::vector<uint8_t> head(700);
        ASSERT_EQ(s->readbytes(s, head.data(), 700), 700) << n;
        open.push_back({s, head});
    }
    ar->funcs.ClosePath(ar);
    EXPECT_EQ(m->closes, 0) << "the archive went while streams were open";

    // The streams still read, from anywhere, after the host's handle is gone.
    for (Open &o : open) {
        ASSERT_EQ(o.s->seek(o.s, 0), 1);
        uint64_t len = o.s->getlen(o.s);
        std::vector<uint8_t> all(len);
        EXPECT_EQ(o.s->readbytes(o.s, all.data(), (int32_t)len), (int32_t)len);
        EXPECT_TRUE(std::equal(o.head.begin(), o.head.end(), all.begin()));
    }
    for (size_t i = 0; i + 1 < open.size(); i++) {
        EXPECT_EQ(open[i].s->close(open[i].s), 1);
        EXPECT_EQ(m->closes, 0) << "closed with " << open.size() - 1 - i << " streams left";
    }
    EXPECT_EQ(open.back().s->close(open.back().s), 1);
    EXPECT_EQ(m->closes, 1);
}

TEST_F(Lifetime, StreamsClosedInAnyOrderAroundClosePath) {
    test_host::Host host;
    const mpqf::Archive a = every_kind();
    // ClosePath between, before, and after the streams' closes.
    for (int where = 0; where < 3; where++) {
        test_host::MemStream *m = nullptr;
        test_host::HostArchive *ar = host.open(a.bytes, "order.mpq", &m);
        ASSERT_NE(ar, nullptr);
        test_host::HostLocation loc{};
        ASSERT_EQ(ar->funcs.FindFile(ar, &loc, "dir\\sectored.txt", nullptr), 1);
        test_host::HostStream *s1 = ar->funcs.OpenVFS(ar, &loc, "rb");
        test_host::HostStream *s2 = ar->funcs.OpenVFS(ar, &loc, "rb");
        ASSERT_TRUE(s1 && s2);
        uint8_t buf[100];
        s1->readbytes(s1, buf, sizeof buf);
        if (where == 0) ar->funcs.ClosePath(ar);
        s2->close(s2);
        if (where == 1) ar->funcs.ClosePath(ar);
        EXPECT_EQ(m->closes, 0);
        s1->close(s1);
        EXPECT_EQ(m->closes, where == 2 ? 0 : 1);
        if (where == 2) ar->funcs.ClosePath(ar);
        EXPECT_EQ(m->closes, 1);
    }
}

// Openings refused part way free what they made and leave the stream open
// (it stays the caller's).
TEST_F(Lifetime, FailedOpeningsFreeEverything) {
    test_host::Host host;
    const mpqf::Archive a = every_kind();
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t cut_at;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> cut(a.bytes.begin(), a.bytes.end() - 1);
    cases.push_back({"truncated by one byte", cut, UINT64_MAX});
    cases.push_back(
        {"header only", std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + 32), UINT64_MAX});
    cases.push_back(
        {"31 bytes", std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + 31), UINT64_MAX});
    cases.push_back({"short hash table read", a.bytes, a.hash_table_pos + 17});
    cases.push_back({"short block table read", a.bytes, a.block_table_pos + 40});
    for (const Case &c : cases) {
        test_host::MemStream *m = nullptr;
        host.init();
        m = host.new_stream(c.bytes);
        m->cut_at = c.cut_at;
        test_host::HostArchive *ar = host.opener()(m->stream(), "failing.mpq", nullptr);
        EXPECT_EQ(ar, nullptr) << c.what;
        EXPECT_EQ(m->closes, 0) << c.what;
        if (ar) ar->funcs.ClosePath(ar);
    }
    const std::string console = host.console_text();
    EXPECT_NE(console.find("\"failing.mpq\" appears truncated\n"), std::string::npos);
}

// An archive whose list file and files cannot be read still opens, and every
// failed read frees its buffers.
TEST_F(Lifetime, FailedReadsFreeTheirBuffers) {
    test_host::Host host;
    const mpqf::Archive a = every_kind(true);
    test_host::MemStream *m = nullptr;
    host.init();
    m = host.new_stream(a.bytes);
    // Data reads fail; the tables (in front of the data) still read.
    m->cut_at = a.blocks[0].file_pos;
    test_host::HostArchive *ar = host.opener()(m->stream(), "broken.mpq", nullptr);
    ASSERT_NE(ar, nullptr);
    EXPECT_TRUE(test_host::build_hash_names(ar).empty()) << "no list file could be read";
    for (const char *n : kNames) {
        test_host::ReadResult r = test_host::read_by_stream(ar, n);
        EXPECT_TRUE(r.found) << n;
        test_host::ReadResult f = test_host::read_by_readfile(ar, n);
        EXPECT_TRUE(f.found) << n;
    }
    // A stream that failed, left open past ClosePath.
    test_host::HostLocation loc{};
    ASSERT_EQ(ar->funcs.FindFile(ar, &loc, "single.txt", nullptr), 1);
    test_host::HostStream *s = ar->funcs.OpenVFS(ar, &loc, "rb");
    ASSERT_NE(s, nullptr);
    uint8_t buf[64];
    EXPECT_EQ(s->readbytes(s, buf, sizeof buf), 0);
    ar->funcs.ClosePath(ar);
    EXPECT_EQ(m->closes, 0);
    // The data becomes readable: the same stream now delivers.
    m->cut_at = UINT64_MAX;
    EXPECT_EQ(s->readbytes(s, buf, sizeof buf), (int32_t)sizeof buf);
    s->close(s);
    EXPECT_EQ(m->closes, 1);
}

// "abc" and a list file naming it, both stored as they are, laid out by hand.
open_support::Built listed_archive() {
    open_support::Layout l;
    l.hash.resize(8);
    open_support::place(l.hash, "abc", l.add_file(open_support::bytes_of("hello world")));
    open_support::place(l.hash, "(listfile)", l.add_file(open_support::bytes_of("abc\r\n")));
    return open_support::lay_out(l);
}

TEST_F(Lifetime, OpenStreamKeepsTheArchiveAlive) {
    test_host::Host host;
    test_host::MemStream *m = nullptr;
    test_host::HostArchive *a = host.open(listed_archive().bytes, "test.mpq", &m);
    ASSERT_NE(a, nullptr);
    // Loading the list file opened and closed a stream of the archive's
    // own; the host stream stays open.
    EXPECT_EQ(m->closes, 0);
    EXPECT_EQ(test_host::build_hash_names(a), std::vector<std::string>{"abc"});

    test_host::HostLocation loc{};
    ASSERT_EQ(a->funcs.FindFile(a, &loc, "abc", nullptr), 1);
    test_host::HostStream *f = a->funcs.OpenVFS(a, &loc, "rb");
    ASSERT_NE(f, nullptr);
    a->funcs.ClosePath(a);
    EXPECT_EQ(m->closes, 0);

    char buf[16] = {};
    EXPECT_EQ(f->readbytes(f, buf, 11), 11);
    EXPECT_EQ(std::string(buf), "hello world");
    EXPECT_EQ(m->closes, 0);
    f->close(f);
    EXPECT_EQ(m->closes, 1);
}

TEST_F(Lifetime, LastOfSeveralReferencesCloses) {
    test_host::Host host;
    test_host::MemStream *m = nullptr;
    test_host::HostArchive *a = host.open(listed_archive().bytes, "test.mpq", &m);
    ASSERT_NE(a, nullptr);
    test_host::HostLocation loc{};
    ASSERT_EQ(a->funcs.FindFile(a, &loc, "abc", nullptr), 1);
    test_host::HostStream *f1 = a->funcs.OpenVFS(a, &loc, "rb");
    test_host::HostStream *f2 = a->funcs.OpenVFS(a, &loc, "rb");
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    f1->close(f1);
    EXPECT_EQ(m->closes, 0);
    a->funcs.ClosePath(a);
    EXPECT_EQ(m->closes, 0);
    char buf[5] = {};
    EXPECT_EQ(f2->readbytes(f2, buf, 5), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    f2->close(f2);
    EXPECT_EQ(m->closes, 1);
}

// Two streams of one file keep positions of their own, and each holds the
// archive until it is closed; ReadFile's stream lives only within the call.
// Whether the archive is still held shows in its host stream: it is closed
// when the last reference goes.
TEST_F(Lifetime, TwoStreamsHaveTheirOwnPositionsAndReferences) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::mixed_bytes(3 * 4096, 4096);
    spec.files.push_back(read_support::file("f", data, Storage::Sectored, Packing::Imploded,
                                            read_support::Key::Name));
    read_support::Opened o(spec);
    test_host::HostStream *s1 = o.open_stream("f"), *s2 = o.open_stream("f");
    ASSERT_TRUE(s1 && s2);
    uint8_t b1[100], b2[100];
    ASSERT_EQ(s2->seek(s2, 2 * 4096), 1);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(s1->readbytes(s1, b1, 100), 100);
        ASSERT_EQ(s2->readbytes(s2, b2, 100), 100);
        EXPECT_EQ(0, memcmp(b1, data.data() + 100 * i, 100));
        EXPECT_EQ(0, memcmp(b2, data.data() + 2 * 4096 + 100 * i, 100));
    }
    EXPECT_EQ(test_host::read_by_readfile(o.a, "f").bytes, data);
    s1->close(s1);
    o.close_path();
    EXPECT_EQ(o.ms->closes, 0) << "the second stream no longer holds the archive";
    ASSERT_EQ(s2->readbytes(s2, b2, 100), 100);
    EXPECT_EQ(0, memcmp(b2, data.data() + 2 * 4096 + 300, 100));
    s2->close(s2);
    EXPECT_EQ(o.ms->closes, 1) << "a reference was left behind";
}

TEST_F(Lifetime, StreamOutlivesClosePath) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::text_bytes(9000);
    spec.files.push_back(
        read_support::file("f", data, Storage::Sectored, Packing::Zlib, read_support::Key::Name));
    read_support::Opened o(spec);
    test_host::HostStream *s = o.open_stream("f");
    o.close_path();
    EXPECT_EQ(o.ms->closes, 0);
    EXPECT_EQ(read_support::read_stream_whole(s), data);
    s->close(s);
    EXPECT_EQ(o.ms->closes, 1);
}

#ifdef MPQ_EXPECT_SANITIZER
// The checks above mean something only when the sanitizer runs: this binary
// must be built with it and its leak detection must be on.
TEST(LifetimeSanitizer, LeakDetectionIsActive) {
#ifndef LIFETIME_LEAK_CHECK
    FAIL() << "built for the sanitizer run but without AddressSanitizer";
#else
    const char *opts = getenv("ASAN_OPTIONS");
    ASSERT_NE(opts, nullptr) << "ASAN_OPTIONS is not set";
    EXPECT_NE(std::string(opts).find("detect_leaks=1"), std::string::npos) << opts;
#endif
}
#endif

} // namespace
