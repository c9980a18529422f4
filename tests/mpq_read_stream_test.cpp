// SPDX-License-Identifier: Zlib
// Reading files through the loaded plugin: every way a file's data can lie
// in an archive, read back whole, through ReadFile and in random pieces with
// seeks; the file key; units stored at full size; encrypted stored files;
// failures and the sizes checked before anything is read; caching and
// seeking. The lifetime of streams is tested in lifetime_test.cpp.
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using mpqf::FileSpec;
using mpqf::Packing;
using mpqf::Storage;
using read_support::Opened;

const char *storage_name(Storage s) {
    return s == Storage::Stored ? "stored" : s == Storage::SingleUnit ? "single" : "sectored";
}
const char *packing_name(Packing p) {
    switch (p) {
    case Packing::None:
        return "plain";
    case Packing::Zlib:
        return "zlib";
    case Packing::DclMethod:
        return "dcl";
    default:
        return "imploded";
    }
}

using read_support::file;
using read_support::Key;

struct Case {
    FileSpec spec;
    bool unseen = false; // reached only through its handle, never by name
};

// Every combination of storage, packing, encryption, size and content.
std::vector<Case> matrix(uint32_t ss) {
    const std::pair<Storage, Packing> kinds[] = {
        {Storage::Stored, Packing::None},          {Storage::SingleUnit, Packing::Zlib},
        {Storage::SingleUnit, Packing::DclMethod}, {Storage::SingleUnit, Packing::Imploded},
        {Storage::Sectored, Packing::Zlib},        {Storage::Sectored, Packing::DclMethod},
        {Storage::Sectored, Packing::Imploded},
    };
    const uint64_t sizes[] = {0, 1, ss, ss + 1, 3ull * ss + 17};
    std::vector<Case> out;
    uint32_t seed = 10;
    for (auto [s, p] : kinds)
        for (Key key : {Key::None, Key::Name, Key::NameAdjusted})
            for (uint64_t size : sizes)
                for (int content = 0; content < 3; content++) {
                    if (size <= 1 && content) continue;
                    std::vector<uint8_t> data = content == 0 ? read_support::text_bytes(size, seed)
                                                : content == 1
                                                    ? read_support::random_bytes(size, seed)
                                                    : read_support::mixed_bytes(size, ss, seed);
                    seed++;
                    std::string name = std::string("Data\\") + storage_name(s) + "\\" +
                                       packing_name(p) + "_k" + std::to_string((int)key) + "_" +
                                       std::to_string(size) + "_c" + std::to_string(content) +
                                       ".bin";
                    out.push_back({file(name, std::move(data), s, p, key)});
                }
    // Sector checksums: one more word in the sector-offset table.
    for (Key key : {Key::None, Key::Name, Key::NameAdjusted}) {
        Case c{file("crc/k" + std::to_string((int)key) + ".bin",
                    read_support::mixed_bytes(4 * ss + 9, ss), Storage::Sectored, Packing::Zlib,
                    key)};
        c.spec.sector_crc = true;
        out.push_back(c);
    }
    // Sectored files whose name is never seen: the key comes from the
    // sector-offset table.
    int u = 0;
    for (Packing p : {Packing::Zlib, Packing::Imploded})
        for (Key key : {Key::Name, Key::NameAdjusted})
            for (bool crc : {false, true}) {
                Case c{file("unseen/" + std::to_string(u++) + ".bin",
                            read_support::mixed_bytes(2 * ss + 3, ss), Storage::Sectored, p, key),
                       true};
                c.spec.sector_crc = crc;
                c.spec.in_listfile = false;
                out.push_back(c);
            }
    return out;
}

class RoundTrip : public ::testing::TestWithParam<uint16_t> {};

TEST_P(RoundTrip, EveryStorageReadsBackByteIdentical) {
    mpqf::ArchiveSpec spec;
    spec.sector_shift = GetParam();
    spec.attributes = true;
    const uint32_t ss = 512u << spec.sector_shift;
    std::vector<Case> cases = matrix(ss);
    for (const Case &c : cases)
        spec.files.push_back(c.spec);
    Opened o(spec);
    ASSERT_NE(o.a, nullptr);

    // The writer really stored units at full size among packed ones.
    int raw = 0, packed = 0;
    for (const auto &b : o.built.blocks)
        for (uint8_t r : b.unit_raw)
            (r ? raw : packed)++;
    EXPECT_GT(raw, 20);
    EXPECT_GT(packed, 20);

    uint32_t seed = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec.name);
        const mpqf::BlockInfo *b = o.built.find(c.spec.name);
        ASSERT_NE(b, nullptr);
        test_host::HostLocation loc =
            c.unseen ? o.find_unnamed(b->block_index) : o.find(c.spec.name);
        ASSERT_EQ(loc.len, c.spec.data.size());

        test_host::HostStream *s = o.a->funcs.OpenVFS(o.a, &loc, "rb");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_support::read_stream_whole(s), c.spec.data);
        ASSERT_EQ(s->seek(s, 0), 1);
        read_support::check_random_pieces(s, c.spec.data, seed++, ss + ss / 2);
        s->close(s);

        EXPECT_EQ(read_support::read_file_whole(o.a, loc), c.spec.data);
    }
    // The "(attributes)" file is in no list file: its key is recovered.
    const mpqf::BlockInfo *attr = o.built.find("(attributes)");
    ASSERT_NE(attr, nullptr);
    test_host::HostLocation loc = o.find_unnamed(attr->block_index);
    std::vector<uint8_t> got = read_support::read_file_whole(o.a, loc);
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got[0], 100); // the attributes' version word
    EXPECT_EQ(o.console(), "");
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, RoundTrip, ::testing::Values(0, 3, 5));

// ---------------------------------------------------------------- the file key

TEST(FileKey, EncryptedFilesUseTheKeyOfTheirPlainName) {
    auto data = read_support::mixed_bytes(3 * 4096 + 100, 4096);
    mpqf::ArchiveSpec spec;
    for (auto [s, p] : {std::pair{Storage::Sectored, Packing::Zlib},
                        std::pair{Storage::SingleUnit, Packing::Imploded},
                        std::pair{Storage::Stored, Packing::None}})
        for (Key key : {Key::Name, Key::NameAdjusted})
            spec.files.push_back(file(std::string("Data\\Sub\\") + storage_name(s) +
                                          std::to_string((int)key) + ".dat",
                                      data, s, p, key));
    Opened o(spec);
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        // The key is that of the plain name, however the name is spelled.
        std::string other = f.name;
        for (char &c : other)
            c = c == '\\' ? '/' : (char)toupper((unsigned char)c);
        for (const std::string &name : {f.name, other}) {
            test_host::ReadResult r = test_host::read_by_stream(o.a, name);
            EXPECT_TRUE(r.found);
            EXPECT_EQ(r.bytes, data);
        }
    }
    // Handles handed out by BuildHash find the key too.
    EXPECT_EQ(read_support::read_file_whole(
                  o.a, o.find_unnamed(o.built.find(spec.files[0].name)->block_index)),
              data);
    EXPECT_EQ(o.console(), "");
}

TEST(FileKey, KeyOfListfileServesUnnamedFilesThatUseIt) {
    // Without a name and without a sector table to recover from, the key
    // of "(listfile)" is the one left to try: for a single unit, and for a
    // stored file, whose pieces nothing could tell a wrong key by (two
    // pieces of a sector, or one with the single-unit flag).
    auto data = read_support::text_bytes(5000);
    mpqf::ArchiveSpec spec;
    for (auto [s, p] :
         {std::pair{Storage::SingleUnit, Packing::Zlib}, std::pair{Storage::Stored, Packing::None},
          std::pair{Storage::SingleUnit, Packing::None}})
        for (Key key : {Key::Name, Key::NameAdjusted}) {
            FileSpec f =
                file(std::string(storage_name(s)) + packing_name(p) + std::to_string((int)key),
                     data, s, p, key);
            f.key_name = "(listfile)";
            f.in_listfile = false;
            spec.files.push_back(f);
        }
    spec.files.push_back(file("listed", data, Storage::Stored, Packing::None));
    Opened o(spec);
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        test_host::HostLocation loc = o.find_unnamed(o.built.find(f.name)->block_index);
        EXPECT_EQ(read_support::read_file_whole(o.a, loc), data);
        test_host::HostStream *st = o.a->funcs.OpenVFS(o.a, &loc, "rb");
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(read_support::read_stream_whole(st), data);
        st->close(st);
    }
    EXPECT_EQ(o.console(), "");
}

TEST(FileKey, SingleUnitUnderTheKeyOfListfileIsReadByItsOwnName) {
    // Writers once encrypted every file under the key of "(listfile)"; a
    // single unit has no sector table to recover the key from, so when its
    // own name's key gives a unit that does not unpack, that key is tried.
    auto data = read_support::text_bytes(5000);
    mpqf::ArchiveSpec spec;
    for (Packing p : {Packing::Zlib, Packing::DclMethod, Packing::Imploded})
        for (Key key : {Key::Name, Key::NameAdjusted}) {
            FileSpec f = file(std::string("Data\\old_") + packing_name(p) +
                                  std::to_string((int)key) + ".txt",
                              data, Storage::SingleUnit, p, key);
            f.key_name = "(listfile)";
            spec.files.push_back(f);
        }
    Opened o(spec);
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        read_support::check_reads_back(o, f.name, data, 11, 2000);
    }
    EXPECT_EQ(o.console(), "");
}

TEST(FileKey, DamagedSingleUnitTellsTheFailureOfItsOwnKey) {
    // Under the other key the unit is noise, whose first byte would name
    // some method; the failure told is that of the file's own key, once.
    auto data = read_support::text_bytes(5000);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(file("f.txt", data, Storage::SingleUnit, Packing::Zlib, Key::Name));
    mpqf::Archive built = mpqf::build(spec);
    const mpqf::BlockInfo *b = built.find("f.txt");
    ASSERT_EQ(b->unit_raw[0], 0);
    // The Adler-32 at the end of the zlib stream, in the last word.
    uint32_t at = b->file_pos + b->stored_size - 4;
    std::vector<uint8_t> word(built.bytes.begin() + at, built.bytes.begin() + at + 4);
    built.bytes[at] ^= 0x01; // any change in an encrypted word changes its plain value
    Opened o(built.bytes);
    int reads = o.ms->reads;
    EXPECT_EQ(test_host::read_by_readfile(o.a, "f.txt").bytes,
              std::vector<uint8_t>(data.size(), 0));
    EXPECT_EQ(o.console(), "Couldn't decompress gz file\n");
    // The unit was read under each key: twice.
    EXPECT_EQ(o.ms->reads - reads, 2);
    // A stream that tries again tries both keys again, and tells the same.
    test_host::HostStream *s = o.open_stream("f.txt");
    uint8_t buf[16];
    for (int i = 0; i < 2; i++) {
        o.host.clear_calls();
        EXPECT_EQ(s->readbytes(s, buf, 16), 0);
        EXPECT_EQ(o.console(), "Couldn't decompress gz file\n");
    }
    s->close(s);
    // Undamaged, the own key serves it with one read.
    std::copy(word.begin(), word.end(), built.bytes.begin() + at);
    Opened sound(built.bytes);
    reads = sound.ms->reads;
    EXPECT_EQ(test_host::read_by_readfile(sound.a, "f.txt").bytes, data);
    EXPECT_EQ(sound.ms->reads - reads, 1);
    EXPECT_EQ(sound.console(), "");
}

TEST(FileKey, SectoredFileEncryptedUnderAnotherNameIsReadThroughTheTable) {
    // A file renamed after it was written keeps the key of its old name.
    auto data = read_support::mixed_bytes(5 * 4096, 4096);
    mpqf::ArchiveSpec spec;
    for (Key key : {Key::Name, Key::NameAdjusted}) {
        FileSpec f = file("new" + std::to_string((int)key) + ".dat", data, Storage::Sectored,
                          Packing::Zlib, key);
        f.key_name = "old.dat";
        spec.files.push_back(f);
    }
    Opened o(spec);
    for (const FileSpec &f : spec.files)
        EXPECT_EQ(test_host::read_by_readfile(o.a, f.name).bytes, data) << f.name;
}

// ---------------------------------------------------------------- full-size units

TEST(FullSizeUnits, AreKeptAsTheyAreWhateverTheFlags) {
    mpqf::ArchiveSpec spec;
    // Random units never shrink; a text unit between them does.
    auto mixed = read_support::mixed_bytes(5 * 4096 + 77, 4096);
    auto small = read_support::random_bytes(300);
    for (Packing p : {Packing::Zlib, Packing::DclMethod, Packing::Imploded}) {
        spec.files.push_back(
            file(std::string("sec_") + packing_name(p), mixed, Storage::Sectored, p));
        spec.files.push_back(
            file(std::string("one_") + packing_name(p), small, Storage::SingleUnit, p));
    }
    Opened o(spec);
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        const mpqf::BlockInfo *b = o.built.find(f.name);
        ASSERT_FALSE(b->unit_raw.empty());
        EXPECT_EQ(b->unit_raw[0], 1);
        EXPECT_EQ(test_host::read_by_stream(o.a, f.name).bytes, f.data);
    }
    EXPECT_EQ(o.console(), "");
}

// ---------------------------------------------------------------- encrypted stored files

TEST(EncryptedStored, PiecesAreDecryptedWithKeyPlusIndex) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::text_bytes(2 * 4096 + 5);
    for (Key key : {Key::Name, Key::NameAdjusted}) {
        spec.files.push_back(
            file("sec" + std::to_string((int)key), data, Storage::Stored, Packing::None, key));
        // With the single-unit flag the whole file is one piece, with the key.
        spec.files.push_back(
            file("one" + std::to_string((int)key), data, Storage::SingleUnit, Packing::None, key));
    }
    Opened o(spec);
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        read_support::check_reads_back(o, f.name, data, 7, 6000);
    }
}

TEST(EncryptedStored, ServedFromOnePieceCache) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::text_bytes(3 * 4096);
    spec.files.push_back(file("enc", data, Storage::Stored, Packing::None, Key::Name));
    spec.files.push_back(file("plain", data, Storage::Stored, Packing::None));
    Opened o(spec);
    uint8_t buf[100];

    test_host::HostStream *s = o.open_stream("enc");
    ASSERT_EQ(s->seek(s, 4096 + 10), 1);
    int before = o.ms->reads;
    ASSERT_EQ(s->readbytes(s, buf, 50), 50);
    EXPECT_EQ(o.ms->reads, before + 1);
    ASSERT_EQ(s->readbytes(s, buf + 50, 50), 50); // same piece: nothing read
    EXPECT_EQ(o.ms->reads, before + 1);
    EXPECT_EQ(0, memcmp(buf, data.data() + 4096 + 10, 100));
    s->close(s);

    // An unencrypted stored file serves reads shorter than a sector from a
    // cached piece of one sector, and reads of a sector or more straight
    // from the archive.
    s = o.open_stream("plain");
    before = o.ms->reads;
    uint64_t bytes_before = o.ms->bytes_read;
    ASSERT_EQ(s->readbytes(s, buf, 50), 50);
    ASSERT_EQ(s->readbytes(s, buf + 50, 50), 50);
    EXPECT_EQ(o.ms->reads, before + 1);
    EXPECT_EQ(o.ms->bytes_read, bytes_before + 4096);
    EXPECT_EQ(0, memcmp(buf, data.data(), 100));
    // A short read across the end of the piece loads the next one.
    ASSERT_EQ(s->seek(s, 4096 - 30), 1);
    ASSERT_EQ(s->readbytes(s, buf, 100), 100);
    EXPECT_EQ(o.ms->reads, before + 2);
    EXPECT_EQ(0, memcmp(buf, data.data() + 4096 - 30, 100));
    std::vector<uint8_t> big(2 * 4096);
    ASSERT_EQ(s->seek(s, 10), 1);
    bytes_before = o.ms->bytes_read;
    ASSERT_EQ(s->readbytes(s, big.data(), (int32_t)big.size()), (int32_t)big.size());
    EXPECT_EQ(o.ms->reads, before + 3);
    EXPECT_EQ(o.ms->bytes_read, bytes_before + big.size());
    EXPECT_EQ(0, memcmp(big.data(), data.data() + 10, big.size()));
    s->close(s);
}

// ---------------------------------------------------------------- failures

// An archive with one sectored zlib file of four text sectors, unencrypted
// so that its bytes are easy to spoil.
struct Spoilable {
    std::vector<uint8_t> data = read_support::text_bytes(4 * 4096);
    mpqf::Archive built;
    const mpqf::BlockInfo *b = nullptr;
    Spoilable() {
        mpqf::ArchiveSpec spec;
        spec.files.push_back(file("f.txt", data, Storage::Sectored, Packing::Zlib));
        built = mpqf::build(spec);
        b = built.find("f.txt");
        for (uint8_t raw : b->unit_raw)
            EXPECT_EQ(raw, 0);
    }
    uint8_t *sector(int k) { return built.bytes.data() + b->file_pos + b->sector_offsets[k]; }
    uint32_t sector_len(int k) const { return b->sector_offsets[k + 1] - b->sector_offsets[k]; }
    void set_offset(int k, uint32_t v) {
        for (int i = 0; i < 4; i++)
            built.bytes[b->file_pos + 4 * k + i] = (uint8_t)(v >> (8 * i));
    }
};

// Ways to spoil sector 2 of that file, each with the message it gives.
struct Spoil {
    const char *what;
    std::function<void(Spoilable &)> apply;
    const char *message;
};

std::vector<Spoil> spoils() {
    return {
        {"zlib data error", [](Spoilable &f) { f.sector(2)[1] ^= 0xFF; },
         "Couldn't decompress gz file\n"},
        {"unsupported method", [](Spoilable &f) { f.sector(2)[0] = 0x0A; },
         "mpq: unsupported decompression method - a\n"},
        {"zlib stream too short", // the deflate data end early: no message of zlib's own
         [](Spoilable &f) {
             auto part = read_support::text_bytes(100, 9);
             auto unit = mpqf::pack_unit(part, Packing::Zlib);
             ASSERT_LE(unit.size(), f.sector_len(2));
             memcpy(f.sector(2), unit.data(), unit.size());
         },
         "mpq: couldn't unpack file data in \"test.mpq\"\n"},
        {"sector claims to unpack from too few bytes", // 3 stored bytes cannot give 4096
         [](Spoilable &f) { f.set_offset(3, f.b->sector_offsets[2] + 3); },
         "mpq: corrupt file data in \"test.mpq\"\n"},
        // No stored bytes, so no method byte: the size bound refuses it
        // before any method is looked at.
        {"sector of no bytes", [](Spoilable &f) { f.set_offset(3, f.b->sector_offsets[2]); },
         "mpq: corrupt file data in \"test.mpq\"\n"},
    };
}

TEST(Failures, ReadStopsBeforeTheFailedUnitAndCachesNothingOfIt) {
    for (const Spoil &sp : spoils()) {
        SCOPED_TRACE(sp.what);
        Spoilable f;
        sp.apply(f);
        Opened o(f.built.bytes);
        test_host::HostStream *s = o.open_stream("f.txt");
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> buf(4 * 4096, 0xAA);

        // Sector 1 cached, then a read from inside it across sector 2.
        ASSERT_EQ(s->seek(s, 4096 + 100), 1);
        ASSERT_EQ(s->readbytes(s, buf.data(), 10), 10);
        o.host.clear_calls();
        int32_t got = s->readbytes(s, buf.data(), 2 * 4096);
        EXPECT_EQ(got, 4096 - 110); // what was left of sector 1
        EXPECT_EQ(0, memcmp(buf.data(), f.data.data() + 4096 + 110, (size_t)got));
        EXPECT_EQ(s->tell(s), 2u * 4096); // kept at the failed unit
        EXPECT_EQ(o.console(), sp.message);

        // The failed unit is not served from the buffer later: every read of
        // it fails again, and never with sector 1's bytes.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(s->readbytes(s, buf.data(), 10), 0);
            EXPECT_EQ(s->tell(s), 2u * 4096);
        }
        // Sector 1 is read again, not served from a buffer the failure
        // may have written into.
        ASSERT_EQ(s->seek(s, 4096 + 50), 1);
        ASSERT_EQ(s->readbytes(s, buf.data(), 100), 100);
        EXPECT_EQ(0, memcmp(buf.data(), f.data.data() + 4096 + 50, 100));
        // Sectors before it still read.
        ASSERT_EQ(s->seek(s, 0), 1);
        ASSERT_EQ(s->readbytes(s, buf.data(), 4096), 4096);
        EXPECT_EQ(0, memcmp(buf.data(), f.data.data(), 4096));
        s->close(s);

        // ReadFile delivers sectors 0 and 1, then zeros.
        test_host::HostLocation loc = o.find("f.txt");
        std::vector<uint8_t> whole = read_support::read_file_whole(o.a, loc);
        std::vector<uint8_t> expect(f.data.begin(), f.data.begin() + 2 * 4096);
        expect.resize(4 * 4096, 0);
        EXPECT_EQ(whole, expect);
    }
}

TEST(Failures, ShortHostReadFailsTheUnitAndALaterReadTriesAgain) {
    Spoilable f;
    Opened o(f.built.bytes);
    test_host::HostStream *s = o.open_stream("f.txt");
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(s->readbytes(s, buf.data(), 100), 100); // table and sector 0 read
    // Sector 1 arrives short, once: the host delivers nothing past its 10th byte.
    o.ms->cut_at = f.b->file_pos + f.b->sector_offsets[1] + 10;
    o.ms->cut = test_host::MemStream::Cut::Short;
    ASSERT_EQ(s->seek(s, 4096 + 5), 1);
    EXPECT_EQ(s->readbytes(s, buf.data(), 100), 0);
    EXPECT_EQ(s->tell(s), 4096u + 5);
    EXPECT_EQ(o.console(), "mpq: short read in \"test.mpq\"\n");
    o.ms->cut_at = UINT64_MAX;
    o.ms->cut = test_host::MemStream::Cut::Fail;
    ASSERT_EQ(s->readbytes(s, buf.data(), 100), 100);
    EXPECT_EQ(0, memcmp(buf.data(), f.data.data() + 4096 + 5, 100));
    // A host read that fails outright is a short read too.
    o.ms->cut_at = f.b->file_pos + f.b->sector_offsets[3];
    ASSERT_EQ(s->seek(s, 3 * 4096), 1);
    EXPECT_EQ(s->readbytes(s, buf.data(), 100), 0);
    s->close(s);
}

TEST(Failures, HostDeliveringLessThanAskedIsAskedAgain) {
    // A host's read may return less than asked before the end of its
    // stream; only one that delivers nothing is short. This one delivers at
    // most 1,000 bytes a call, from the opening on.
    auto data = read_support::mixed_bytes(3 * 4096 + 100, 4096);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(file("stored", data, Storage::Stored, Packing::None));
    FileSpec one = file("stored_one", data, Storage::Stored, Packing::None);
    one.extra_flags = mpqf::F_SINGLE_UNIT;
    spec.files.push_back(one);
    spec.files.push_back(file("stored_enc", data, Storage::Stored, Packing::None, Key::Name));
    spec.files.push_back(file("single", data, Storage::SingleUnit, Packing::Zlib, Key::Name));
    spec.files.push_back(file("sectored", data, Storage::Sectored, Packing::Zlib, Key::Name));
    FileSpec crc = file("crc", data, Storage::Sectored, Packing::Zlib, Key::NameAdjusted);
    crc.sector_crc = true;
    spec.files.push_back(crc);
    mpqf::Archive built = mpqf::build(spec);
    test_host::Host host;
    host.init();
    test_host::MemStream *ms = read_support::archive_stream(host, built);
    ms->max_read = 1000;
    test_host::HostArchive *a = host.open(ms);
    ASSERT_NE(a, nullptr);
    std::vector<std::string> names;
    for (const FileSpec &f : spec.files)
        names.push_back(f.name);
    EXPECT_EQ(test_host::build_hash_names(a), names); // the list file arrived whole
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        test_host::ReadResult r = test_host::read_by_stream(a, f.name);
        EXPECT_EQ(r.bytes, data);
        EXPECT_EQ(test_host::read_by_readfile(a, f.name).bytes, data);
        test_host::HostLocation loc{};
        ASSERT_EQ(a->funcs.FindFile(a, &loc, f.name.c_str(), nullptr), 1);
        test_host::HostStream *s = a->funcs.OpenVFS(a, &loc, "rb");
        // A short read from inside the file, the way the piece cache serves it.
        uint8_t buf[10];
        ASSERT_EQ(s->seek(s, 4096 + 995), 1);
        ASSERT_EQ(s->readbytes(s, buf, 10), 10);
        EXPECT_EQ(0, memcmp(buf, data.data() + 4096 + 995, 10));
        read_support::check_random_pieces(s, data, 5, 5000);
        s->close(s);
    }
    EXPECT_EQ(host.console_text(), "");
    a->funcs.ClosePath(a);
}

TEST(Failures, ShortHostReadOfAStoredFileDeliversWhatArrived) {
    // Reads of a sector or more go straight from the host to the caller:
    // a host that stops part way gives what it delivered, and says so.
    auto data = read_support::text_bytes(3 * 4096);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(file("plain", data, Storage::Stored, Packing::None));
    Opened o(spec);
    test_host::HostStream *s = o.open_stream("plain");
    o.ms->cut_at = o.built.find("plain")->pos + 5000;
    o.ms->cut = test_host::MemStream::Cut::Short;
    std::vector<uint8_t> buf(data.size());
    EXPECT_EQ(s->readbytes(s, buf.data(), (int32_t)buf.size()), 5000);
    EXPECT_EQ(0, memcmp(buf.data(), data.data(), 5000));
    EXPECT_EQ(s->tell(s), 5000u);
    EXPECT_EQ(o.console(), "mpq: short read in \"test.mpq\"\n");
    s->close(s);
}

TEST(Failures, ReadOfNothingFromAStoredFileTouchesNothing) {
    auto data = read_support::text_bytes(3 * 4096);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(file("plain", data, Storage::Stored, Packing::None));
    spec.files.push_back(file("enc", data, Storage::Stored, Packing::None, Key::Name));
    Opened o(spec);
    for (const char *name : {"plain", "enc"}) {
        SCOPED_TRACE(name);
        test_host::HostStream *s = o.open_stream(name);
        int reads = o.ms->reads, seeks = o.ms->seeks;
        uint8_t buf[4];
        for (uint64_t at : {uint64_t(0), uint64_t(4096 + 7), uint64_t(data.size())}) {
            ASSERT_EQ(s->seek(s, at), 1);
            EXPECT_EQ(s->readbytes(s, buf, 0), 0);
        }
        EXPECT_EQ(s->readbytes(s, buf, 4), 0); // at the end: nothing left
        EXPECT_EQ(o.ms->reads, reads);
        EXPECT_EQ(o.ms->seeks, seeks);
        s->close(s);
    }
}

TEST(Failures, UnreadableSectorTableFailsAndIsReadAgainLater) {
    Spoilable f;
    Opened o(f.built.bytes);
    test_host::HostStream *s = o.open_stream("f.txt");
    std::vector<uint8_t> buf(100);
    o.ms->cut_at = f.b->file_pos + 8;
    o.ms->cut = test_host::MemStream::Cut::Short;
    EXPECT_EQ(s->readbytes(s, buf.data(), 100), 0);
    EXPECT_EQ(s->tell(s), 0u);
    EXPECT_EQ(o.console(), "mpq: short read in \"test.mpq\"\n");
    o.ms->cut_at = UINT64_MAX;
    EXPECT_EQ(s->readbytes(s, buf.data(), 100), 100);
    EXPECT_EQ(0, memcmp(buf.data(), f.data.data(), 100));
    s->close(s);
}

TEST(Failures, DclUnitWithoutEndCodeFails) {
    // The input is handed to the decoder once; a stream that runs out
    // before its end code is a failure, not a reason to decode it again.
    auto data = read_support::text_bytes(3000);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(file("d.txt", data, Storage::SingleUnit, Packing::Imploded));
    mpqf::Archive built = mpqf::build(spec);
    const mpqf::BlockInfo *b = built.find("d.txt");
    ASSERT_EQ(b->unit_raw[0], 0);
    // Cut the stream's last two bytes, where its end code lies, by making
    // the block entry's stored size shorter.
    read_support::patch_block(built, b->block_index, [](uint32_t *w) { w[1] -= 2; });

    Opened o(built.bytes);
    test_host::HostStream *s = o.open_stream("d.txt");
    std::vector<uint8_t> buf(3000);
    EXPECT_EQ(s->readbytes(s, buf.data(), 3000), 0);
    EXPECT_EQ(o.console(), "mpq: couldn't unpack file data in \"test.mpq\"\n");
    s->close(s);
}

// ---------------------------------------------------------------- sizes from the archive

// Rewrites block entry `index` of a built archive.

TEST(Sizes, ClaimsBeyondTheArchiveFailWithoutReading) {
    struct Claim {
        const char *what;
        Storage storage;
        std::function<void(uint32_t *)> patch; // pos, stored, size, flags
    };
    const Claim claims[] = {
        // 2^20 sectors: a table of 4 MiB that the archive cannot hold.
        {"sector table past the end", Storage::Sectored, [](uint32_t *w) { w[2] = 0xFFFFF000; }},
        {"single unit past the end", Storage::SingleUnit, [](uint32_t *w) { w[1] = 0x10000000; }},
        {"single unit unpacking beyond any ratio", Storage::SingleUnit,
         [](uint32_t *w) { w[2] = w[1] * 1033; }},
        // Without a method byte to name a method, refused by the size bound.
        {"single unit of no bytes", Storage::SingleUnit, [](uint32_t *w) { w[1] = 0; }},
    };
    for (const Claim &c : claims) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        spec.files.push_back(file("f", read_support::text_bytes(2000), c.storage, Packing::Zlib));
        mpqf::Archive built = mpqf::build(spec);
        read_support::patch_block(built, built.find("f")->block_index, c.patch);
        Opened o(built.bytes);
        test_host::HostLocation loc = o.find("f");
        int reads = o.ms->reads;
        // Refused when the stream is opened (a block stored past the
        // archive) or at its first read, before its stored bytes are read.
        test_host::HostStream *s = o.a->funcs.OpenVFS(o.a, &loc, "rb");
        std::vector<uint8_t> buf(4096);
        if (s) {
            EXPECT_EQ(s->readbytes(s, buf.data(), 4096), 0);
            s->close(s);
        }
        // Nothing was read, but the first word of a unit whose claim is
        // beyond its method's bound, which names the method it does read.
        EXPECT_EQ(o.ms->reads - reads,
                  std::string(c.what).find("beyond") != std::string::npos ? 1 : 0);
        EXPECT_EQ(o.console(), "mpq: corrupt file data in \"test.mpq\"\n");
    }
}

TEST(Sizes, EmptyFilesStoredInNoBytesTouchNothing) {
    // Stored in no bytes, as the common tool writes them: whatever lies at
    // their position is not read, by a stream or by ReadFile, and the host
    // is not even asked to seek.
    mpqf::ArchiveSpec spec;
    spec.files.push_back(file("sectored", {}, Storage::Sectored, Packing::Zlib, Key::Name));
    spec.files.push_back(file("single", {}, Storage::SingleUnit, Packing::Zlib, Key::Name));
    spec.files.push_back(file("stored", {}, Storage::Stored, Packing::None));
    mpqf::Archive built = mpqf::build(spec);
    for (const FileSpec &f : spec.files)
        read_support::patch_block(built, built.find(f.name)->block_index, [](uint32_t *w) {
            w[0] = 0xFFFFFF00;
            w[1] = 0;
        });
    Opened o(built.bytes);
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        test_host::HostStream *s = o.open_stream(f.name);
        ASSERT_NE(s, nullptr);
        int reads = o.ms->reads, seeks = o.ms->seeks;
        uint8_t buf[16];
        EXPECT_EQ(s->readbytes(s, buf, 16), 0);
        EXPECT_EQ(s->readbytes(s, buf, 0), 0);
        EXPECT_EQ(s->getlen(s), 0u);
        s->close(s);
        EXPECT_TRUE(test_host::read_by_readfile(o.a, f.name).bytes.empty());
        EXPECT_EQ(o.ms->reads, reads);
        EXPECT_EQ(o.ms->seeks, seeks);
    }
    EXPECT_EQ(o.console(), "");
}

TEST(Sizes, EmptyPackedFileClaimingStoredBytesIsChecked) {
    // A packed file of size 0 that is stored in bytes all the same: its
    // sector table must say that it has no sector, its single unit must
    // unpack to nothing. The table of a file of 20,000 bytes says 5 sectors.
    const std::string CORRUPT = "mpq: corrupt file data in \"test.mpq\"\n";
    const std::string UNPACK = "mpq: couldn't unpack file data in \"test.mpq\"\n";
    struct Case {
        const char *what;
        FileSpec spec;
        bool emptied; // its size set to 0 afterwards
        std::string message;
    };
    auto text = read_support::text_bytes(20000);
    auto packed_empty = [](Storage s, Packing p) {
        FileSpec f = file("f", {}, s, p, Key::NameAdjusted);
        f.store_incompressible_raw = false; // a packed unit of nothing
        return f;
    };
    FileSpec crc = file("f", text, Storage::Sectored, Packing::Zlib);
    crc.sector_crc = true;
    // Encrypted under another name's key: a table of no sector has nothing
    // to recover the key from, and must decrypt under the name's.
    auto renamed = [](std::vector<uint8_t> data, bool sums) {
        FileSpec f = file("f", std::move(data), Storage::Sectored, Packing::Zlib, Key::Name);
        f.key_name = "old.dat";
        f.sector_crc = sums;
        return f;
    };
    FileSpec named = file("f", {}, Storage::Sectored, Packing::Zlib, Key::Name);
    named.sector_crc = true;
    const Case cases[] = {
        {"sectored, table of 5 sectors", file("f", text, Storage::Sectored, Packing::Zlib), true,
         CORRUPT},
        {"sectored with checksums, table of 5 sectors", crc, true, CORRUPT},
        {"imploded, table of 5 sectors", file("f", text, Storage::Sectored, Packing::Imploded),
         true, CORRUPT},
        // More stored bytes than a unit of nothing could take: refused unread.
        {"single unit of 20,000 bytes", file("f", text, Storage::SingleUnit, Packing::Zlib), true,
         CORRUPT},
        {"single unit of DCL", file("f", text, Storage::SingleUnit, Packing::Imploded), true,
         CORRUPT},
        {"renamed, table of 5 sectors", renamed(text, false), true, CORRUPT},
        {"renamed, table of no sector", renamed({}, false), false, CORRUPT},
        {"renamed with checksums, table of no sector", renamed({}, true), false, CORRUPT},
        // Sound empty files: a table that says no sector, units of nothing.
        {"sectored, table of no sector", file("f", {}, Storage::Sectored, Packing::Zlib), false,
         ""},
        {"encrypted with checksums, table of no sector", named, false, ""},
        {"single zlib unit of nothing", packed_empty(Storage::SingleUnit, Packing::Zlib), false,
         ""},
        {"single DCL unit of nothing", packed_empty(Storage::SingleUnit, Packing::Imploded), false,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        spec.files.push_back(c.spec);
        mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("f");
        ASSERT_NE(b->stored_size, 0u);
        if (c.emptied)
            read_support::patch_block(built, b->block_index, [](uint32_t *w) { w[2] = 0; });
        Opened o(built.bytes);
        test_host::HostStream *s = o.open_stream("f");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->getlen(s), 0u);
        uint8_t buf[16];
        EXPECT_EQ(s->readbytes(s, buf, 16), 0);
        s->close(s);
        EXPECT_EQ(o.console(), c.message);
        o.host.clear_calls();
        EXPECT_TRUE(test_host::read_by_readfile(o.a, "f").bytes.empty());
        EXPECT_EQ(o.console(), c.message);
    }
}

TEST(Sizes, PackedUnitStoredInMoreThanItsLengthCouldTakeIsRefusedUnread) {
    // No encoder stores a unit of n bytes in more than n + n / 8 + 1024
    // bytes. A single unit that claims more is damaged: it is refused before
    // its bytes are fetched (a claim of gigabytes inside a large archive
    // would otherwise be read into memory for a file of a few KiB). At the
    // bound itself the unit is fetched and unpacked by its method.
    const std::string CORRUPT = "mpq: corrupt file data in \"test.mpq\"\n";
    auto data = read_support::text_bytes(9000);
    const uint32_t most = 9000 + 9000 / 8 + 1024;
    for (Packing p : {Packing::Zlib, Packing::Imploded})
        for (uint32_t over : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << packing_name(p) << " " << over << " over");
            mpqf::ArchiveSpec spec;
            spec.files.push_back(file("f", data, Storage::SingleUnit, p));
            // Stored bytes after it, so that the claim lies inside the archive.
            spec.files.push_back(
                file("g", read_support::random_bytes(3 * most, 5), Storage::Stored, Packing::None));
            mpqf::Archive built = mpqf::build(spec);
            const mpqf::BlockInfo *b = built.find("f");
            ASSERT_LT(b->pos + most + over, built.bytes.size());
            read_support::patch_block(built, b->block_index,
                                      [&](uint32_t *w) { w[1] = most + over; });
            Opened o(built);
            uint64_t bytes = o.ms->bytes_read;
            test_host::HostStream *s = o.open_stream("f");
            ASSERT_NE(s, nullptr);
            uint8_t buf[16];
            int32_t got = s->readbytes(s, buf, 16);
            s->close(s);
            if (over) {
                EXPECT_EQ(got, 0);
                EXPECT_EQ(o.console(), CORRUPT);
                EXPECT_LT(o.ms->bytes_read - bytes, 9000u);
            } else {
                // Fetched whole; what follows the unit's stream is not its data.
                EXPECT_GE(o.ms->bytes_read - bytes, most);
                EXPECT_NE(o.console(), CORRUPT);
            }
        }
}

TEST(Sizes, PackedBlockStoredPastTheArchiveIsRefused) {
    // A block whose stored bytes run past the archive contradicts itself,
    // whatever its kind, even when the units it uses lie inside. Its stored
    // bytes may end at the archive's last byte, not one further.
    auto data = read_support::text_bytes(3 * 4096 + 10);
    for (Packing p : {Packing::Zlib, Packing::Imploded})
        for (uint32_t past : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << packing_name(p) << " " << past << " past");
            mpqf::ArchiveSpec spec;
            spec.files.push_back(file("f", data, Storage::Sectored, p, Key::Name));
            mpqf::Archive built = mpqf::build(spec);
            const mpqf::BlockInfo *b = built.find("f");
            uint32_t stored = uint32_t(built.bytes.size() - b->pos) + past;
            read_support::patch_block(built, b->block_index,
                                      [stored](uint32_t *w) { w[1] = stored; });
            Opened o(built.bytes);
            int32_t found = 0;
            test_host::HostLocation loc = o.find("f", &found);
            EXPECT_EQ(found, 1);
            test_host::HostStream *s = o.a->funcs.OpenVFS(o.a, &loc, "rb");
            EXPECT_EQ(s != nullptr, past == 0);
            if (s) s->close(s);
            std::vector<uint8_t> expect = past ? std::vector<uint8_t>(data.size(), 0) : data;
            EXPECT_EQ(read_support::read_file_whole(o.a, loc), expect);
            EXPECT_EQ(o.console(), past ? "mpq: corrupt file data in \"test.mpq\"\n"
                                          "mpq: corrupt file data in \"test.mpq\"\n"
                                        : "");
        }
}

// ---------------------------------------------------------------- caching

TEST(Caching, ReadsInsideTheCachedSectorReadNothing) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::mixed_bytes(4 * 4096 + 16, 4096);
    spec.files.push_back(file("f", data, Storage::Sectored, Packing::Zlib, Key::NameAdjusted));
    Opened o(spec);
    test_host::HostStream *s = o.open_stream("f");
    std::vector<uint8_t> buf(3 * 4096);
    auto reads = [&] { return o.ms->reads; };

    // Three sectors in one read: the table once, then each sector.
    int r0 = reads();
    ASSERT_EQ(s->seek(s, 100), 1);
    ASSERT_EQ(s->readbytes(s, buf.data(), 2 * 4096), 2 * 4096);
    EXPECT_EQ(reads(), r0 + 1 + 3);
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 100, 2 * 4096));
    // The third is cached; reading inside it, or seeking back into it, reads nothing.
    int r1 = reads();
    ASSERT_EQ(s->readbytes(s, buf.data(), 50), 50);
    ASSERT_EQ(s->seek(s, 2 * 4096), 1);
    ASSERT_EQ(s->readbytes(s, buf.data(), 4096), 4096);
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 2 * 4096, 4096));
    EXPECT_EQ(reads(), r1);
    // Another sector is loaded, without reading the table again.
    ASSERT_EQ(s->seek(s, 10), 1);
    ASSERT_EQ(s->readbytes(s, buf.data(), 10), 10);
    EXPECT_EQ(reads(), r1 + 1);
    // A read of nothing loads the sector at the position; at the end of
    // the file that is the last sector, of 16 bytes.
    ASSERT_EQ(s->seek(s, data.size()), 1);
    EXPECT_EQ(s->readbytes(s, buf.data(), 0), 0);
    EXPECT_EQ(reads(), r1 + 2);
    ASSERT_EQ(s->seek(s, 4 * 4096), 1);
    ASSERT_EQ(s->readbytes(s, buf.data(), 100), 16);
    EXPECT_EQ(reads(), r1 + 2);
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 4 * 4096, 16));
    s->close(s);
}

// A stream keeps the last unit a read touches, whole or partial: after a
// read of three whole sectors the third is cached, and so is the last
// sector of a file read whole; reads back inside it only copy, and the next
// read of another sector costs one host read. A single unit stays cached,
// read whole or not.
TEST(Caching, TheLastUnitAReadTouchesIsCached) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::mixed_bytes(4 * 4096, 4096);
    auto odd = read_support::mixed_bytes(20000, 4096);
    spec.files.push_back(file("sec", data, Storage::Sectored, Packing::Zlib, Key::Name));
    spec.files.push_back(file("odd", odd, Storage::Sectored, Packing::Zlib));
    spec.files.push_back(file("enc", data, Storage::Stored, Packing::None, Key::Name));
    spec.files.push_back(file("one", data, Storage::SingleUnit, Packing::Zlib));
    Opened o(spec);
    std::vector<uint8_t> buf(data.size());

    for (const char *name : {"sec", "enc"}) {
        SCOPED_TRACE(name);
        test_host::HostStream *s = o.open_stream(name);
        ASSERT_EQ(s->readbytes(s, buf.data(), 3 * 4096), 3 * 4096);
        EXPECT_EQ(0, memcmp(buf.data(), data.data(), 3 * 4096));
        int r0 = o.ms->reads;
        ASSERT_EQ(s->seek(s, 2 * 4096 + 10), 1);
        ASSERT_EQ(s->readbytes(s, buf.data(), 16), 16);
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + 2 * 4096 + 10, 16));
        ASSERT_EQ(s->seek(s, 2 * 4096), 1);
        ASSERT_EQ(s->readbytes(s, buf.data(), 4096), 4096);
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + 2 * 4096, 4096));
        EXPECT_EQ(o.ms->reads, r0);
        // Another sector is one host read.
        ASSERT_EQ(s->seek(s, 10), 1);
        ASSERT_EQ(s->readbytes(s, buf.data(), 16), 16);
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + 10, 16));
        EXPECT_EQ(o.ms->reads, r0 + 1);
        s->close(s);
    }

    // A file of 20,000 bytes read whole: its partial last sector stays.
    test_host::HostStream *s = o.open_stream("odd");
    std::vector<uint8_t> whole(odd.size());
    ASSERT_EQ(s->readbytes(s, whole.data(), (int32_t)whole.size()), (int32_t)whole.size());
    EXPECT_EQ(whole, odd);
    int r0 = o.ms->reads;
    ASSERT_EQ(s->seek(s, odd.size() - 10), 1);
    ASSERT_EQ(s->readbytes(s, buf.data(), 5), 5);
    EXPECT_EQ(0, memcmp(buf.data(), odd.data() + odd.size() - 10, 5));
    EXPECT_EQ(o.ms->reads, r0);
    ASSERT_EQ(s->seek(s, 4096), 1);
    ASSERT_EQ(s->readbytes(s, buf.data(), 5), 5);
    EXPECT_EQ(0, memcmp(buf.data(), odd.data() + 4096, 5));
    EXPECT_EQ(o.ms->reads, r0 + 1);
    s->close(s);

    s = o.open_stream("one");
    ASSERT_EQ(s->readbytes(s, buf.data(), (int32_t)data.size()), (int32_t)data.size());
    EXPECT_EQ(buf, data);
    r0 = o.ms->reads;
    ASSERT_EQ(s->seek(s, 0), 1);
    ASSERT_EQ(s->readbytes(s, buf.data(), 100), 100);
    EXPECT_EQ(0, memcmp(buf.data(), data.data(), 100));
    EXPECT_EQ(o.ms->reads, r0);
    s->close(s);
}

// A read of nothing at a sector's start writes nothing to the caller: in a
// sectored file it loads that sector into the cache, as any read there
// would; in a stored file it touches nothing.
TEST(Caching, AReadOfNothingAtASectorStartWritesNothing) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::mixed_bytes(4 * 4096, 4096);
    spec.files.push_back(file("sec", data, Storage::Sectored, Packing::Zlib, Key::Name));
    spec.files.push_back(file("enc", data, Storage::Stored, Packing::None, Key::Name));
    Opened o(spec);
    const struct {
        const char *name;
        int nothing_reads[2]; // host reads of the read of nothing, at 0 and at 8192
        int after_reads;      // and of the 10 bytes after it
    } kinds[] = {{"sec", {2, 1}, 0}, {"enc", {0, 0}, 1}}; // sec: its table, then the sector
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        test_host::HostStream *s = o.open_stream(k.name);
        std::vector<uint8_t> buf(data.size(), 0xAA);
        for (int i = 0; i < 2; i++) {
            uint64_t at = i ? 2 * 4096 : 0;
            ASSERT_EQ(s->seek(s, at), 1);
            std::fill(buf.begin(), buf.end(), 0xAA);
            int r0 = o.ms->reads;
            EXPECT_EQ(s->readbytes(s, buf.data(), 0), 0);
            EXPECT_EQ(buf, std::vector<uint8_t>(data.size(), 0xAA)) << at;
            EXPECT_EQ(o.ms->reads - r0, k.nothing_reads[i]) << at;
            r0 = o.ms->reads;
            ASSERT_EQ(s->readbytes(s, buf.data(), 10), 10);
            EXPECT_EQ(0, memcmp(buf.data(), data.data() + at, 10));
            EXPECT_EQ(o.ms->reads - r0, k.after_reads) << at;
        }
        s->close(s);
    }
}

TEST(Caching, RunsOfWholeUnitsAreFetchedWithOneHostRead) {
    // Packed and full-size sectors, encrypted; an encrypted stored file,
    // whose pieces are the caller's bytes; and random data past one run.
    struct Kind {
        const char *what;
        mpqf::FileSpec spec;
        // Host reads for the whole file: the sector table, the runs of
        // the units before the last, and the last, which is cached.
        int reads;
    };
    auto mixed = read_support::mixed_bytes(40 * 4096, 4096);
    auto noise = read_support::random_bytes(3u << 20);
    const Kind kinds[] = {
        {"sectored", file("f", mixed, Storage::Sectored, Packing::Zlib, Key::Name), 1 + 1 + 1},
        {"stored", file("f", mixed, Storage::Stored, Packing::None, Key::NameAdjusted), 1 + 1},
        // 3 MiB of sectors kept at full size: runs of at most 1 MiB
        // (256 sectors), 767 of them before the last.
        {"beyond one run", file("f", noise, Storage::Sectored, Packing::Zlib), 1 + 3 + 1},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.what);
        mpqf::ArchiveSpec spec;
        spec.files.push_back(k.spec);
        Opened o(spec);
        test_host::HostStream *s = o.open_stream("f");
        std::vector<uint8_t> buf(k.spec.data.size() + 1);
        int r0 = o.ms->reads;
        ASSERT_EQ(s->readbytes(s, buf.data(), (int32_t)buf.size()), (int32_t)k.spec.data.size());
        EXPECT_EQ(o.ms->reads - r0, k.reads);
        buf.pop_back();
        EXPECT_EQ(buf, k.spec.data);
        s->close(s);
    }
}

// An encrypted stored file read in 64 KiB pieces, 4 KiB sectors: the whole
// sectors before the last one a read touches are one host read, and that
// last one is loaded on its own, into the cache.
TEST(Caching, WholeSectorReadsOfAnEncryptedStoredFileAreOneRunAndTheCachedLast) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::random_bytes(4 * 65536 + 100);
    spec.files.push_back(file("f", data, Storage::Stored, Packing::None, Key::NameAdjusted));
    Opened o(spec);
    test_host::HostStream *s = o.open_stream("f");
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 4; i++) {
        int r0 = o.ms->reads;
        ASSERT_EQ(s->readbytes(s, buf.data(), 65536), 65536);
        EXPECT_EQ(o.ms->reads - r0, 2) << "read " << i;
        ASSERT_EQ(0, memcmp(buf.data(), data.data() + i * 65536, 65536)) << "read " << i;
    }
    // A read of one whole sector and part of the next: the run and the
    // partial sector, which is cached: the rest of it reads nothing.
    ASSERT_EQ(s->seek(s, 4096), 1);
    int r0 = o.ms->reads;
    ASSERT_EQ(s->readbytes(s, buf.data(), 4096 + 100), 4096 + 100);
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 4096, 4096 + 100));
    EXPECT_EQ(o.ms->reads - r0, 2);
    ASSERT_EQ(s->readbytes(s, buf.data(), 4096 - 100), 4096 - 100);
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 2 * 4096 + 100, 4096 - 100));
    EXPECT_EQ(o.ms->reads - r0, 2);
    s->close(s);
}

// What a read fetches from the host: ReadFile takes every kind of file in
// as few host reads as its layout allows, each stored byte once; a short
// read of a plain stored file, with or without the single-unit flag, one
// piece of 4 KiB around it (here a sector).
TEST(Caching, HostReadsAndBytesOfReadFileAndOfShortStoredReads) {
    auto data = read_support::mixed_bytes(3 * 4096 + 100, 4096);
    mpqf::ArchiveSpec spec;
    spec.listfile = false;
    FileSpec one = file("stored_one", data, Storage::Stored, Packing::None);
    one.extra_flags = mpqf::F_SINGLE_UNIT;
    FileSpec crc = file("crc", data, Storage::Sectored, Packing::Zlib, Key::NameAdjusted);
    crc.sector_crc = true;
    struct Kind {
        FileSpec spec;
        int reads; // by ReadFile: its stored bytes, each once
    };
    const Kind kinds[] = {
        {file("stored", data, Storage::Stored, Packing::None), 1},
        {one, 1},
        {file("stored_enc", data, Storage::Stored, Packing::None, Key::Name), 1},
        {file("single", data, Storage::SingleUnit, Packing::Zlib, Key::Name), 1},
        {file("sectored", data, Storage::Sectored, Packing::Zlib, Key::Name), 2}, // table, sectors
        {crc, 3}, // table, checksums, sectors
    };
    for (const Kind &k : kinds)
        spec.files.push_back(k.spec);
    Opened o(spec);
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.spec.name);
        const mpqf::BlockInfo *b = o.built.find(k.spec.name);
        int reads = o.ms->reads;
        uint64_t bytes = o.ms->bytes_read;
        EXPECT_EQ(test_host::read_by_readfile(o.a, k.spec.name).bytes, data);
        EXPECT_EQ(o.ms->reads - reads, k.reads);
        EXPECT_EQ(o.ms->bytes_read - bytes, b->stored_size);
    }
    for (const char *name : {"stored", "stored_one"}) {
        SCOPED_TRACE(name);
        test_host::HostStream *s = o.open_stream(name);
        uint8_t buf[10];
        struct Piece {
            uint64_t at;
            uint64_t fetched; // the piece of 4 KiB it lies in
        };
        for (Piece p : {Piece{5000, 4096}, Piece{data.size() - 10, 100}, Piece{3, 4096}}) {
            ASSERT_EQ(s->seek(s, p.at), 1);
            int reads = o.ms->reads;
            uint64_t bytes = o.ms->bytes_read;
            ASSERT_EQ(s->readbytes(s, buf, 10), 10);
            EXPECT_EQ(0, memcmp(buf, data.data() + p.at, 10));
            EXPECT_EQ(o.ms->reads - reads, 1);
            EXPECT_EQ(o.ms->bytes_read - bytes, p.fetched);
        }
        s->close(s);
    }
    EXPECT_EQ(o.console(), "");
}

// A plain stored file, whatever its sector size: a read shorter than 4 KiB
// fetches the piece of 4 KiB at a multiple of 4 KiB in the file that it
// touches (clipped to the file's end), one host read, and reads inside that
// piece afterwards fetch nothing; a read that crosses into the next piece
// fetches that one; a read of 4 KiB or more goes straight to the host,
// exactly its bytes, and leaves the cached piece as it was.
TEST(Caching, ShortReadsOfAPlainStoredFileFetchTheirPieceOfFourKiB) {
    const uint64_t size = 3 * 65536 + 100;
    auto data = read_support::mixed_bytes(size, 4096);
    struct Read {
        uint64_t at;
        uint32_t len;
        int reads;        // host reads it makes
        uint64_t fetched; // bytes they fetch
    };
    const Read reads[] = {
        {70000, 10, 1, 4096},            // inside [69632, 73728)
        {69632, 4096 - 1, 0, 0},         // the rest of that piece: cached
        {73720, 100, 1, 4096},           // its last 8 bytes, then the next piece
        {1, 4095, 1, 4096},              // the first piece, but its first byte
        {1000, 4096, 1, 4096},           // straight to the host
        {2000, 10, 0, 0},                // the first piece is still cached
        {5000, 65536, 1, 65536},         // straight to the host
        {size - 10, 10, 1, size % 4096}, // the last piece, clipped to the file
        {size - 4096, 4096, 1, 4096},    // straight to the host
        {size - 50, 20, 0, 0},           // the last piece is still cached
    };
    for (uint16_t shift : {0, 3, 7}) // sectors of 512 bytes, 4 KiB, 64 KiB
        for (bool single : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "sector shift " << shift << (single ? ", single-unit flag" : ""));
            mpqf::ArchiveSpec spec;
            spec.sector_shift = shift;
            FileSpec f = file("f", data, Storage::Stored, Packing::None);
            if (single) f.extra_flags = mpqf::F_SINGLE_UNIT;
            spec.files.push_back(f);
            Opened o(spec);
            test_host::HostStream *s = o.open_stream("f");
            std::vector<uint8_t> buf(65536);
            for (const Read &r : reads) {
                SCOPED_TRACE(testing::Message() << r.len << " bytes at " << r.at);
                ASSERT_EQ(s->seek(s, r.at), 1);
                int n = o.ms->reads;
                uint64_t bytes = o.ms->bytes_read;
                ASSERT_EQ(s->readbytes(s, buf.data(), (int32_t)r.len), (int32_t)r.len);
                EXPECT_EQ(0, memcmp(buf.data(), data.data() + r.at, r.len));
                EXPECT_EQ(o.ms->reads - n, r.reads);
                EXPECT_EQ(o.ms->bytes_read - bytes, r.fetched);
            }
            s->close(s);
            EXPECT_EQ(o.console(), "");
        }
}

TEST(Caching, ShortHostReadInARunDeliversTheUnitsBeforeIt) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::mixed_bytes(8 * 4096, 4096);
    spec.files.push_back(file("f", data, Storage::Sectored, Packing::Zlib, Key::Name));
    Opened o(spec);
    const mpqf::BlockInfo *b = o.built.find("f");
    test_host::HostStream *s = o.open_stream("f");
    std::vector<uint8_t> buf(data.size());
    o.ms->cut_at = b->file_pos + b->sector_offsets[5];
    EXPECT_EQ(s->readbytes(s, buf.data(), (int32_t)buf.size()), 5 * 4096);
    EXPECT_EQ(0, memcmp(buf.data(), data.data(), 5 * 4096));
    EXPECT_EQ(o.console(), "mpq: short read in \"test.mpq\"\n");
    EXPECT_EQ(s->tell(s), 5u * 4096);
    s->close(s);
}

TEST(Caching, SingleUnitIsLoadedOnce) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::text_bytes(20000);
    spec.files.push_back(file("f", data, Storage::SingleUnit, Packing::DclMethod, Key::Name));
    Opened o(spec);
    test_host::HostStream *s = o.open_stream("f");
    int r0 = o.ms->reads;
    read_support::check_random_pieces(s, data, 3, 3000);
    EXPECT_EQ(o.ms->reads, r0 + 1);
    s->close(s);
}

// ---------------------------------------------------------------- streams

TEST(Streams, SeekTellLengthWriteFlush) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::text_bytes(2 * 4096 + 16);
    spec.files.push_back(file("sec", data, Storage::Sectored, Packing::Zlib));
    spec.files.push_back(file("raw", data, Storage::Stored, Packing::None));
    Opened o(spec);
    for (const char *name : {"sec", "raw"}) {
        SCOPED_TRACE(name);
        test_host::HostStream *s = o.open_stream(name);
        EXPECT_EQ(s->getlen(s), data.size());
        EXPECT_EQ(s->tell(s), 0u);
        EXPECT_EQ(s->seek(s, data.size()), 1);
        EXPECT_EQ(s->tell(s), data.size());
        uint8_t buf[32];
        EXPECT_EQ(s->readbytes(s, buf, 32), 0);
        EXPECT_EQ(s->seek(s, data.size() + 1), 0);
        EXPECT_EQ(s->tell(s), data.size());
        ASSERT_EQ(s->seek(s, data.size() - 10), 1);
        EXPECT_EQ(s->readbytes(s, buf, 32), 10); // what is left
        EXPECT_EQ(0, memcmp(buf, data.data() + data.size() - 10, 10));
        EXPECT_EQ(s->readbytes(s, buf, -1), 0);
        EXPECT_EQ(s->writebytes(s, buf, 32), 0);
        s->flush(s);
        EXPECT_EQ(s->tell(s), data.size());
        EXPECT_EQ(s->close(s), 1);
    }
}

TEST(Streams, PatchFilesAreNotOpened) {
    mpqf::ArchiveSpec spec;
    auto data = read_support::text_bytes(100);
    FileSpec f = file("p", data, Storage::Sectored, Packing::Zlib);
    f.extra_flags = mpqf::F_PATCH_FILE;
    spec.files.push_back(f);
    Opened o(spec);
    int32_t found;
    test_host::HostLocation loc = o.find("p", &found);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(loc.len, 100u);
    o.host.clear_calls();
    EXPECT_EQ(o.a->funcs.OpenVFS(o.a, &loc, "rb"), nullptr);
    EXPECT_EQ(o.console(), "Cannot cope with patch files\n");
    std::vector<uint8_t> buf(100, 0xAA);
    o.a->funcs.ReadFile(o.a, &loc, buf.data());
    EXPECT_EQ(buf, std::vector<uint8_t>(100, 0xAA));
    // Neither refusal left a stream holding the archive.
    o.close_path();
    EXPECT_EQ(o.ms->closes, 1);
}

} // namespace
