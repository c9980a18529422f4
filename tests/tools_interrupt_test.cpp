// SPDX-License-Identifier: Zlib
// Tests of the tools when a signal stops them, run as a user runs them: a
// subprocess held at a known point by the tools' stall hook
// (MPQ_TOOLS_TEST_STALL), while it writes a file larger than the point,
// then stopped with a real signal. What it leaves on disk, what it says and
// its exit status are checked. Also mpqpack's progress bar, which appears
// on a terminal alone.

#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/tool_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tools_test::as_text;
using tools_test::read_bytes;
using tools_test::Result;
using tools_test::tree;

class Interrupt : public tools_test::TempDirTest {};

struct Signal {
    int number;
    const char *name;
};
const Signal signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// The names in `names` that start with `prefix`.
std::vector<std::string> starting_with(const std::set<std::string> &names,
                                       const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &n : names)
        if (n.rfind(prefix, 0) == 0) out.push_back(n);
    return out;
}

// Extraction stopped inside its second file, which replaces a file of
// that name: the first file is complete, the second's temporary file is
// gone, and the file it would have replaced is as it was.
TEST_F(Interrupt, ExtractRemovesTheUnfinishedFileAndKeepsWhatHadItsName) {
    const std::vector<uint8_t> small = mpqf::text_bytes(3000, 1);
    mpqf::ArchiveSpec spec;
    spec.files = {mpqf::file("a.txt", small),
                  mpqf::file("data\\big.bin", mpqf::game_record_bytes(1 << 20, 2))};
    const std::string archive = (root / "sounds.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, mpqf::build(spec).bytes));
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const Signal &s : signals) {
        SCOPED_TRACE(s.name);
        const fs::path out = root / (std::string("out-") + s.name);
        tools_test::write_bytes(out / "data" / "big.bin", old);
        std::set<std::string> at_stall;
        tools_test::Run how;
        how.env = {{"MPQ_TOOLS_TEST_STALL", "200000"}};
        how.on_stall = s.number;
        how.at_stall = [&] { at_stall = tree(out); };
        Result r = tools_test::run(
            MPQHOST_PATH, {"--plugin", MPQ_PLUGIN_PATH, "extract", archive, out.string()}, how);
        EXPECT_EQ(r.status, 128 + s.number) << r.err;
        // At the stall the file was being written beside its name.
        const std::vector<std::string> temp = starting_with(at_stall, "data/big.bin.mpqhost-");
        ASSERT_EQ(temp.size(), 1u) << r.err;
        EXPECT_EQ(r.err, std::string("stalled\nmpqhost: interrupted by ") + s.name +
                             "; removed the unfinished " + (out / temp[0]).string() + "\n");
        EXPECT_EQ(tree(out), (std::set<std::string>{"a.txt", "data", "data/big.bin"}));
        EXPECT_EQ(read_bytes(out / "data" / "big.bin"), old);
        EXPECT_EQ(read_bytes(out / "a.txt"), small);
    }
}

// mpqpack stopped while it writes the archive: its temporary file beside
// the archive is gone, and the archive it would have replaced (--force)
// is as it was.
TEST_F(Interrupt, MpqpackRemovesItsTemporaryArchive) {
    const fs::path src = root / "src";
    tools_test::write_bytes(src / "a.txt", mpqf::text_bytes(3000, 1));
    tools_test::write_bytes(src / "big.bin", mpqf::game_record_bytes(1 << 20, 2));
    const fs::path dest = root / "dest";
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const Signal &s : signals) {
        SCOPED_TRACE(s.name);
        const std::string leaf = std::string("out-") + s.name + ".mpq";
        tools_test::write_bytes(dest / leaf, old);
        std::set<std::string> at_stall;
        tools_test::Run how;
        how.env = {{"MPQ_TOOLS_TEST_STALL", "200000"}};
        how.on_stall = s.number;
        how.at_stall = [&] { at_stall = tree(dest); };
        Result r =
            tools_test::run(MPQPACK_PATH, {"--force", (dest / leaf).string(), src.string()}, how);
        EXPECT_EQ(r.status, 128 + s.number) << r.err;
        const std::vector<std::string> temp = starting_with(at_stall, leaf + ".");
        ASSERT_EQ(temp.size(), 1u) << r.err;
        EXPECT_EQ(r.err, std::string("stalled\nmpqpack: interrupted by ") + s.name +
                             "; removed the unfinished " + (dest / temp[0]).string() + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(starting_with(tree(dest), leaf), std::vector<std::string>{leaf});
        EXPECT_EQ(read_bytes(dest / leaf), old);
    }
}

class PackProgress : public tools_test::TempDirTest {};

// Without a terminal mpqpack prints a line per file and the totals, and
// nothing on standard error; on one it draws the bar (redrawn in place)
// and prints the totals alone.
TEST_F(PackProgress, OnlyOnATerminalInsteadOfALinePerFile) {
    const fs::path src = root / "src";
    tools_test::write_bytes(src / "a.txt", mpqf::text_bytes(3000, 1));
    tools_test::write_bytes(src / "sub" / "b.bin", mpqf::game_record_bytes(300000, 2));
    const std::string archive = (root / "out.mpq").string();
    const std::string totals = archive + ": 2 files, ";

    Result r = tools_test::run(MPQPACK_PATH, {archive, src.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("a.txt ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nsub\\b.bin "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + totals), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("packing ["), std::string::npos) << r.out;

    r = tools_test::run_pty(MPQPACK_PATH, {"--force", archive, src.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    // The finished bar, full, with its counts; drawn first when packing began.
    const size_t done = r.out.find("] 100%  2/2 files  295.9 KiB/295.9 KiB");
    ASSERT_NE(done, std::string::npos) << r.out;
    const size_t start = r.out.rfind("\rpacking [", done);
    ASSERT_NE(start, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(start + 10, done - start - 10), std::string(done - start - 10, '#'));
    EXPECT_EQ(r.out.find("\rpacking ["), 0u) << r.out;
    EXPECT_EQ(r.out.find("a.txt "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + totals), std::string::npos) << r.out;

    // --quiet: nothing at all, on a terminal too.
    r = tools_test::run_pty(MPQPACK_PATH, {"--quiet", "--force", archive, src.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

} // namespace
