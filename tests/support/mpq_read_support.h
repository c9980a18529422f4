// SPDX-License-Identifier: Zlib
// Shared pieces of the file-reading tests: the builder's content generators,
// file factory and block patcher under short names, an archive opened
// through the loaded plugin, and the ways of reading a file back (whole
// through a stream, through ReadFile, in random pieces with seeks).
#pragma once

#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/test_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace read_support {

using mpqf::bytes_of;
using mpqf::file;
using mpqf::Key;
using mpqf::mixed_bytes;
using mpqf::patch_block;
using mpqf::random_bytes;
using mpqf::text_bytes;

// A stream of `host` holding a built archive, holes and all: as long as
// its `length`.
inline test_host::MemStream *archive_stream(test_host::Host &host, const mpqf::Archive &ar) {
    test_host::MemStream *ms = host.new_stream(ar.bytes);
    ms->regions = ar.regions;
    ms->length = ar.length;
    return ms;
}

// One host with one archive opened on a MemStream.
struct Opened {
    test_host::Host host;
    mpqf::Archive built;
    test_host::HostArchive *a = nullptr;
    test_host::MemStream *ms = nullptr;

    explicit Opened(const mpqf::ArchiveSpec &spec, const char *desc = "test.mpq")
        : Opened(mpqf::build(spec), desc) {}
    // `extended`: what the host's mpq_extended says when the archive opens.
    explicit Opened(mpqf::Archive ar, const char *desc = "test.mpq", float extended = 0)
        : built(std::move(ar)) {
        host.init();
        if (extended != 0) host.set_extended(extended);
        ms = archive_stream(host, built);
        a = host.open(ms, desc);
    }
    explicit Opened(const std::vector<uint8_t> &bytes, const char *desc = "test.mpq") {
        host.init();
        a = host.open(bytes, desc, &ms);
    }
    // Gives back the host's handle; the archive goes with its last stream.
    void close_path() {
        if (a) a->funcs.ClosePath(a);
        a = nullptr;
    }
    ~Opened() { close_path(); }

    test_host::HostLocation find(const std::string &name, int32_t *result = nullptr) {
        test_host::HostLocation loc{};
        int32_t r = a->funcs.FindFile(a, &loc, name.c_str(), nullptr);
        if (result) *result = r;
        return loc;
    }
    test_host::HostStream *open_stream(const std::string &name) {
        test_host::HostLocation loc = find(name);
        return a->funcs.OpenVFS(a, &loc, "rb");
    }
    // Block `index` as a host that never looked its name up reaches it:
    // through the handle, the address of its block entry, derived from the
    // handle BuildHash gave for a listed file.
    test_host::HostLocation find_unnamed(uint32_t index) {
        struct Seen {
            std::string name;
            void *handle;
        };
        static std::vector<Seen> *seen;
        std::vector<Seen> got;
        seen = &got;
        a->funcs.BuildHash(a, 0, [](int32_t, const char *name, void *, void *h) -> int32_t {
            seen->push_back({name, h});
            return 1;
        });
        test_host::HostLocation loc{};
        for (const Seen &s : got) {
            // The list file's backslashes reach the host as slashes.
            const mpqf::BlockInfo *b = nullptr;
            for (const mpqf::BlockInfo &c : built.blocks) {
                std::string n = c.name;
                for (char &ch : n)
                    if (ch == '\\') ch = '/';
                if (n == s.name) b = &c;
            }
            if (!b) continue;
            uint8_t *base = (uint8_t *)s.handle - 16 * (size_t)b->block_index;
            EXPECT_EQ(a->funcs.FindFile(a, &loc, nullptr, base + 16 * (size_t)index), 1);
            return loc;
        }
        ADD_FAILURE() << "no listed file to derive the block table from";
        return loc;
    }
    std::string console() const { return host.console_text(); }
};

inline std::vector<uint8_t> read_stream_whole(test_host::HostStream *s) {
    std::vector<uint8_t> out(s->getlen(s) + 1);
    int32_t n = s->readbytes(s, out.data(), (int32_t)out.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

inline std::vector<uint8_t> read_file_whole(test_host::HostArchive *a,
                                            test_host::HostLocation loc) {
    std::vector<uint8_t> out(loc.len + 1, 0xAA);
    a->funcs.ReadFile(a, &loc, out.data());
    out.resize(loc.len);
    return out;
}

// Reads the file in random-sized pieces, seeking to random places now and
// then, and checks every piece against `expect`.
inline void check_random_pieces(test_host::HostStream *s, const std::vector<uint8_t> &expect,
                                uint32_t seed, uint32_t max_piece) {
    std::mt19937 rng(seed);
    uint64_t len = expect.size();
    std::vector<uint8_t> buf(max_piece + 1);
    for (int step = 0; step < 40; step++) {
        if (rng() % 4 == 0) {
            uint64_t to = len ? rng() % (len + 1) : 0;
            ASSERT_EQ(s->seek(s, to), 1);
        }
        uint64_t pos = s->tell(s);
        int32_t want = (int32_t)(rng() % (max_piece + 1));
        int32_t got = s->readbytes(s, buf.data(), want);
        int32_t expect_got = (int32_t)std::min<uint64_t>((uint64_t)want, len - pos);
        ASSERT_EQ(got, expect_got) << "at " << pos << " asking " << want;
        if (got) {
            ASSERT_EQ(0, memcmp(buf.data(), expect.data() + pos, (size_t)got)) << "at " << pos;
        }
        ASSERT_EQ(s->tell(s), pos + (uint64_t)got);
    }
}

// Reads `name` whole through ReadFile, then in random pieces of a stream;
// both must give `expect`.
inline void check_reads_back(Opened &o, const std::string &name, const std::vector<uint8_t> &expect,
                             uint32_t seed, uint32_t max_piece) {
    EXPECT_EQ(test_host::read_by_readfile(o.a, name).bytes, expect);
    test_host::HostStream *s = o.open_stream(name);
    ASSERT_NE(s, nullptr);
    check_random_pieces(s, expect, seed, max_piece);
    s->close(s);
}

} // namespace read_support
