// SPDX-License-Identifier: Zlib
// The example host examples/host.c as an engine developer meets it: compiled
// by the system's C compiler from the host header alone (warnings as
// errors, ISO C; in the sanitizer build with the sanitizers), then run on an
// archive of the test archive builder that only the extended reading opens
// (behind other data, with a bzip2 file): its listing names every file at
// every depth with its size, and each file it prints is the file the
// archive was built from.
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/tool_support.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tools_test::Result;
using Bytes = std::vector<uint8_t>;

class ExampleHost : public tools_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        host = (root / "host").string();
        std::vector<std::string> args = {"-std=c11", "-Wall",     "-Wextra",
                                         "-Werror",  "-pedantic", "-I" MPQ_HOST_INCLUDE_DIR,
                                         "-o",       host,        MPQ_EXAMPLE_HOST_SOURCE,
                                         "-ldl"};
        if (*MPQ_EXAMPLE_CFLAGS) args.insert(args.begin(), MPQ_EXAMPLE_CFLAGS);
        Result cc = tools_test::run(MPQ_EXAMPLE_CC, args);
        ASSERT_EQ(cc.status, 0) << cc.out << cc.err;
    }
    Result run(const std::vector<std::string> &args) {
        std::vector<std::string> all = {MPQ_PLUGIN_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return tools_test::run(host, all);
    }
    std::string host;
};

// Names with '/' as the listing gives them, and their contents.
struct Built {
    std::string path;
    std::map<std::string, Bytes> files;
};

Built archive_behind_other_data(const fs::path &dir) {
    using mpqf::Packing;
    using mpqf::Storage;
    mpqf::ArchiveSpec spec;
    spec.files = {
        mpqf::file("readme.txt", mpqf::text_bytes(3000, 1)),
        mpqf::file("Data\\Maps\\terrain.bin", mpqf::random_bytes(70000, 2), Storage::Sectored,
                   Packing::DclMethod),
        mpqf::file("Data\\Scripts\\deep\\er\\main.lua", mpqf::text_bytes(9000, 3),
                   Storage::Sectored, Packing::Bzip2),
        mpqf::file("Data\\key.bin", mpqf::random_bytes(9000, 4), Storage::Sectored, Packing::Zlib,
                   mpqf::Key::NameAdjusted),
        mpqf::file("Data\\empty.dat", {}, Storage::Stored, Packing::None),
        mpqf::file("Sounds\\a b.wav", mpqf::random_bytes(1500, 5), Storage::Stored, Packing::None),
    };
    Built b;
    for (const mpqf::FileSpec &f : spec.files) {
        std::string name = f.name;
        for (char &c : name)
            if (c == '\\') c = '/';
        b.files[name] = f.data;
    }
    // 0x400 bytes of something else first: only the extended reading finds it.
    Bytes bytes(0x400, 0x5A);
    const Bytes archive = mpqf::build(spec).bytes;
    bytes.insert(bytes.end(), archive.begin(), archive.end());
    b.path = (dir / "behind.mpq").string();
    tools_test::write_bytes(b.path, bytes);
    return b;
}

TEST_F(ExampleHost, ListsEveryFileWithItsSizeAndPrintsEachOne) {
    const Built b = archive_behind_other_data(root);
    Result list = run({b.path});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    std::map<std::string, uint64_t> listed;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_TRUE(
            listed.emplace(line.substr(0, space), std::stoull(line.substr(space + 1))).second)
            << "listed twice: " << line;
    }
    std::map<std::string, uint64_t> want;
    for (const auto &[name, data] : b.files)
        want[name] = data.size();
    EXPECT_EQ(listed, want);

    for (const auto &[name, data] : b.files) {
        SCOPED_TRACE(name);
        Result cat = run({b.path, name});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.err, "");
        EXPECT_TRUE(cat.out == std::string(data.begin(), data.end()))
            << cat.out.size() << " bytes, not " << data.size();
    }
}

TEST_F(ExampleHost, SaysWhatFailedWithItsExitStatus) {
    const Built b = archive_behind_other_data(root);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err; // a part of standard error
    };
    const fs::path not_archive = root / "plain.txt";
    tools_test::write_bytes(not_archive, mpqf::text_bytes(2000, 6));
    const Case cases[] = {
        {{b.path, "Data/none.txt"}, 1, "Data/none.txt: not in the archive"},
        {{not_archive.string()}, 1, "not an archive the plugin reads"},
        {{(root / "missing.mpq").string()}, 1, "No such file or directory"},
        {{}, 2, "usage:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    Result r = tools_test::run(host, {(root / "no-plugin.so").string(), b.path});
    EXPECT_EQ(r.status, 3) << r.err;
}

} // namespace
