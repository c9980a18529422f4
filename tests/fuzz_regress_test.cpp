// Inputs that the archive fuzzer's checks fail on, minimised, replayed
// through the loaded plugin the way the fuzz target drives it: open,
// BuildHash, EnumerateFiles, every found file read whole through ReadFile
// and through a stream. Each case also states what a sound reader does with
// the input. An input is written as its leading bytes, a run of zeros and
// its trailing bytes, so that large inputs stay short here.
#include "tests/host/test_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> input(std::initializer_list<uint8_t> head, size_t zeros,
                           std::initializer_list<uint8_t> tail) {
    std::vector<uint8_t> v(head);
    v.resize(v.size() + zeros, 0);
    v.insert(v.end(), tail);
    return v;
}

struct Replay {
    bool opened = false;
    std::vector<std::string> names;             // BuildHash, then EnumerateFiles
    std::vector<std::vector<uint8_t>> readfile; // per found name, ReadFile's bytes
    std::vector<int32_t> delivered;             // per found name, a whole stream read
    int closes = 0;                             // of the archive's host stream
    uint64_t bytes_read_at_open = 0;            // by the opening, from the host stream
};

// Drives the plugin as the fuzz target does and checks the same rules: the
// host stream closed exactly once at the last release, streams never
// delivering more than is left, ReadFile equal to the stream where it
// delivered and zero past that.
Replay replay(const std::vector<uint8_t> &bytes) {
    Replay r;
    th::Host host;
    th::MemStream *m = nullptr;
    th::HostArchive *a = host.open(bytes, "fuzz.mpq", &m);
    if (!a) {
        EXPECT_EQ(m->closes, 0);
        return r;
    }
    r.opened = true;
    r.bytes_read_at_open = m->bytes_read;
    r.names = th::build_hash_names(a);
    for (const char *pattern : {"*", "*/*", "*/*/*"})
        for (auto &e : th::enumerate(a, pattern))
            r.names.push_back(e.first);
    r.names.push_back("(listfile)");
    for (const std::string &n : r.names) {
        th::HostLocation loc{};
        if (!a->funcs.FindFile(a, &loc, n.c_str(), nullptr)) continue;
        if (loc.len > (16u << 20)) continue;
        std::vector<uint8_t> rf(loc.len + 1, 0xA5);
        a->funcs.ReadFile(a, &loc, rf.data());
        EXPECT_EQ(rf[loc.len], 0xA5) << n << ": ReadFile wrote past the length";
        rf.resize(loc.len);
        th::HostStream *s = a->funcs.OpenVFS(a, &loc, "rb");
        if (!s) continue;
        std::vector<uint8_t> whole(loc.len + 1);
        int32_t got = s->readbytes(s, whole.data(), (int32_t)loc.len);
        EXPECT_GE(got, 0) << n;
        EXPECT_LE((uint64_t)got, loc.len) << n;
        if (got >= 0 && (uint64_t)got <= loc.len) {
            EXPECT_EQ(memcmp(rf.data(), whole.data(), (size_t)got), 0) << n;
            size_t nonzero = 0;
            for (uint64_t i = (uint64_t)got; i < loc.len; i++)
                nonzero += rf[i] != 0;
            EXPECT_EQ(nonzero, 0u) << n << ": ReadFile left bytes it did not deliver";
        }
        s->close(s);
        r.readfile.push_back(std::move(rf));
        r.delivered.push_back(got);
    }
    a->funcs.ClosePath(a);
    r.closes = m->closes;
    EXPECT_EQ(r.closes, 1);
    return r;
}

// A list file that claims 300 MiB, packed in sectors that claim 300 KiB:
// within what deflate could unpack, so the size check let the opening
// allocate the whole claim (the fuzzer's 256 MiB allocation limit stopped
// it) from an archive of 300 KiB. A list file that large is not loaded.
TEST(FuzzRegress, ListFileClaimingHundredsOfMegabytesIsNotLoaded) {
    const std::vector<uint8_t> bytes = input(
        {
            0x4d, 0x50, 0x51, 0x1a, 0x20, 0x00, 0x00, 0x00, 0x30, 0xb1, 0x04,
            0x00, 0x00, 0x00, 0x03, 0x00, 0x20, 0xb0, 0x04, 0x00, 0x20, 0xb1,
            0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        },
        300 * 1024,
        {
            0x33, 0x30, 0xc3, 0x79, 0x28, 0xd9, 0x32, 0x98, 0xbc, 0x73, 0x6f, 0x9f, 0xb2, 0x88,
            0x4e, 0xe9, 0x17, 0xa2, 0x04, 0x84, 0xc4, 0x40, 0xbf, 0xca, 0x63, 0xbf, 0x7b, 0x98,
            0x0c, 0xe7, 0x19, 0x7e, 0x2d, 0xab, 0xb3, 0x49, 0xff, 0x29, 0xa0, 0xab, 0x04, 0x6d,
            0x02, 0x18, 0x51, 0x69, 0x76, 0xde, 0x90, 0xf9, 0x17, 0x23, 0xd9, 0x66, 0x3d, 0x5c,
            0x9a, 0x24, 0x47, 0xec, 0x0c, 0xd1, 0xa2, 0xa0, 0xb1, 0xf5, 0x59, 0xad, 0x9e, 0x07,
            0xbf, 0x1e, 0x7d, 0x61, 0x74, 0x6c, 0x66, 0xcc, 0x26, 0xd1, 0xc7, 0x3b, 0x5d, 0xfe,
            0xd9, 0xcd, 0x7b, 0xf5, 0x1e, 0x8c, 0x52, 0x9d, 0xab, 0x6b, 0xca, 0x0d, 0x2a, 0x47,
            0xec, 0x3c, 0xb3, 0x67, 0x9b, 0xb0, 0xb4, 0x40, 0x65, 0xcc, 0x66, 0x70, 0x84, 0x84,
            0x4b, 0x80, 0x6f, 0x0d, 0x78, 0xe5, 0x85, 0x81, 0x97, 0xfa, 0x16, 0x28, 0xc0, 0x88,
            0x1c, 0x01, 0x61, 0x83, 0x0a, 0x2d, 0xb3, 0x08, 0xd2, 0xf9, 0x38, 0x22, 0x70, 0x2c,
            0x05, 0xc5, 0x9a, 0x80, 0x2b, 0x4d, 0x5d, 0x0b, 0x24, 0x61, 0xe6, 0xaa, 0x0a, 0xe0,
            0x7b, 0xba, 0x39, 0xc8, 0x80, 0xde, 0xaa, 0x33, 0xc3, 0x49, 0xb7, 0x04, 0x50, 0x48,
            0xb6, 0x01, 0x25, 0xc8, 0xbf, 0x73, 0xeb, 0xa2, 0x40, 0xce, 0xb6, 0x08, 0x72, 0xaf,
            0x07, 0x4b, 0xd7, 0xa0, 0x5a, 0xa4, 0x84, 0x17, 0xd5, 0xf5, 0x23, 0x6e, 0x4c, 0x26,
            0xcc, 0x6d, 0x00, 0xc6, 0xed, 0x09, 0x6b, 0x8e, 0xbf, 0x60, 0x43, 0x87, 0xc4, 0x7b,
            0x0c, 0x68, 0x11, 0x50, 0xc2, 0x2f, 0x50, 0xb8, 0xe0, 0x9d, 0x99, 0xfd, 0x1d, 0x30,
            0x5a, 0x93, 0x3a, 0x3c, 0xcc, 0x17, 0x04, 0xef, 0x71, 0x14, 0xe4, 0xc7, 0x5e, 0xfe,
            0x8c, 0x8a, 0x3d, 0x30, 0x01, 0x52, 0x26, 0x73, 0x4d, 0x68, 0x87, 0xba, 0x58, 0x7a,
            0x99, 0x24, 0xe7, 0xf0, 0xab, 0x67, 0x48, 0x3d, 0xa1, 0x63, 0x0c, 0xca, 0xd3, 0x6a,
            0xfa, 0xea, 0xc9, 0x23, 0x8e, 0xfb,
        });
    ASSERT_EQ(bytes.size(), 307504u);
    Replay r = replay(bytes);
    ASSERT_TRUE(r.opened);
    // Header, hash table and block table; nothing of the list file.
    EXPECT_EQ(r.bytes_read_at_open, 32u + 16 * 16 + 16);
    EXPECT_EQ(r.names, std::vector<std::string>{"(listfile)"}) << "no names offered";
}

} // namespace
