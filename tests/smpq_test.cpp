// SPDX-License-Identifier: Zlib
// mpqpack and mpqhost against the common MPQ tool, smpq, run only as a
// command: everything mpqpack writes must be listed and extracted
// byte-identically by smpq, and everything smpq writes in the kinds the
// plugin knows must come out of mpqhost byte-identically, with the CRC32
// and MD5 smpq records; the kinds it does not know must fail, loudly.
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/tool_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tools_test::files_below;
using tools_test::read_bytes;
using tools_test::Result;
using tools_test::Run;

Result smpq(const std::vector<std::string> &args, const std::string &cwd = "") {
    Run how;
    how.cwd = cwd;
    return tools_test::run("smpq", args, how);
}

Result mpqhost(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", MPQ_PLUGIN_PATH});
    return tools_test::run(MPQHOST_PATH, args);
}

Result mpqpack(const std::vector<std::string> &args) {
    return tools_test::run(MPQPACK_PATH, args);
}

// The files every archive here holds, relative to the source folder: text,
// small-symbol binary, an empty file, one far larger than a sector, one of
// a single byte, folders two deep, and a media file.
const std::map<std::string, std::vector<uint8_t>> &sources() {
    static const std::map<std::string, std::vector<uint8_t>> files = {
        {"readme.txt", mpqf::text_bytes(1500, 1)},
        {"empty.txt", {}},
        {"one.bin", {0x5a}},
        {"Data/big.bin", mpqf::game_record_bytes(150000, 2)},
        {"Data/Sub/notes.txt", mpqf::text_bytes(20000, 3)},
        {"Data/Sub/sound.wav", mpqf::game_record_bytes(9000, 4)},
    };
    return files;
}

// The names of an "smpq -l" listing: after the size, date and time.
std::set<std::string> smpq_names(const std::string &out) {
    std::set<std::string> names;
    std::istringstream in(out);
    std::string size, date, time, name;
    while (in >> size >> date >> time && std::getline(in >> std::ws, name))
        names.insert(name);
    return names;
}

class Smpq : public tools_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        Result v = smpq({"--version"});
        ASSERT_NE(v.status, 127) << "the smpq command is not installed (Debian package smpq)";
        src = root / "src";
        for (const auto &[name, data] : sources())
            tools_test::write_bytes(src / name, data);
    }

    // A fresh, empty folder below the test's root.
    fs::path fresh(const std::string &name) {
        fs::path p = root / name;
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }

    // An archive smpq writes of every source file, from the source folder.
    std::string smpq_archive(const std::string &leaf, const std::vector<std::string> &options) {
        std::string archive = (root / leaf).string();
        fs::remove(archive);
        std::vector<std::string> args = {"-c", "-q"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(archive);
        for (const auto &[name, data] : sources())
            args.push_back(name);
        Result r = smpq(args, src.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return archive;
    }

    fs::path src;
};

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST_F(Smpq, ReadsEverythingMpqpackWrites) {
    std::set<std::string> names;
    for (const auto &[name, data] : sources())
        names.insert(name);
    const std::vector<std::vector<std::string>> option_sets = {
        {},
        {"--compress", "zlib"},
        {"--compress", "dcl"},
        {"--compress", "implode"},
        {"--compress", "none"},
        {"--compress", "mixed"},
        {"--encrypt"},
        {"--adjust-keys"},
        {"--sector-checksums"},
        {"--compress", "dcl", "--sector-checksums", "--adjust-keys"},
        {"--compress", "implode", "--encrypt", "--sector-checksums"},
        {"--compress", "none", "--adjust-keys"},
        {"--compress", "mixed", "--sector-checksums", "--encrypt"},
        {"--format-version", "0"},
        {"--format-version", "1", "--compress", "mixed"},
        {"--sector-shift", "1"},
        {"--sector-shift", "12", "--compress", "dcl"},
        {"--no-attributes"},
    };
    for (const std::vector<std::string> &options : option_sets) {
        SCOPED_TRACE(joined(options));
        std::string archive = (root / "packed.mpq").string();
        std::vector<std::string> args = {"--quiet", "--force"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {archive, src.string()});
        Result r = mpqpack(args);
        ASSERT_EQ(r.status, 0) << r.err;

        r = smpq({"-l", archive});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(smpq_names(r.out), names) << r.out;

        fs::path out = fresh("out");
        r = smpq({"-x", archive}, out.string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(files_below(out) == sources()) << "smpq did not extract every file whole";
    }
}

TEST_F(Smpq, MpqpackRefusesWhatCouldNotBeReadBack) {
    // Names the archive cannot tell apart: one of them would be lost.
    fs::path dup = root / "dup";
    tools_test::write_bytes(dup / "UPPER.TXT", {'a'});
    tools_test::write_bytes(dup / "upper.txt", {'b'});
    tools_test::write_bytes(dup / "dir/file", {'c'});
    std::string archive = (root / "dup.mpq").string();
    Result r = mpqpack({"--quiet", archive, dup.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("UPPER.TXT and upper.txt name the same archive file"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(archive));

    fs::path reserved = root / "reserved";
    tools_test::write_bytes(reserved / "(ListFile)", {'x'});
    r = mpqpack({"--quiet", archive, reserved.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("keeps the name (listfile) for itself"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(archive));

    // Headers and sector sizes the common tool does not open are wrong usage.
    for (std::vector<std::string> options : {std::vector<std::string>{"--format-version", "2"},
                                             {"--format-version", "3"},
                                             {"--sector-shift", "0"},
                                             {"--sector-shift", "23"},
                                             {"--compress", "bzip2"},
                                             {"--compress"}}) {
        SCOPED_TRACE(joined(options));
        options.insert(options.begin(), "--quiet");
        if (options.back() != "--compress") options.insert(options.end(), {archive, src.string()});
        r = mpqpack(options);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(fs::exists(archive));
    }
}

TEST_F(Smpq, MpqhostReadsWhatSmpqWritesInTheKindsThePluginKnows) {
    const std::vector<std::vector<std::string>> storage = {
        {}, {"-E"}, {"-E", "-F"}, {"-S"}, {"-U"},
    };
    for (const char *version : {"1", "2", "3", "4"})
        for (const char *method : {"ZLIB", "PKWARE", "IMPLODE", "none"})
            for (const std::vector<std::string> &how : storage) {
                std::vector<std::string> options = {"-M", version, "-C", method};
                options.insert(options.end(), how.begin(), how.end());
                SCOPED_TRACE(joined(options));
                std::string archive = smpq_archive("smpq.mpq", options);
                fs::path out = fresh("out");
                Result r = mpqhost({"extract", archive, out.string()});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(files_below(out) == sources()) << "not extracted byte-identically";

                // smpq records a CRC32 and an MD5 for each file, and none
                // for the empty one (its CRC32 is 0).
                r = mpqhost({"verify", archive});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_NE(r.out.find(": 6 files read (180501 bytes); 5 matched their CRC32 and "
                                     "MD5, 1 had no record\n"),
                          std::string::npos)
                    << r.out;
            }
}

// The "(attributes)" smpq writes hold patch bits after the CRC32s, times
// and MD5s: (blocks + 7) / 8 bytes, or one byte fewer for some block counts
// in the later header formats. Every block count around a multiple of 8
// verifies; files, the list file and "(attributes)" make the blocks.
TEST_F(Smpq, VerifyTakesTheAttributesOfEveryBlockCount) {
    for (const char *version : {"1", "2", "3", "4"})
        for (int files : {6, 7, 14, 15}) {
            SCOPED_TRACE(::testing::Message()
                         << "format " << version << ", " << files + 2 << " blocks");
            fs::path dir = fresh("many");
            std::vector<std::string> args = {"-c", "-q", "-M", version};
            std::string archive = (root / "many.mpq").string();
            fs::remove(archive);
            args.push_back(archive);
            uint64_t total = 0;
            for (int i = 0; i < files; i++) {
                std::string name = std::to_string(i);
                name += ".txt";
                auto data = mpqf::text_bytes(100 + 37 * i, uint32_t(i));
                total += data.size();
                tools_test::write_bytes(dir / name, data);
                args.push_back(name);
            }
            Result r = smpq(args, dir.string());
            ASSERT_EQ(r.status, 0) << r.err;
            r = mpqhost({"verify", archive});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            std::string n = std::to_string(files);
            EXPECT_NE(r.out.find(": " + n + " files read (" + std::to_string(total) + " bytes); " +
                                 n + " matched their CRC32 and MD5\n"),
                      std::string::npos)
                << r.out;
        }
}

TEST_F(Smpq, UnsupportedMethodsFailWithStatus1AndAreNamedInThePlainReading) {
    const std::pair<const char *, const char *> methods[] = {
        {"BZIP2", "(method 0x10: bzip2; "},
        {"LZMA", "(method 0x12: LZMA; "},
        {"HUFFMANN+ADPCM_STEREO", "(method 0x81: Huffman + ADPCM stereo; "}};
    for (const auto &[method, named] : methods) {
        SCOPED_TRACE(method);
        std::string archive = smpq_archive("packed.mpq", {"-M", "1", "-C", method});
        Result r = mpqhost({"--plain", "cat", archive, "Data/Sub/notes.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(archive + ": Data/Sub/notes.txt: mpq: unsupported decompression"),
                  std::string::npos)
            << r.err;
        // The method is named, once, with the way to read it.
        EXPECT_NE(r.err.find(named + std::string("the extended reading unpacks it)")),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

        r = mpqhost({"--plain", "verify", archive});
        EXPECT_EQ(r.status, 1);
        for (const char *name : {"readme.txt", "Data/big.bin", "Data/Sub/notes.txt"})
            EXPECT_NE(r.err.find(archive + ": " + name + ": FAILED: mpq: unsupported"),
                      std::string::npos)
                << name << "\n"
                << r.err;

        fs::path out = fresh("out");
        r = mpqhost({"--plain", "extract", archive, out.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(out / "Data/Sub/notes.txt")) << "a failed file left behind";
        EXPECT_TRUE(read_bytes(out / "one.bin") == sources().at("one.bin"));
    }
}

// A WAV file: RIFF header and `frames` PCM frames of `channels` channels
// of `bits` bits: a sine (loud or quiet), silence or full-scale noise.
enum class Sound { Sine, Silence, Noise };
std::vector<uint8_t> wav_bytes(int channels, int bits, uint32_t frames, Sound sound,
                               uint32_t seed) {
    const uint32_t data = frames * (uint32_t)channels * (uint32_t)bits / 8, rate = 22050;
    std::vector<uint8_t> w;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            w.push_back((uint8_t)(v >> (8 * i)));
    };
    auto text = [&](const char *t) {
        for (int i = 0; i < 4; i++)
            w.push_back((uint8_t)t[i]);
    };
    text("RIFF");
    put(36 + data, 4);
    text("WAVE");
    text("fmt ");
    put(16, 4);
    put(1, 2);
    put((uint32_t)channels, 2);
    put(rate, 4);
    put(rate * (uint32_t)channels * (uint32_t)bits / 8, 4);
    put((uint32_t)channels * (uint32_t)bits / 8, 2);
    put((uint32_t)bits, 2);
    text("data");
    put(data, 4);
    std::vector<uint8_t> noise = mpqf::random_bytes(data, seed);
    for (uint32_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++) {
            double v = sound == Sound::Sine ? 0.8 * std::sin(f * (0.03 + 0.02 * c) + seed) : 0.0;
            int32_t s16 = (int32_t)(v * 32767);
            if (bits == 16) {
                if (sound == Sound::Noise)
                    s16 = (int16_t)(noise[2 * (f * channels + c)] << 8 |
                                    noise[2 * (f * channels + c) + 1]);
                put((uint32_t)(uint16_t)s16, 2);
            } else {
                uint8_t s8 =
                    sound == Sound::Noise ? noise[f * channels + c] : (uint8_t)(128 + s16 / 256);
                w.push_back(s8);
            }
        }
    return w;
}

// What the extended reading is tried on: every kind of content the methods
// care about, and sounds for ADPCM: 8- and 16-bit, mono and stereo, odd
// lengths, silence, full-scale noise, one file shorter than a sector.
const std::map<std::string, std::vector<uint8_t>> &extended_sources() {
    static const std::map<std::string, std::vector<uint8_t>> files = [] {
        std::map<std::string, std::vector<uint8_t>> f = {
            {"readme.txt", mpqf::text_bytes(30001, 1)},
            {"empty.txt", {}},
            {"one.bin", {0x5a}},
            {"Data/records.bin", mpqf::game_record_bytes(150000, 2)},
            {"Data/noise.bin", mpqf::random_bytes(20000, 3)},
            {"Data/zeros.bin", std::vector<uint8_t>(70000, 0)},
            {"Data/mixed.bin", mpqf::mixed_bytes(50000, 4096, 5)},
            {"Sound/mono16.wav", wav_bytes(1, 16, 30000, Sound::Sine, 1)},
            {"Sound/stereo16.wav", wav_bytes(2, 16, 12345, Sound::Sine, 2)},
            {"Sound/mono8_odd.wav", wav_bytes(1, 8, 9001, Sound::Sine, 3)},
            {"Sound/stereo8.wav", wav_bytes(2, 8, 7000, Sound::Sine, 4)},
            {"Sound/silence.wav", wav_bytes(2, 16, 9000, Sound::Silence, 5)},
            {"Sound/noise.wav", wav_bytes(1, 16, 11000, Sound::Noise, 6)},
            {"Sound/short.wav", wav_bytes(1, 16, 700, Sound::Sine, 7)},
        };
        std::vector<uint8_t> odd_zeros(3001, 0);
        odd_zeros[1500] = 7;
        f["Data/odd_zeros.bin"] = odd_zeros;
        return f;
    }();
    return files;
}

// Whether `got` is `want`, or, for a file of odd length, `want` but its
// last byte: ADPCM codes whole 16-bit samples, and the common tool leaves
// whatever its memory held in the byte that no sample covers.
bool same_but_odd_byte(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    if (got.size() != want.size()) return false;
    size_t n = want.size() % 2 ? want.size() - 1 : want.size();
    return std::equal(want.begin(), want.begin() + (long)n, got.begin());
}

TEST_F(Smpq, ExtendedReadingReadsEveryMethodSmpqWrites) {
    // The lossless methods must give back the sources (smpq's own reader
    // gets some Huffman units wrong, and cannot read the LZMA units its
    // writer makes); the lossy ADPCM ones what smpq itself extracts from an
    // archive of the 32-bit layout, the one in which it reads them all.
    const std::vector<std::pair<const char *, bool>> methods = {
        {"HUFFMANN", true},
        {"BZIP2", true},
        {"SPARSE", true},
        {"LZMA", true},
        {"ZLIB+PKWARE", true},
        {"BZIP2+PKWARE", true},
        {"SPARSE+ZLIB", true},
        {"SPARSE+PKWARE", true},
        {"SPARSE+BZIP2", true},
        {"SPARSE+ZLIB+PKWARE", true},
        {"SPARSE+BZIP2+PKWARE", true},
        {"ADPCM_MONO", false},
        {"ADPCM_STEREO", false},
        {"HUFFMANN+ADPCM_MONO", false},
        {"HUFFMANN+ADPCM_STEREO", false},
    };
    const std::vector<std::vector<std::string>> storage = {{}, {"-E", "-F"}, {"-U"}, {"-S"}};
    fs::path srcdir = fresh("extended_src");
    std::vector<std::string> names;
    for (const auto &[name, data] : extended_sources()) {
        tools_test::write_bytes(srcdir / name, data);
        names.push_back(name);
    }
    for (const auto &[method, lossless] : methods)
        for (const std::vector<std::string> &how : storage) {
            // smpq writes no single unit of Huffman or ADPCM (the file is left out).
            const std::string m = method;
            if (how == std::vector<std::string>{"-U"} &&
                (m.find("HUFFMANN") != std::string::npos || m.find("ADPCM") != std::string::npos))
                continue;
            for (const char *version : {"1", "4"}) {
                std::vector<std::string> options = {"-M", version, "-C", method};
                options.insert(options.end(), how.begin(), how.end());
                // The CRC32 and MD5 smpq records are the sources': no lossy
                // file matches them, and mpqhost would not write it.
                if (!lossless) options.push_back("-A");
                SCOPED_TRACE(joined(options));
                std::string archive = (root / "ext.mpq").string();
                fs::remove(archive);
                std::vector<std::string> args = {"-c", "-q"};
                args.insert(args.end(), options.begin(), options.end());
                args.push_back(archive);
                args.insert(args.end(), names.begin(), names.end());
                Result r = smpq(args, srcdir.string());
                ASSERT_EQ(r.status, 0) << r.err;
                // smpq's own extraction; in the 32-bit layout it reads every mask.
                std::map<std::string, std::vector<uint8_t>> theirs;
                if (!lossless) {
                    fs::path dir = fresh("theirs");
                    r = smpq({"-x", archive}, dir.string());
                    theirs = files_below(dir);
                    if (std::string(version) == "1") {
                        ASSERT_EQ(r.status, 0) << r.err;
                    }
                }

                fs::path out = fresh("out");
                r = mpqhost({"extract", archive, out.string()});
                EXPECT_EQ(r.status, 0) << r.err;
                std::map<std::string, std::vector<uint8_t>> ours = files_below(out);
                ASSERT_EQ(ours.size(), extended_sources().size()) << r.err;
                int compared = 0;
                for (const auto &[name, data] : extended_sources()) {
                    SCOPED_TRACE(name);
                    EXPECT_EQ(ours[name].size(), data.size());
                    if (lossless) {
                        EXPECT_TRUE(ours[name] == data) << "not the source's bytes";
                    } else if (theirs.count(name) && theirs[name].size() == data.size()) {
                        EXPECT_TRUE(same_but_odd_byte(ours[name], theirs[name]))
                            << "not what smpq extracts";
                        compared++;
                    }
                }
                if (!lossless && std::string(version) == "1") {
                    EXPECT_EQ(compared, (int)extended_sources().size());
                }

                // The plain reading refuses the units, as it always has;
                // zlib and DCL together often leave only units of one of them.
                r = mpqhost({"--plain", "verify", archive});
                if (m != "ZLIB+PKWARE" || r.status != 0) {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_NE(r.err.find(": FAILED: mpq: unsupported decompression method - "),
                              std::string::npos)
                        << r.err;
                }
            }
        }
}

// Sounds smpq packs with ADPCM, which is lossy, and "(attributes)"
// records the CRC32 and MD5 of the sources: such a file is written and
// counts as verified, said to be lossy. A stored file beside them, whose
// data lost a bit, still fails its records.
TEST_F(Smpq, LossyFilesAreWrittenThoughTheirRecordsAreOfTheOriginal) {
    const std::map<std::string, std::vector<uint8_t>> files = {
        {"Sound/mono16.wav", wav_bytes(1, 16, 30000, Sound::Sine, 1)},
        {"Sound/stereo16.wav", wav_bytes(2, 16, 12345, Sound::Sine, 2)},
        {"readme.txt", mpqf::text_bytes(6000, 3)},
    };
    fs::path src = fresh("lossy_src");
    for (const auto &[name, data] : files)
        tools_test::write_bytes(src / name, data);
    const std::string archive = (root / "sounds.mpq").string();
    const std::vector<std::vector<std::string>> steps = {
        {"-c", "-q", "-M", "1", "-C", "HUFFMANN+ADPCM_MONO", archive, "Sound/mono16.wav"},
        {"-a", "-q", "-C", "ADPCM_STEREO", archive, "Sound/stereo16.wav"},
        {"-a", "-q", "-C", "none", archive, "readme.txt"},
    };
    for (const std::vector<std::string> &step : steps) {
        Result r = smpq(step, src.string());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    fs::path dir = fresh("theirs");
    Result r = smpq({"-x", archive}, dir.string());
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<uint8_t>> theirs = files_below(dir);
    ASSERT_EQ(theirs.size(), 3u);
    ASSERT_NE(theirs["Sound/mono16.wav"], files.at("Sound/mono16.wav")) << "not lossy";

    const std::string lossy[] = {"Sound/mono16.wav", "Sound/stereo16.wav"};
    auto told = [&](const char *then) {
        std::string t;
        for (const std::string &n : lossy)
            t += "mpqhost: " + archive + ": " + n + ": lossy: its recorded checksums are of " +
                 "the original" + then + "\n";
        return t;
    };
    const uint64_t total = files.at("Sound/mono16.wav").size() +
                           files.at("Sound/stereo16.wav").size() + files.at("readme.txt").size();
    r = mpqhost({"verify", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, told(""));
    EXPECT_EQ(r.out, archive + ": 3 files read (" + std::to_string(total) +
                         " bytes); 1 matched their CRC32 and MD5, 2 lossy (packed with ADPCM; "
                         "their records are of the original)\n");
    fs::path out = fresh("out");
    r = mpqhost({"extract", archive, out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, told("; written"));
    std::map<std::string, std::vector<uint8_t>> ours = files_below(out);
    ASSERT_EQ(ours.size(), 3u);
    for (const std::string &n : lossy)
        EXPECT_TRUE(same_but_odd_byte(ours[n], theirs[n])) << n << ": not what smpq extracts";
    EXPECT_EQ(ours["readme.txt"], files.at("readme.txt"));

    // A bit of the stored file flipped: lossless, so its records hold.
    std::vector<uint8_t> bytes = read_bytes(archive);
    const std::vector<uint8_t> &text = files.at("readme.txt");
    auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.begin() + 200);
    ASSERT_NE(at, bytes.end());
    at[100] ^= 0x01;
    ASSERT_TRUE(mpqf::write_file(archive, bytes));
    r = mpqhost({"verify", archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": readme.txt: FAILED: CRC32 "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("; 2 lossy (packed with ADPCM; their records are of the original), 1 "
                         "failed\n"),
              std::string::npos)
        << r.out;
    out = fresh("out2");
    r = mpqhost({"extract", archive, out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tools_test::tree(out),
              (std::set<std::string>{"Sound", "Sound/mono16.wav", "Sound/stereo16.wav"}));
}

TEST_F(Smpq, ADamagedBzip2SectorFailsTheReadThere) {
    std::string archive = smpq_archive("bz.mpq", {"-M", "1", "-C", "BZIP2"});
    std::vector<uint8_t> bytes = read_bytes(archive);
    // The sectors of the largest file are the archive's longest run of
    // bzip2 streams; one in its middle loses a byte of its data.
    std::vector<size_t> streams;
    const std::string magic = "BZh9";
    for (auto at = bytes.begin();
         (at = std::search(at, bytes.end(), magic.begin(), magic.end())) != bytes.end(); at++)
        streams.push_back((size_t)(at - bytes.begin()));
    ASSERT_GT(streams.size(), 20u);
    size_t victim = streams[streams.size() / 2];
    bytes[victim + 40] ^= 0x01;
    ASSERT_TRUE(mpqf::write_file(archive, bytes));

    Result r = mpqhost({"verify", archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": Data/big.bin: FAILED: mpq: couldn't unpack file data"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Smpq, VerifyCatchesAByteFlippedInAStoredFile) {
    std::string archive = smpq_archive("stored.mpq", {"-M", "1", "-C", "none"});
    std::vector<uint8_t> bytes = read_bytes(archive);
    const std::vector<uint8_t> &notes = sources().at("Data/Sub/notes.txt");
    auto at = std::search(bytes.begin(), bytes.end(), notes.begin(), notes.end());
    ASSERT_NE(at, bytes.end()) << "the stored file is not in the archive as it is";
    at[notes.size() / 2] ^= 0x20;
    ASSERT_TRUE(mpqf::write_file(archive, bytes));

    Result r = mpqhost({"verify", archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": Data/Sub/notes.txt: FAILED: CRC32 "), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.out.find("4 matched their CRC32 and MD5, 1 had no record, 1 failed\n"),
              std::string::npos)
        << r.out;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

TEST_F(Smpq, ListfileOptionNamesAnArchiveWithoutAListFile) {
    // smpq always writes a list file; its hash entry is marked deleted here,
    // which leaves an archive that names none of its files.
    std::string archive = smpq_archive("nolist.mpq", {"-M", "1"});
    std::vector<uint8_t> bytes = read_bytes(archive);
    const size_t pos = le32(bytes, 16), count = le32(bytes, 24);
    ASSERT_LE(pos + 16 * count, bytes.size());
    uint8_t *table = bytes.data() + pos;
    const uint32_t key = mpqf::hash_string("(hash table)", 3);
    mpqf::decrypt(table, 16 * count, key);
    int marked = 0;
    for (size_t i = 0; i < count; i++) {
        uint32_t a, b;
        memcpy(&a, table + 16 * i, 4);
        memcpy(&b, table + 16 * i + 4, 4);
        if (a == mpqf::hash_string("(listfile)", 1) && b == mpqf::hash_string("(listfile)", 2)) {
            const uint32_t deleted = mpqf::H_DELETED;
            memcpy(table + 16 * i + 12, &deleted, 4);
            marked++;
        }
    }
    ASSERT_EQ(marked, 1);
    mpqf::encrypt(table, 16 * count, key);
    ASSERT_TRUE(mpqf::write_file(archive, bytes));

    // Every file is counted as not named; "(attributes)" is named by the format.
    Result r = mpqhost({"list", archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no list file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("6 files in the archive are not named by any list file (180501 bytes)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--listfile"), std::string::npos) << r.err;

    std::string names;
    for (const auto &[name, data] : sources())
        names += name + "\n";
    std::ofstream(root / "names.txt") << names;
    const std::string list = (root / "names.txt").string();
    r = mpqhost({"list", "-r", "-l", list, archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n6 files, 180501 bytes\n")) << r.out;
    fs::path out = fresh("out");
    r = mpqhost({"extract", "-l", list, archive, out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(files_below(out) == sources());
}

// mpqpack never leaves a broken archive: OUT changes only when a complete
// archive takes its name, and only with --force when it exists.
TEST_F(Smpq, MpqpackNeverLeavesABrokenArchive) {
    const std::string archive = (root / "out.mpq").string();
    const std::vector<uint8_t> before = {'o', 'l', 'd'};
    tools_test::write_bytes(archive, before);
    auto untouched = [&] {
        EXPECT_TRUE(read_bytes(archive) == before) << "OUT changed";
        std::set<std::string> left = tools_test::tree(root);
        left.erase("src");
        std::erase_if(left, [](const std::string &p) { return p.rfind("src/", 0) == 0; });
        EXPECT_EQ(left, (std::set<std::string>{"out.mpq"})) << "a temporary file was left";
    };

    Result r = mpqpack({"--quiet", archive, src.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mpqpack: " + archive + ": exists; give --force to replace it\n");
    untouched();

    // A write that fails (a file size limit here, as a full disk would)
    // says why, in the system's words. A coverage build's profile, written
    // at exit, would meet the same limit: it goes nowhere.
    r = tools_test::run(
        "sh", {"-c", "ulimit -f 64; trap '' XFSZ; LLVM_PROFILE_FILE=/dev/null exec \"$0\" \"$@\"",
               MPQPACK_PATH, "--quiet", "--force", archive, src.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mpqpack: cannot write " + archive + ": " + std::strerror(EFBIG) + "\n");
    untouched();

    r = mpqpack({"--quiet", "--force", archive, src.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = smpq({"-l", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(smpq_names(r.out).size(), sources().size()) << r.out;
}

TEST_F(Smpq, MpqpackReportsWhatItDoesNotPack) {
    fs::path in = root / "in";
    tools_test::write_bytes(in / "plain.txt", {'a'});
    fs::create_directories(in / "dir");
    tools_test::write_bytes(in / "dir/inner.txt", {'b'});
    ASSERT_EQ(mkfifo((in / "fifo").c_str(), 0644), 0);
    fs::create_symlink("nowhere", in / "dangling");
    fs::create_directory_symlink("dir", in / "dirlink");
    fs::create_symlink("plain.txt", in / "filelink");
    const std::string archive = (root / "a.mpq").string();
    Result r = mpqpack({"--quiet", archive, in.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.err);
    std::set<std::string> warned;
    for (std::string line; std::getline(lines, line);)
        warned.insert(line);
    const std::string at = "mpqpack: warning: " + in.string();
    EXPECT_EQ(warned, (std::set<std::string>{at + "/fifo is a FIFO; skipped",
                                             at + "/dangling is a dangling symbolic link; skipped",
                                             at + "/dirlink is a symbolic link to a folder; "
                                                  "skipped"}));
    // A link to a file packs the file.
    r = smpq({"-l", archive});
    EXPECT_EQ(smpq_names(r.out), (std::set<std::string>{"dir/inner.txt", "filelink", "plain.txt"}))
        << r.out;

    // A '\' in a file name would become a folder in the archive: refused.
    tools_test::write_bytes(in / "dir/back\\slash.txt", {'c'});
    const std::string refused = (root / "b.mpq").string();
    r = mpqpack({"--quiet", refused, in.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(in.string() + "/dir/back\\slash.txt: the name holds a '\\'"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(refused));
}

// The zlib stream of each packed unit says in its header (RFC 1950, FLEVEL
// in the top two bits of its second byte) how hard its packer tried: 0
// fastest (level 1), 2 the default (6), 3 the smallest (7 to 9).
TEST_F(Smpq, MpqpackPacksZlibUnitsAtTheLevelItIsGiven) {
    const std::string name = "Data\\Sub\\notes.txt";
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 2},
        {{"--zlib-level", "1"}, 0},
        {{"--zlib-level", "6"}, 2},
        {{"--zlib-level", "9"}, 3}};
    for (const auto &[options, flevel] : cases) {
        SCOPED_TRACE(joined(options));
        const std::string archive = (root / "a.mpq").string();
        std::vector<std::string> args = {"--quiet", "--force"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {archive, src.string()});
        Result r = mpqpack(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> bytes = read_bytes(archive);
        const mpqf::ReadAt read = mpqf::read_memory(bytes.data(), bytes.size());
        mpqf::Found f;
        ASSERT_EQ(mpqf::find_archive(read, bytes.size(), mpqf::Reading::Plain, f),
                  mpqf::FindResult::Found);
        std::vector<mpqf::Unit> units;
        for (const mpqf::HashEntry &h : f.hash) {
            if (h.block_index >= f.block_count ||
                h.check_a != mpqf::hash_string(name, mpqf::HASH_CHECK_A) ||
                h.check_b != mpqf::hash_string(name, mpqf::HASH_CHECK_B))
                continue;
            ASSERT_TRUE(mpqf::read_units(read, mpqf::block_pos(f, h.block_index),
                                         f.blocks[h.block_index], f.sector_size, 0, units));
        }
        ASSERT_EQ(units.size(), 5u); // 20000 bytes in sectors of 4096
        for (const mpqf::Unit &u : units) {
            ASSERT_LT(u.stored, u.plain);
            ASSERT_EQ(bytes[u.at], mpqf::M_ZLIB);
            EXPECT_EQ(bytes[u.at + 2] >> 6, flevel);
        }
    }
}

TEST_F(Smpq, MpqpackUsageErrorsTakeOneLine) {
    const std::string archive = (root / "a.mpq").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--sector-shift", "40", archive, src.string()},
         "bad value for --sector-shift: 40 (1 to 22)"},
        {{"--compress", "lzx", archive, src.string()}, "unknown method for --compress: lzx"},
        {{"--zlib-level", "0", archive, src.string()}, "bad value for --zlib-level: 0 (1 to 9)"},
        {{"--zlib-level", "10", archive, src.string()}, "bad value for --zlib-level: 10 (1 to 9)"},
        {{"--bogus", archive, src.string()}, "unknown option --bogus"},
        {{archive}, "expected OUT.mpq and DIR"},
    };
    for (const auto &[args, message] : cases) {
        SCOPED_TRACE(message);
        Result r = mpqpack(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "mpqpack: " + message + "; see 'mpqpack --help'\n");
    }
}

// Files that no name reaches come out of mpqhost under the placeholder
// names smpq gives them, with the same bytes: the block index in 8 digits
// and the type of their content (a WAV sound, an MPQ archive, or unknown).
TEST_F(Smpq, PlaceholderNamesAreTheOnesSmpqGives) {
    using mpqf::file;
    std::vector<uint8_t> inner = mpqf::bytes_of("MPQ\x1A");
    const std::vector<uint8_t> rest = mpqf::game_record_bytes(300, 9);
    inner.insert(inner.end(), rest.begin(), rest.end());
    mpqf::ArchiveSpec spec;
    spec.files = {
        file("staredit\\scenario.chk", mpqf::game_record_bytes(2000, 1)),
        file("a.wav", mpqf::wave_file(3000, 1, 16, mpqf::Wave::Tone, 2)),
        file("b.wav", mpqf::wave_file(2000, 2, 16, mpqf::Wave::Square, 3), mpqf::Storage::Sectored,
             mpqf::Packing::Zlib, mpqf::Key::NameAdjusted),
        file("c.wav", mpqf::wave_file(1000, 1, 8, mpqf::Wave::Noise, 4), mpqf::Storage::Sectored,
             mpqf::Packing::Imploded),
        file("d.bin", mpqf::game_record_bytes(5000, 5), mpqf::Storage::SingleUnit),
        file("e.mpq", inner, mpqf::Storage::Stored, mpqf::Packing::None),
    };
    for (size_t i = 1; i < spec.files.size(); i++)
        spec.files[i].in_listfile = false;
    const std::string archive = (root / "map.scm").string();
    ASSERT_TRUE(mpqf::write_file(archive, mpqf::build(spec).bytes));

    const fs::path theirs = fresh("theirs"), ours = root / "ours";
    Result r = smpq({"-x", archive}, theirs.string());
    ASSERT_EQ(r.status, 0) << r.err;
    r = mpqhost({"extract", archive, ours.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::vector<uint8_t>> got = files_below(ours);
    EXPECT_EQ(got, files_below(theirs));
    std::set<std::string> names;
    for (const auto &entry : got)
        names.insert(entry.first);
    EXPECT_EQ(names, (std::set<std::string>{"File00000001.wav", "File00000002.wav",
                                            "File00000003.wav", "File00000004.xxx",
                                            "File00000005.mpq", "staredit/scenario.chk"}));
}

} // namespace
