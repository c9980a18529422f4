// SPDX-License-Identifier: Zlib
// Unpacking one unit, called inside the loaded plugin: the method byte,
// zlib (both the fast decoder and zlib's own inflate), DCL implode, and the
// rule that a unit counts as unpacked only when its whole output was filled.
#include "mpq/unpack.h"
#include "codecs/zlib.h"
#include "tests/support/mpq_read_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// The routines reached by name, with the types of their declarations.
using DecompressFn = decltype(&MPQF_decompress);
using UnpackFn = decltype(&mpq_unpack);

struct Unpack : ::testing::Test {
    test_host::Host host;
    DecompressFn decompress = nullptr;
    UnpackFn unpack_fn = nullptr; // the same without messages; a null output only counts
    void SetUp() override {
        host.init();
        decompress = host.internal_as<DecompressFn>("MPQF_decompress");
        unpack_fn = host.internal_as<UnpackFn>("mpq_unpack");
        ASSERT_NE(decompress, nullptr);
        ASSERT_NE(unpack_fn, nullptr);
        host.clear_calls();
    }
    // The plain reading's unpacking, 0 when the unit is unpacked.
    int unpack(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
               uint32_t src_len) {
        MPQFailure f;
        return unpack_fn(MPQ_READING_PLAIN, imploded, dest, dest_len, src, src_len, nullptr, &f);
    }
    // Unpacks `unit` into `room` bytes that start as 0xAA.
    int run(int imploded, const std::vector<uint8_t> &unit, uint32_t room,
            std::vector<uint8_t> &out) {
        out.assign(room, 0xAA);
        return decompress(imploded, out.data(), room, unit.data(), (uint32_t)unit.size());
    }
};

std::vector<uint8_t> with_method(uint8_t m, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> u(body.size() + 1);
    u[0] = m;
    std::copy(body.begin(), body.end(), u.begin() + 1);
    return u;
}

// zlib's own compressor, independent of the plugin.
std::vector<uint8_t> zlib_of(const std::vector<uint8_t> &data) {
    uLongf len = compressBound((uLong)data.size());
    std::vector<uint8_t> out(len);
    EXPECT_EQ(compress2(out.data(), &len, data.data(), (uLong)data.size(), 6), Z_OK);
    out.resize(len);
    return out;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t> &v, size_t n) {
    return std::vector<uint8_t>(v.begin(), v.begin() + (long)n);
}

TEST_F(Unpack, UnsupportedMethodsClearTheOutput) {
    const std::pair<uint8_t, const char *> methods[] = {{0x0A, "a"},  {0x00, "0"},  {0x01, "1"},
                                                        {0x10, "10"}, {0x12, "12"}, {0x40, "40"},
                                                        {0x80, "80"}};
    for (auto [m, hex] : methods) {
        host.clear_calls();
        std::vector<uint8_t> out;
        EXPECT_EQ(run(0, {m, 1, 2, 3, 4}, 64, out), 0) << hex;
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(host.console_text(),
                  std::string("mpq: unsupported decompression method - ") + hex + "\n");
    }
    // An empty unit has no method byte at all. Reading never hands one over:
    // a unit of no stored bytes that is to unpack to something fails the
    // size bound first, with "corrupt file data" (see the stream tests).
    host.clear_calls();
    std::vector<uint8_t> out;
    EXPECT_EQ(run(0, {}, 16, out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(host.console_text(), "mpq: unsupported decompression method - 0\n");
}

TEST_F(Unpack, ZlibUnits) {
    auto data = read_support::text_bytes(5000);
    auto z4096 = zlib_of(prefix(data, 4096));
    auto z5000 = zlib_of(data);
    auto z100 = zlib_of(prefix(data, 100));
    std::vector<uint8_t> gz(z4096);
    gz[0] = 0x1F; // not a zlib header
    std::vector<uint8_t> raw_deflate(z4096.begin() + 2, z4096.end() - 4);
    std::vector<uint8_t> bad_adler(z4096);
    bad_adler.back() ^= 0x01;

    struct Unit {
        const char *what;
        std::vector<uint8_t> body;
        uint32_t room;
        int ok;          // filled completely
        size_t good;     // leading output bytes that must equal the data
        const char *msg; // console text
    };
    const Unit units[] = {
        {"exact", z4096, 4096, 1, 4096, ""},
        // The output fills, yet the stream does not end there: it holds
        // more than the unit claims, or its Adler-32 is missing or wrong.
        {"more than its room", z5000, 4096, 0, 4096, ""},
        {"no checksum trailer", prefix(z4096, z4096.size() - 4), 4096, 0, 4096, ""},
        {"wrong checksum", bad_adler, 4096, 0, 4096, "Couldn't decompress gz file\n"},
        {"ends before its room is full", z100, 4096, 0, 100, ""},
        {"truncated", prefix(z4096, z4096.size() / 2), 4096, 0, 0, ""},
        {"method byte only", {}, 4096, 0, 0, ""},
        {"not a zlib header", gz, 4096, 0, 0, "Couldn't decompress gz file\n"},
        {"raw deflate", raw_deflate, 4096, 0, 0, "Couldn't decompress gz file\n"},
    };
    for (const Unit &u : units) {
        SCOPED_TRACE(u.what);
        host.clear_calls();
        std::vector<uint8_t> out;
        EXPECT_EQ(run(0, with_method(0x02, u.body), u.room, out), u.ok);
        EXPECT_EQ(prefix(out, u.good), prefix(data, u.good));
        EXPECT_EQ(host.console_text(), u.msg);
        // Counting alone (zlib's inflate through a scratch window) comes to
        // the same verdict as the fast decoder with zlib behind it.
        std::vector<uint8_t> unit = with_method(0x02, u.body);
        int counted = unpack(0, nullptr, u.room, unit.data(), (uint32_t)unit.size());
        EXPECT_EQ(counted == 0, u.ok == 1) << "counted " << counted;
    }
    // The fast decoder was made for the units it could take.
    auto has_fast =
        host.internal_as<decltype(&codec_zlib_has_fast_decoder)>("codec_zlib_has_fast_decoder");
    ASSERT_NE(has_fast, nullptr);
    EXPECT_TRUE(has_fast());
}

TEST_F(Unpack, DclUnits) {
    auto data = read_support::text_bytes(2 * 4096 + 300);
    auto dcl = [&](size_t n) { return mpqf::dcl_implode(prefix(data, n), 0, 6); };
    auto d3000 = dcl(3000), d4096 = dcl(4096), dlong = dcl(data.size());
    // The worked stream: literals a and b, a match of length 4 at distance
    // 2, the end code.
    const std::vector<uint8_t> abab = {0x00, 0x04, 0xC2, 0x88, 0xCD, 0x11, 0xF0, 0x0F};

    struct Unit {
        const char *what;
        int imploded;
        std::vector<uint8_t> unit;
        uint32_t room;
        int ok;
        size_t good;
    };
    const Unit units[] = {
        {"worked stream", 1, abab, 6, 1, 0},
        {"worked stream, room left over", 1, abab, 7, 0, 0},
        {"fills its room", 1, d3000, 3000, 1, 3000},
        {"by method byte", 0, with_method(0x08, d3000), 3000, 1, 3000},
        {"one full window", 1, d4096, 4096, 1, 4096},
        // A block that does not fit is refused whole: only the first window
        // arrives.
        {"more than its room", 1, dlong, 4096 + 100, 0, 4096},
        {"short of its room", 1, d3000, 4096, 0, 3000},
        {"no end code", 1, prefix(d3000, d3000.size() - 2), 3000, 0, 0},
        {"imploded unit starting with 0x02 is DCL", 1, with_method(0x02, zlib_of(data)), 100, 0, 0},
        {"method byte only", 0, {0x08}, 100, 0, 0},
        {"empty imploded unit", 1, {}, 100, 0, 0},
    };
    for (const Unit &u : units) {
        SCOPED_TRACE(u.what);
        host.clear_calls();
        std::vector<uint8_t> out;
        EXPECT_EQ(run(u.imploded, u.unit, u.room, out), u.ok);
        EXPECT_EQ(prefix(out, u.good), prefix(data, u.good));
        EXPECT_EQ(host.console_text(), ""); // the decoder's failures print nothing here
        int counted = unpack(u.imploded, nullptr, u.room, u.unit.data(), (uint32_t)u.unit.size());
        EXPECT_EQ(counted == 0, u.ok == 1) << "counted " << counted;
    }
    std::vector<uint8_t> out;
    ASSERT_EQ(run(1, abab, 6, out), 1);
    EXPECT_EQ(out, read_support::bytes_of("ababab"));
    // What does not fit keeps what the room held.
    ASSERT_EQ(run(1, dlong, 4096 + 100, out), 0);
    EXPECT_EQ(prefix(std::vector<uint8_t>(out.begin() + 4096, out.end()), 100),
              std::vector<uint8_t>(100, 0xAA));
}

TEST_F(Unpack, DclReaderHandsItsInputOnce) {
    auto blastin = host.internal_as<decltype(&mpqf_blastin)>("mpqf_blastin");
    ASSERT_NE(blastin, nullptr);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    BlastBuffers b{};
    b.in_data = bytes;
    b.in_size = 5;
    const uint8_t *p = nullptr;
    EXPECT_EQ(blastin(&b, &p), 5u);
    EXPECT_EQ(p, bytes);
    EXPECT_EQ(blastin(&b, &p), 0u);
    EXPECT_EQ(blastin(&b, &p), 0u);
}

} // namespace
