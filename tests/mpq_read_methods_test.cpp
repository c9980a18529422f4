// SPDX-License-Identifier: Zlib
// The extended reading's unpacking of one unit, called inside the loaded
// plugin: bzip2 and LZMA (both layouts), the mask of combined methods and
// the order it is undone in, and the rule that a unit counts as unpacked
// only when it fills its whole output, each stage ending its stream. The
// units are made with libbz2's, liblzma's and zlib's own encoders (through
// the builder) and the builder's DCL encoder, or taken from worked examples
// of the format.
#include "mpq/unpack.h"
#include "tests/support/unpack_verdict.h"
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using UnpackFn = decltype(&mpq_unpack);
using namespace unpack_verdict;

// A unit's data after its mask byte, as the builder packs it with zlib's,
// libbz2's and liblzma's own encoders.
Bytes body_of(const Bytes &data, mpqf::Packing packing) {
    Bytes unit = mpqf::pack_unit(data, packing);
    return Bytes(unit.begin() + 1, unit.end());
}
Bytes bzip2_of(const Bytes &data) {
    return body_of(data, mpqf::Packing::Bzip2);
}
// The standard layout: filter byte 0, the five properties bytes, the size
// as 64 bits, the LZMA1 data without an end marker.
Bytes lzma_unit_body(const Bytes &data) {
    return body_of(data, mpqf::Packing::Lzma);
}

Bytes zlib_of(const Bytes &data) {
    return body_of(data, mpqf::Packing::Zlib);
}

Bytes with_mask(uint8_t mask, const Bytes &body) {
    Bytes u(body.size() + 1, mask);
    if (!body.empty()) memcpy(u.data() + 1, body.data(), body.size());
    return u;
}

struct Methods : ::testing::Test {
    test_host::Host host;
    UnpackFn unpack_fn = nullptr;
    MPQStageBuffer spare{};
    void SetUp() override {
        host.init();
        unpack_fn = host.internal_as<UnpackFn>("mpq_unpack");
        ASSERT_NE(unpack_fn, nullptr);
    }
    void TearDown() override { free(spare.buf); }
    // The extended reading's unpacking, as a verdict.
    int unpack(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src, uint32_t src_len,
               MPQStageBuffer *stage) {
        MPQFailure f;
        MPQResult r =
            unpack_fn(MPQ_READING_EXTENDED, imploded, dest, dest_len, src, src_len, stage, &f);
        return unpack_verdict::of(r, f);
    }
    // Unpacks `unit` into `room` bytes that start as 0xAA.
    int run(const Bytes &unit, size_t room, Bytes &out, int imploded = 0) {
        out.assign(room, 0xAA);
        return unpack(imploded, out.data(), (uint32_t)room, unit.data(), (uint32_t)unit.size(),
                      &spare);
    }
    // The same with no output: the unit is measured.
    int measure(const Bytes &unit, size_t room) {
        return unpack(0, nullptr, (uint32_t)room, unit.data(), (uint32_t)unit.size(), &spare);
    }
};

const Bytes &text() {
    static const Bytes t = read_support::text_bytes(20000, 7);
    return t;
}

TEST_F(Methods, EachMethodAndCombinationUnpacksToItsData) {
    const Bytes &t = text();
    const Bytes dcl = mpqf::dcl_implode(t, 0, 6);
    const Bytes sparse_example = {0x00, 0x00, 0x00, 0x14, 0x07, 0x84,
                                  0x41, 0x42, 0x00, 0x00, 0x43, 0x02};
    Bytes sparse_out(20, 0);
    sparse_out[10] = 0x41, sparse_out[11] = 0x42, sparse_out[14] = 0x43;
    Bytes smpq_layout = lzma_unit_body(t);
    // The common writer's layout: properties one byte early, a stray byte after.
    memmove(smpq_layout.data(), smpq_layout.data() + 1, 5);
    smpq_layout[5] = 0x68;
    Bytes huge_dict = lzma_unit_body(t);
    memset(huge_dict.data() + 2, 0xFF, 4); // a dictionary of 4 GiB claimed
    const Bytes huffman_example = {0x00, 0x08, 0x73, 0x31, 0x92, 0xd3, 0x1f, 0xeb, 0x22, 0xeb,
                                   0x0e, 0x19, 0x84, 0x6e, 0x8a, 0x11, 0xef, 0x17, 0x72, 0x01};
    const Bytes adpcm_example = {0x00, 0x04, 0xe8, 0x03, 0x00, 0x07, 0x47,
                                 0x81, 0x3f, 0x80, 0x80, 0x12, 0xc5, 0x40};
    const Bytes adpcm_out = {0xe8, 0x03, 0x06, 0x04, 0x33, 0x07, 0x91, 0x01, 0x8f, 0x19,
                             0x8f, 0x19, 0x8f, 0x19, 0xa2, 0x26, 0xaa, 0x0d, 0x3a, 0x0c};
    struct Case {
        const char *what;
        Bytes unit;
        Bytes want;
    };
    const Case cases[] = {
        {"bzip2", with_mask(0x10, bzip2_of(t)), t},
        {"LZMA", with_mask(0x12, lzma_unit_body(t)), t},
        {"LZMA, properties a byte early", with_mask(0x12, smpq_layout), t},
        {"LZMA, a dictionary larger than the unit", with_mask(0x12, huge_dict), t},
        {"bzip2 then DCL", with_mask(0x18, bzip2_of(dcl)), t},
        {"DCL then zlib", with_mask(0x0A, mpqf::dcl_implode(zlib_of(t), 1, 5)), t},
        {"sparse", with_mask(0x20, sparse_example), sparse_out},
        {"zlib then sparse", with_mask(0x22, zlib_of(sparse_example)), sparse_out},
        {"bzip2 then DCL then sparse",
         with_mask(0x38, bzip2_of(mpqf::dcl_implode(sparse_example, 0, 4))), sparse_out},
        {"Huffman", with_mask(0x01, huffman_example), mpqf::bytes_of("abracadabra abracadabra!")},
        {"zlib then Huffman", with_mask(0x03, zlib_of(huffman_example)),
         mpqf::bytes_of("abracadabra abracadabra!")},
        {"ADPCM", with_mask(0x40, adpcm_example), adpcm_out},
        {"zlib and DCL alone stay as they are", with_mask(0x02, zlib_of(t)), t},
        {"the IMPLODE flag: a bare DCL stream", dcl, t},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(run(c.unit, c.want.size(), out, c.unit == dcl), UNPACKED);
        EXPECT_TRUE(out == c.want);
        EXPECT_EQ(measure(c.unit, c.want.size()), c.unit == dcl ? UNSUPPORTED : UNPACKED);
    }
}

TEST_F(Methods, AnOddUnitUnderADPCMHasItsUncodedLastByteZero) {
    const Bytes unit = {0x40, 0x00, 0x04, 0xe8, 0x03, 0x00, 0x07, 0x47,
                        0x81, 0x3f, 0x80, 0x80, 0x12, 0xc5, 0x40};
    Bytes out;
    EXPECT_EQ(run(unit, 21, out), UNPACKED);
    EXPECT_EQ(out[19], 0x0c);
    EXPECT_EQ(out[20], 0);
    // An even unit one sample short, or an odd one short by more, fails.
    EXPECT_EQ(run(unit, 22, out), MISFIT);
    EXPECT_EQ(run(unit, 23, out), MISFIT);
    // Two channels alike: the worked stereo stream in an odd unit.
    const Bytes stereo = {0x80, 0x00, 0x03, 0x38, 0xff, 0x2c, 0x01, 0x05,
                          0x45, 0x81, 0x3f, 0x7f, 0x80, 0x80, 0x01};
    const Bytes samples = {0x38, 0xff, 0x2c, 0x01, 0xde, 0x01, 0x86, 0xfe, 0x59,
                           0x0c, 0xa5, 0xf9, 0x59, 0x0c, 0xa5, 0xf9, 0x54, 0x17};
    ASSERT_EQ(run(stereo, 19, out), UNPACKED);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), samples);
    EXPECT_EQ(out[18], 0);
    EXPECT_EQ(run(stereo, 20, out), MISFIT);
    EXPECT_EQ(run(stereo, 21, out), MISFIT);
}

TEST_F(Methods, DamagedUnitsOfEachMethodFail) {
    const Bytes &t = text();
    Bytes bz = with_mask(0x10, bzip2_of(t));
    Bytes lz = with_mask(0x12, lzma_unit_body(t));
    auto flipped = [](Bytes u, size_t at) {
        u[at] ^= 0x10;
        return u;
    };
    auto cut = [](Bytes u, size_t n) {
        u.resize(u.size() - n);
        return u;
    };
    auto plus = [](Bytes u, uint8_t b) {
        u.push_back(b);
        return u;
    };
    Bytes lz_size = lz;
    lz_size[7] ^= 1; // the size field says one byte more or less
    Bytes lz_props = lz;
    lz_props[2] = 0xFF; // no such properties
    Bytes inner = with_mask(0x18, bzip2_of(cut(mpqf::dcl_implode(t, 0, 6), 3)));
    struct Case {
        const char *what;
        Bytes unit;
        size_t room;
    };
    const Case cases[] = {
        {"bzip2, a byte flipped", flipped(bz, bz.size() / 2), t.size()},
        {"bzip2, cut short", cut(bz, 10), t.size()},
        {"bzip2, a byte after its end", plus(bz, 0), t.size()},
        {"bzip2, more than the unit", bz, t.size() - 1},
        {"bzip2, less than the unit", bz, t.size() + 1},
        {"LZMA, a byte flipped", flipped(lz, lz.size() / 2), t.size()},
        {"LZMA, cut short", cut(lz, 4), t.size()},
        {"LZMA, a byte after its end", plus(lz, 0), t.size()},
        {"LZMA, a size that is not the unit's", lz_size, t.size()},
        {"LZMA, not a unit's length", lz, t.size() - 1},
        {"LZMA, bad properties", lz_props, t.size()},
        {"LZMA, no header", Bytes{0x12, 0, 0x5d, 0, 0}, t.size()},
        {"bzip2 then DCL, the DCL stream cut", inner, t.size()},
        {"DCL then zlib, less than the unit", with_mask(0x0A, mpqf::dcl_implode(zlib_of(t), 0, 6)),
         t.size() + 2},
        {"a middle stage giving nothing", with_mask(0x18, bzip2_of(Bytes{})), t.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(run(c.unit, c.room, out), MISFIT);
        // Measuring runs bzip2 and LZMA alone whole (the stages of a
        // combination after the first are only bounded by their ratios).
        if (c.unit[0] == 0x10 || c.unit[0] == 0x12) {
            EXPECT_EQ(measure(c.unit, c.room), MISFIT);
        }
    }
}

// Every stage ends where its input ends, each link of a chain included:
// bytes left after a stream's end, whether in the unit or in what an outer
// stage gave, fail the unit, as does a stage that goes on once its output
// is full.
TEST_F(Methods, BytesLeftAfterAStageEndsFailTheUnit) {
    const Bytes &t = text();
    const Bytes huffman = {0x00, 0x08, 0x73, 0x31, 0x92, 0xd3, 0x1f, 0xeb, 0x22, 0xeb,
                           0x0e, 0x19, 0x84, 0x6e, 0x8a, 0x11, 0xef, 0x17, 0x72, 0x01};
    const Bytes adpcm = {0x00, 0x04, 0xe8, 0x03, 0x00, 0x07, 0x47,
                         0x81, 0x3f, 0x80, 0x80, 0x12, 0xc5, 0x40};
    const Bytes adpcm2 = {0x00, 0x03, 0x38, 0xff, 0x2c, 0x01, 0x05,
                          0x45, 0x81, 0x3f, 0x7f, 0x80, 0x80, 0x01};
    const Bytes sparse = {0x00, 0x00, 0x00, 0x14, 0x07, 0x84, 0x41, 0x42, 0x00, 0x00, 0x43, 0x02};
    auto plus = [](Bytes u, uint8_t b) {
        u.push_back(b);
        return u;
    };
    struct Case {
        const char *what;
        Bytes unit;
        size_t room;
    };
    const Case cases[] = {
        {"Huffman, a byte after its end symbol", with_mask(0x01, plus(huffman, 0x00)), 24},
        {"Huffman, the output full a byte early", with_mask(0x01, huffman), 23},
        {"ADPCM, a code after the last sample", with_mask(0x40, plus(adpcm, 0x00)), 20},
        {"ADPCM, a raise after the last sample", with_mask(0x40, plus(adpcm, 0x81)), 20},
        {"ADPCM, a code where the odd byte is", with_mask(0x40, plus(adpcm, 0x00)), 21},
        {"ADPCM, the output full a sample early", with_mask(0x40, adpcm), 18},
        {"ADPCM stereo, a code after the last sample", with_mask(0x80, plus(adpcm2, 0x00)), 18},
        {"ADPCM stereo, a code where the odd byte is", with_mask(0x80, plus(adpcm2, 0x00)), 19},
        {"sparse, a run after the output is full", with_mask(0x20, plus(sparse, 0x00)), 20},
        {"zlib then sparse, a byte after the zlib stream",
         with_mask(0x22, plus(zlib_of(sparse), 0x00)), 20},
        {"zlib then sparse, a run left in what zlib gave",
         with_mask(0x22, zlib_of(plus(sparse, 0x00))), 20},
        {"zlib then Huffman, a byte left in what zlib gave",
         with_mask(0x03, zlib_of(plus(huffman, 0x00))), 24},
        {"DCL then sparse, a byte after the DCL stream",
         with_mask(0x28, plus(mpqf::dcl_implode(sparse, 0, 4), 0x00)), 20},
        {"bzip2 then DCL, a byte left in what bzip2 gave",
         with_mask(0x18, bzip2_of(plus(mpqf::dcl_implode(t, 0, 6), 0x00))), t.size()},
        {"DCL then zlib, a byte left in what DCL gave",
         with_mask(0x0A, mpqf::dcl_implode(plus(zlib_of(t), 0x00), 0, 6)), t.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(run(c.unit, c.room, out), MISFIT);
    }
}

// A Huffman type byte whose low nibble names no weight table fails, with a
// body that every defined table decodes into one byte (eight 1 bits walk
// any tree to its heaviest leaf).
TEST_F(Methods, HuffmanTypesWithNoWeightTableFail) {
    for (unsigned type = 0; type < 0x100; type++) {
        SCOPED_TRACE(type);
        Bytes out;
        EXPECT_EQ(run(Bytes{0x01, uint8_t(type), 0xFF}, 1, out),
                  (type & 0x0F) < 9 ? UNPACKED : MISFIT);
    }
}

// A middle stage that gives nothing fails the unit, even where the last
// stage could make the whole unit out of nothing: ADPCM gives no sample
// from no input, which is the whole of a 1-byte unit (its one byte is the
// odd one no sample covers).
TEST_F(Methods, AnEmptyMiddleStageFailsTheUnit) {
    // type 0: the end symbol 001 at once
    const Bytes only_end = {0x00, 0x04};
    Bytes out;
    EXPECT_EQ(run(with_mask(0x41, only_end), 1, out), MISFIT);
    EXPECT_EQ(run(with_mask(0x81, only_end), 1, out), MISFIT);
}

TEST_F(Methods, MasksNamingNoMethodAreUnsupportedAndClearTheOutput) {
    for (uint8_t m : {0x00, 0x04, 0x06, 0x14, 0x84}) {
        SCOPED_TRACE(m);
        Bytes out;
        EXPECT_EQ(run(with_mask(m, zlib_of(text())), 100, out), UNSUPPORTED);
        EXPECT_EQ(out, Bytes(100, 0));
    }
}

TEST_F(Methods, TheMiddleBufferIsKeptAndAsLongAsTheUnit) {
    Bytes out;
    ASSERT_EQ(run(with_mask(0x18, bzip2_of(mpqf::dcl_implode(text(), 0, 6))), text().size(), out),
              UNPACKED);
    EXPECT_EQ(spare.cap, text().size());
    uint8_t *kept = spare.buf;
    ASSERT_EQ(run(with_mask(0x10, bzip2_of(text())), text().size(), out), UNPACKED);
    EXPECT_EQ(spare.buf, kept) << "a single method needs no middle buffer";
}

// ---------------------------------------------------------------- large units

// Units larger than those unpacked at once are measured first, each stage
// bounded by the most one byte of it can give. A unit at exactly that
// ratio fits: zeros in sparse zero runs of 130 under a 4-byte header, zeros
// in 1-bit Huffman codes (type 0, the byte 0x00 stays the heaviest leaf),
// and ADPCM repeat codes, a sample each, after the first samples. Each is
// read whole and through the stream's cache.
TEST(LargeUnits, UnitsAtTheMostTheirMethodGivesAreRead) {
    auto be32 = [](Bytes &b, uint32_t v) {
        for (int i = 3; i >= 0; i--)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    auto repeated = [](const Bytes &piece, size_t times) {
        Bytes b;
        b.reserve(piece.size() * times);
        for (size_t i = 0; i < times; i++)
            b.insert(b.end(), piece.begin(), piece.end());
        return b;
    };
    struct Large {
        const char *name;
        Bytes unit;
        Bytes data;
    };
    std::vector<Large> files;
    {
        const uint32_t runs = 130000, n = 130 * runs;
        Bytes u = {0x20};
        be32(u, n);
        u.insert(u.end(), runs, 0x7F);
        files.push_back({"sparse", u, Bytes(n, 0)});
    }
    {
        const size_t body = 2125000;
        Bytes u = {0x01, 0x00};
        u.insert(u.end(), body, 0xFF);
        files.push_back({"huffman", u, Bytes(8 * body, 0)});
    }
    const size_t codes = 8500000;
    {
        Bytes u = {0x40, 0x00, 0x04, 0x34, 0x12};
        u.insert(u.end(), codes, 0x80);
        files.push_back({"adpcm1", u, repeated({0x34, 0x12}, codes + 1)});
    }
    {
        Bytes u = {0x80, 0x00, 0x04, 0x34, 0x12, 0x78, 0x56};
        u.insert(u.end(), codes, 0x80);
        files.push_back({"adpcm2", u, repeated({0x34, 0x12, 0x78, 0x56}, codes / 2 + 1)});
    }
    mpqf::ArchiveSpec spec;
    for (const Large &f : files) {
        ASSERT_GT(f.data.size(), size_t(MPQ_MEASURED_UNIT));
        mpqf::FileSpec fs = read_support::file(f.name, f.data, mpqf::Storage::SingleUnit);
        fs.units = {f.unit};
        spec.files.push_back(fs);
    }
    read_support::Opened o(mpqf::build(spec), "test.mpq", 1.0f);
    ASSERT_NE(o.a, nullptr);
    for (const Large &f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(test_host::read_by_stream(o.a, f.name).bytes == f.data);
        test_host::HostStream *s = o.open_stream(f.name);
        ASSERT_NE(s, nullptr);
        Bytes tail(4096);
        ASSERT_EQ(s->seek(s, (int32_t)(f.data.size() - 4096)), 1);
        EXPECT_EQ(s->readbytes(s, tail.data(), 4096), 4096);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), f.data.end() - 4096));
        s->close(s);
    }
    EXPECT_EQ(o.console(), "");
}

} // namespace
