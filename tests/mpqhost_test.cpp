// SPDX-License-Identifier: Zlib
// Tests of mpqhost, run as a user runs it: a subprocess with arguments, its
// standard output, standard error and exit status, on archives written by
// the test archive builder, and the files it leaves on disk. The tests of
// the host's builtins (fatal errors, a refused initialisation, the
// "developer" variable) load a stand-in plugin, tests/support/fake_plugin.cpp.

#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/tool_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef MPQHOST_PATH
#error "MPQHOST_PATH must name the built mpqhost"
#endif

namespace fs = std::filesystem;

namespace {

using tools_test::as_text;
using tools_test::files_below;
using tools_test::read_bytes;
using tools_test::Result;
using tools_test::tree;

// Runs the built mpqhost as a subprocess and returns its exit status, standard output and standard
// error apart. The pairs in env fill the first member of tools_test::Run and the remaining members
// keep their defaults. The arguments go in just as given, so a test that needs the real plugin
// wraps them in with_plugin first.
Result host(const std::vector<std::string> &args,
            const std::vector<std::pair<std::string, std::string>> &env = {}) {
    return tools_test::run(MPQHOST_PATH, args, tools_test::Run{env});
}

// Runs mpqhost on a pseudo-terminal of the given width instead of on pipes. The progress bar tests
// depend on this, because the bar is drawn only when there is a terminal. They look for both the
// bar and the summary in the out member of the result.
Result host_pty(const std::vector<std::string> &args, unsigned short columns = 80) {
    return tools_test::run_pty(MPQHOST_PATH, args, columns);
}

// Puts the --plugin option in front of the command word, where the host takes its general options.
// The arguments are taken by value, so the caller's vector stays as it was and one case table can
// be used for several runs.
std::vector<std::string> with_plugin(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", MPQ_PLUGIN_PATH});
    return args;
}

using mpqf::file;

// The name the host shows for an archive name: '\' becomes '/'.
std::string shown(std::string name) {
    // Only the separator is changed. Letter case stays, so "data\\sub\\b.txt" becomes
    // "data/sub/b.txt" while "DATA\\x" would keep its capitals, and a name already written with
    // '/' comes back unchanged.
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

// A listing: lines of a size column (bytes, "missing", or "N files" for a
// folder), two spaces and the name, then a summary line.
struct Listing {
    std::map<std::string, std::string> rows; // name -> size column
    // Names in the order the rows were printed, which the sorted map above cannot show. Rows that
    // could not be split are kept here too, with their text.
    std::vector<std::string> order;
    // The last line of the output, whatever it says.
    std::string summary;
};
// Splits the output of the short listing into its rows and its summary. It is meant for the form
// without -v, whose rows have one size column and then the name. Output that has further lines
// after the summary must be cut before it is passed in, because the last line is taken as the
// summary without looking at it.
Listing listing(const std::string &out) {
    Listing l;
    std::istringstream in(out);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    // With no output there is no last line to take, and calling back() on an empty vector is
    // undefined. The caller then sees an empty summary and no rows.
    if (lines.empty()) return l;
    l.summary = lines.back();
    lines.pop_back();
    for (const std::string &row : lines) {
        // The size column is padded on the left, so the padding is skipped and the first double
        // space after it ends the column. In "     3 files  Data/" start is 5 and gap is 12, which
        // gives the size "3 files" and the name "Data/". The single space inside "3 files" does
        // not split it.
        size_t start = row.find_first_not_of(' ');
        size_t gap = row.find("  ", start);
        if (start == std::string::npos || gap == std::string::npos) {
            // A row that does not split is recorded in order only, so a test that compares order
            // fails and shows the text of the row.
            l.order.push_back("<malformed: " + row + ">");
            continue;
        }
        // All that follows the gap counts as the name, even further double spaces. A remark such
        // as "  (cannot be read without its name: ...)" therefore stays part of the name, and
        // tests expect it there.
        std::string name = row.substr(gap + 2);
        // insert() reports false in second when the name is already there, so a file listed twice
        // fails the test at this point instead of silently merging into one map entry.
        EXPECT_TRUE(l.rows.insert({name, row.substr(start, gap - start)}).second)
            << "listed twice: " << name;
        l.order.push_back(name);
    }
    return l;
}

// Gives each test its own temporary folder, root, and the helpers that put archives into it. Tests
// write archives, list files and extraction targets below root, so what a run leaves on disk can
// be compared as a whole tree.
class MpqHost : public tools_test::TempDirTest {
  protected:
    // Builds the archive, writes it to root/leaf and returns its path for the command line. With
    // built given, the caller also gets the bytes and the block information. Tests use these to
    // change single bytes and then write the changed copy under another name, so the file written
    // here is often only a scratch copy.
    std::string write_archive(const std::string &leaf, const mpqf::ArchiveSpec &spec,
                              mpqf::Archive *built = nullptr) {
        mpqf::Archive a = mpqf::build(spec);
        std::string path = (root / leaf).string();
        EXPECT_TRUE(mpqf::write_file(path, a.bytes));
        // Moving must come after write_file, since it takes the bytes out of the local archive.
        if (built) *built = std::move(a);
        return path;
    }

    // Folders from both separators, every way of storing a file, a file
    // larger than a read chunk, and an empty one.
    mpqf::ArchiveSpec sample_spec() {
        mpqf::ArchiveSpec spec;
        // Tests refer to these entries by index: 0 is readme.txt, 3 is data\a.bin, 4 is
        // data\sub\b.txt and 5 is data\sub\c.txt. New files can be appended, but inserting one
        // would shift those indexes. The seven files hold 232500 bytes together, and some tests
        // spell out sums of these sizes.
        spec.files = {
            file("readme.txt", mpqf::text_bytes(1500, 1)),
            file("top.dat", mpqf::game_record_bytes(10000, 2), mpqf::Storage::Stored,
                 mpqf::Packing::None),
            file("empty.txt", {}, mpqf::Storage::Stored, mpqf::Packing::None),
            file("data\\a.bin", mpqf::game_record_bytes(200000, 3)),
            file("data\\sub\\b.txt", mpqf::text_bytes(9000, 4), mpqf::Storage::SingleUnit),
            file("data\\sub\\c.txt", mpqf::text_bytes(7000, 5), mpqf::Storage::Sectored,
                 mpqf::Packing::DclMethod),
            file("data/d.imp", mpqf::game_record_bytes(5000, 6), mpqf::Storage::Sectored,
                 mpqf::Packing::Imploded),
        };
        return spec;
    }

    // The content that a full extraction should leave on disk, keyed by the name the host shows.
    // It has the same shape as the result of files_below, so the two can be compared directly. If
    // two names differed only in the separator, the later one would win.
    std::map<std::string, std::vector<uint8_t>> expected_files(const mpqf::ArchiveSpec &spec) {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const mpqf::FileSpec &f : spec.files)
            out[shown(f.name)] = f.data;
        return out;
    }
};

// Runs list with several patterns and checks the rows against the spec instead of fixed text: each
// size comes from the data put into the archive, and the expected summary is worked out from the
// rows found.
TEST_F(MpqHost, ListShowsNamesSizesFoldersAndTotals) {
    mpqf::ArchiveSpec spec = sample_spec();
    std::string archive = write_archive("a.mpq", spec);
    std::map<std::string, std::vector<uint8_t>> files = expected_files(spec);

    // The names and folder rows expected for one command line. summary_tail is the part of the
    // summary about folders, empty when no folder row is printed.
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> names;
        std::map<std::string, std::string> folders; // "name/" -> "N files"
        std::string summary_tail;
    };
    // For the plain listing the three files at the top hold 1500 + 10000 + 0 bytes, so its summary
    // must read "3 files, 11500 bytes, 1 folder with 4 files inside". For the three spellings of
    // the data folder it is 200000 + 5000 bytes in 2 files.
    const std::vector<Case> cases = {
        // The top folder: its files, and its one folder with the other four inside.
        {{"list", archive},
         {"readme.txt", "top.dat", "empty.txt"},
         {{"data/", "4 files"}},
         ", 1 folder with 4 files inside"},
        {{"list", "-r", archive},
         {"readme.txt", "top.dat", "empty.txt", "data/a.bin", "data/sub/b.txt", "data/sub/c.txt",
          "data/d.imp"},
         {},
         ""},
        // Either separator, any case.
        {{"list", archive, "DATA/*"},
         {"data/a.bin", "data/d.imp"},
         {{"data/sub/", "2 files"}},
         ", 1 folder with 2 files inside"},
        {{"list", archive, "Data\\*"},
         {"data/a.bin", "data/d.imp"},
         {{"data/sub/", "2 files"}},
         ", 1 folder with 2 files inside"},
        {{"list", archive, "data\\"},
         {"data/a.bin", "data/d.imp"},
         {{"data/sub/", "2 files"}},
         ", 1 folder with 2 files inside"},
        {{"list", archive, "*.txt"}, {"readme.txt", "empty.txt"}, {}, ""},
        {{"list", "-r", archive, "data\\sub"}, {"data/sub/b.txt", "data/sub/c.txt"}, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        Result r = host(with_plugin(c.args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Listing l = listing(r.out);
        std::set<std::string> names;
        std::map<std::string, std::string> folders;
        uint64_t total = 0;
        for (const auto &[name, size] : l.rows) {
            // A trailing '/' marks a folder row. Its size column is a count such as "4 files", so
            // it is collected apart and adds nothing to the byte total.
            if (name.back() == '/') {
                folders[name] = size;
                continue;
            }
            names.insert(name);
            // This must stop the test before files[name] is used, because operator[] would add an
            // empty entry for an unknown name and compare its size with 0.
            ASSERT_TRUE(files.count(name)) << "unexpected name: " << name;
            EXPECT_EQ(size, std::to_string(files[name].size())) << name;
            total += files[name].size();
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(folders, c.folders);
        std::string count =
            std::to_string(c.names.size()) + (c.names.size() == 1 ? " file" : " files");
        // The number of files comes from the expected names and the bytes from the rows found, so
        // a summary that disagrees with its own listing fails here, as does a wrong singular or
        // plural.
        EXPECT_EQ(l.summary, count + ", " + std::to_string(total) +
                                 (total == 1 ? " byte" : " bytes") + c.summary_tail);
    }
}

// A pattern without a match gives status 1 for both list and extract. For extract the patterns
// that do match are still carried out, and the target folder is made only when there is something
// to put into it.
TEST_F(MpqHost, PatternOrNameThatMatchesNothingFails) {
    std::string archive = write_archive("a.mpq", sample_spec());
    fs::path out = root / "out";
    // The last argument of each case is the one without a match, as the check below takes it from
    // args.back(). The fourth case puts a matching name before it, which is what leaves readme.txt
    // in the target.
    const std::vector<std::vector<std::string>> cases = {
        {"list", archive, "nothing*"},
        {"list", "-r", archive, "data/nothing"},
        {"extract", archive, out.string(), "nothing*"},
        {"extract", archive, out.string(), "readme.txt", "nothing*"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.back());
        Result r = host(with_plugin(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(archive + ": nothing matches '" + args.back() + "'"),
                  std::string::npos)
            << r.err;
    }
    // What did match was still written.
    EXPECT_EQ(tree(out), (std::set<std::string>{"readme.txt"}));
    // Where nothing matches, nothing is made.
    fs::path none = root / "none";
    // A fresh target is needed here, because the cases above already made the first one when
    // readme.txt was extracted.
    Result r = host(with_plugin({"extract", archive, none.string(), "nothing*"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(none));
}

// A list file that names a file twice, in two spellings, lists it once.
TEST_F(MpqHost, ANameInTwoSpellingsIsOneFile) {
    mpqf::ArchiveSpec spec;
    spec.files = {file("Dir\\Name.txt", mpqf::text_bytes(300, 1))};
    // This text takes the place of the list file the builder would write from the names. The
    // second line differs from the first in both letter case and separator.
    spec.listfile_text = std::string("Dir\\Name.txt\r\ndir/NAME.TXT\r\n");
    std::string archive = write_archive("a.mpq", spec);
    Result r = host(with_plugin({"list", "-r", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The size is right-aligned in 12 columns and followed by two spaces. The name shown follows
    // the first line of the list file, with '/' as its separator.
    EXPECT_EQ(r.out, "         300  Dir/Name.txt\n1 file, 300 bytes\n");
}

// Leaves out with_plugin on purpose: without --plugin the host has to find a plugin by itself, and
// an archive name in the output shows that the one it found can read the archive.
TEST_F(MpqHost, FindsThePluginBesideItselfByDefault) {
    std::string archive = write_archive("a.mpq", sample_spec());
    Result r = host({"list", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("readme.txt"), std::string::npos);
}

TEST_F(MpqHost, CatWritesTheFileBytes) {
    mpqf::ArchiveSpec spec = sample_spec();
    std::string archive = write_archive("a.mpq", spec);
    // Goes through every way of storing a file in the sample, including the empty file, for which
    // cat must succeed and print nothing. The names are given with the separators the archive
    // itself uses.
    for (const mpqf::FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        Result r = host(with_plugin({"cat", archive, f.name}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Compared inside EXPECT_TRUE so that a failure prints two lengths and not up to 200000
        // bytes of binary data.
        EXPECT_TRUE(r.out == as_text(f.data))
            << "got " << r.out.size() << " bytes of " << f.data.size();
    }
    // Case and separator do not matter in a lookup.
    Result r = host(with_plugin({"cat", archive, "DATA/SUB/B.TXT"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == as_text(spec.files[4].data));
}

// No limit by default; --unit-limit N refuses a unit of more than N MiB,
// which the plugin says, and a number of MiB is all it takes.
TEST_F(MpqHost, UnitLimitRefusesLargerUnits) {
    mpqf::ArchiveSpec spec;
    // 3 MiB, stored as a single unit below, so that the whole file is one unit and its size can be
    // compared directly with the limit.
    auto data = mpqf::text_bytes(3u << 20, 7);
    spec.files = {file("big.txt", data, mpqf::Storage::SingleUnit)};
    std::string archive = write_archive("a.mpq", spec);
    // The empty entry passes no option and "0" also means no limit. "3" equals the size of the
    // unit and is still accepted, so the limit itself is allowed; "2" is refused. The last entry
    // gives the same limit in the form with '='.
    for (const char *limit : {"", "0", "3", "2", "--unit-limit=2"}) {
        SCOPED_TRACE(limit);
        std::vector<std::string> args;
        // An entry that starts with '-' is a complete argument. Any other entry that is not empty
        // is passed as the value after --unit-limit.
        if (limit[0] == '-')
            args.push_back(limit);
        else if (limit[0])
            args.insert(args.end(), {"--unit-limit", limit});
        args.insert(args.end(), {"cat", archive, "big.txt"});
        Result r = host(with_plugin(args));
        bool refused = strchr(limit, '2') != nullptr;
        // Among the limits in this list, the digit 2 occurs just in the two that are smaller than
        // the 3 MiB unit.
        if (refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("file too large for mpq_unit_limit"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == as_text(data));
        }
    }
    // Values that are no plain count of MiB: a letter, a negative number, an empty string and a
    // number with a suffix. They are errors of usage, hence status 2, where a file refused by a
    // valid limit gives status 1.
    for (const char *bad : {"x", "-1", "", "2M"}) {
        SCOPED_TRACE(bad);
        Result r = host(with_plugin({"--unit-limit", bad, "cat", archive, "big.txt"}));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--unit-limit"), std::string::npos) << r.err;
    }
}

// The message repeats the name as it was typed, with its backslash, and not in the form with '/'
// that listings use. Standard output must stay empty, so that a pipe reading from cat gets no
// partial data.
TEST_F(MpqHost, CatOfAMissingNameFailsNamingArchiveAndFile) {
    std::string archive = write_archive("a.mpq", sample_spec());
    Result r = host(with_plugin({"cat", archive, "no\\such.file"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(archive + ": no\\such.file: "), std::string::npos) << r.err;
}

TEST_F(MpqHost, RefusedOrMissingArchiveFailsWithStatus1) {
    std::string text = (root / "text.mpq").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the host reads it.
    std::ofstream(text) << "this is no archive, just some text that is long enough\n";
    std::string missing = (root / "missing.mpq").string();
    for (const std::string &path : {text, missing}) {
        // The first element names its type so that the braces form a list of vectors; the other
        // elements convert to that type. Each command must fail in the same way, both for a file
        // that is no archive and for a path that does not exist.
        for (std::vector<std::string> args :
             {std::vector<std::string>{"list", path}, {"verify", path}, {"cat", path, "x"}}) {
            SCOPED_TRACE(args[0] + " " + path);
            Result r = host(with_plugin(args));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
        }
    }
}

// Checks a full extraction byte by byte, then extraction by pattern, then replacement of a file
// that is already there.
TEST_F(MpqHost, ExtractWritesEveryFileByteIdentical) {
    mpqf::ArchiveSpec spec = sample_spec();
    std::string archive = write_archive("a.mpq", spec);
    fs::path out = root / "deep" / "out";
    Result r = host(with_plugin({"extract", archive, out.string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Without a terminal: no bar, nothing but the summary.
    EXPECT_EQ(r.err, "");
    uint64_t total = 0;
    for (const mpqf::FileSpec &f : spec.files)
        total += f.data.size();
    // For the sample this is "extracted 7 files (232500 bytes) into ..." as the whole output, with
    // the target folder as it was given.
    EXPECT_EQ(r.out, "extracted 7 files (" + std::to_string(total) + " bytes) into " +
                         out.string() + "\n");
    EXPECT_TRUE(files_below(out) == expected_files(spec));

    // Extracting again replaces what is there; patterns choose files and
    // whole folders.
    fs::path part = root / "part";
    // "data/sub" names a folder without a wildcard and must bring both files below it, while
    // "top.dat" names one file. The folders above the files are made again under the target, so
    // the names keep their full path.
    r = host(with_plugin({"extract", archive, part.string(), "data/sub", "top.dat"}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = files_below(part);
    std::set<std::string> names;
    for (const auto &[name, bytes] : got)
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"data/sub/b.txt", "data/sub/c.txt", "top.dat"}));
    EXPECT_TRUE(got["data/sub/c.txt"] == spec.files[5].data);

    // Puts wrong content under a name the archive holds. The next run must replace it, as
    // extraction without --keep-existing overwrites existing files.
    std::ofstream(out / "readme.txt") << "stale";
    r = host(with_plugin({"extract", archive, out.string(), "readme.txt"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes(out / "readme.txt") == spec.files[0].data);
}

// Names that would leave the target folder, or that have parts no file can be written under, are
// refused one by one with the reason. The remaining files are still written, and the exit status
// is 1.
TEST_F(MpqHost, ExtractRefusesHostileNamesAndWritesNothingOutside) {
    // A unique absolute name, so that the test can tell whether it appeared.
    const std::string absolute = "/mpqhost-test-abs-" + std::to_string(getpid());
    // Each name with the reason it is refused for.
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"../x", "'..' component"},         {absolute, "absolute name"},
        {"a/../../b", "'..' component"},    {"a//b", "empty path component"},
        {"a\\..\\..\\c", "'..' component"}, {"..\\y", "'..' component"},
        {"\\abs2", "absolute name"},        {"d/", "empty path component"},
        {"./e", "'.' component"},           {"f/./g", "'.' component"},
        {"h/..", "'..' component"},
    };
    mpqf::ArchiveSpec spec;
    spec.files.push_back(file("ok.txt", mpqf::text_bytes(300, 1)));
    // Sizes and seeds differ from file to file, so that no two of the refused files hold the same
    // content.
    for (size_t i = 0; i < hostile.size(); i++)
        spec.files.push_back(file(hostile[i].first, mpqf::text_bytes(100 + i, 10 + unsigned(i))));
    std::string archive = write_archive("a.mpq", spec);

    // The target lies two levels below root. A name such as "../x" would land in jail, and
    // "a/../../b" would as well, so comparing the trees of jail and root shows a file that went
    // beside or above the target.
    fs::path jail = root / "jail";
    fs::path out = jail / "out";
    fs::create_directories(out);
    Result r = host(with_plugin({"extract", archive, out.string()}));
    EXPECT_EQ(r.status, 1);
    // The message shows the name with '/' even where the archive has '\\', so "..\\y" is reported
    // as "../y" and "\\abs2" as "/abs2". The reasons are judged on that form, which is why a
    // backslash cannot hide an absolute name or a '..' part.
    for (const auto &[name, why] : hostile)
        EXPECT_NE(
            r.err.find(archive + ": " + shown(name) + ": refused (" + why + "); not written\n"),
            std::string::npos)
            << name << "\n"
            << r.err;
    EXPECT_NE(r.out.find("extracted 1 file "), std::string::npos) << r.out;
    // The summary must count all 11 refused names, so that someone reading only standard output
    // learns of them too.
    EXPECT_NE(r.out.find(std::to_string(hostile.size()) + " refused"), std::string::npos);

    // The good file is there; nothing else inside, nothing beside or above.
    EXPECT_EQ(tree(out), (std::set<std::string>{"ok.txt"}));
    // The three trees overlap on purpose: out shows that nothing else was made inside the target,
    // jail and root that nothing was made around it.
    EXPECT_EQ(tree(jail), (std::set<std::string>{"out", "out/ok.txt"}));
    EXPECT_EQ(tree(root), (std::set<std::string>{"a.mpq", "jail", "jail/out", "jail/out/ok.txt"}));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists("/abs2"));
}

// Prepares a target in which three names from the archive already exist as a symbolic link to a
// folder, a symbolic link to a file and a hard link. Extraction must not write through any of
// them.
TEST_F(MpqHost, ExtractNeverFollowsLinksPlantedInsideTheTarget) {
    mpqf::ArchiveSpec spec;
    spec.files = {file("link\\evil.txt", mpqf::text_bytes(200, 1)),
                  file("leaf.txt", mpqf::text_bytes(300, 2)),
                  file("hard.txt", mpqf::text_bytes(400, 3))};
    std::string archive = write_archive("a.mpq", spec);

    fs::path outside = root / "outside";
    fs::path out = root / "out";
    fs::create_directories(outside);
    fs::create_directories(out);
    std::ofstream(root / "victim.txt") << "keep";
    std::ofstream(root / "victim2.txt") << "keep2";
    // To write link/evil.txt the host would have to go through this link into the folder outside.
    // That file is expected to fail, which gives status 1, while the other two are written.
    fs::create_directory_symlink(outside, out / "link");
    fs::create_symlink(root / "victim.txt", out / "leaf.txt");
    // A hard link shares its data with victim2.txt. Opening hard.txt and writing into it would
    // change both names, so the old text in victim2.txt shows that the name was replaced by a new
    // file.
    fs::create_hard_link(root / "victim2.txt", out / "hard.txt");

    Result r = host(with_plugin({"extract", archive, out.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": link/evil.txt: "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(as_text(read_bytes(root / "victim.txt")), "keep");
    EXPECT_EQ(as_text(read_bytes(root / "victim2.txt")), "keep2");
    // The names inside the target now hold the archive's files.
    EXPECT_FALSE(fs::is_symlink(out / "leaf.txt"));
    EXPECT_TRUE(read_bytes(out / "leaf.txt") == spec.files[1].data);
    EXPECT_TRUE(read_bytes(out / "hard.txt") == spec.files[2].data);
    // The link that blocked the folder is left in place: it is neither replaced by a real folder
    // nor removed.
    EXPECT_TRUE(fs::is_symlink(out / "link"));
}

TEST_F(MpqHost, VerifyPassesOnASoundArchive) {
    mpqf::ArchiveSpec spec = sample_spec();
    std::string archive = write_archive("a.mpq", spec);
    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    uint64_t total = 0;
    for (const mpqf::FileSpec &f : spec.files)
        total += f.data.size();
    // The sample has no recorded checksums, so the files count as read but not as matched. That
    // alone is no failure.
    EXPECT_EQ(r.out, archive + ": 7 files read (" + std::to_string(total) +
                         " bytes); 7 had no records (the archive has no \"(attributes)\")\n");
}

TEST_F(MpqHost, VerifyNamesTheFileWithACorruptSector) {
    mpqf::ArchiveSpec spec = sample_spec();
    // 3 * 4096 + 100 bytes make four sectors of 4096 bytes or less. The sector table has one
    // offset more than there are sectors, for the end of the last one, hence the five offsets
    // asserted below.
    spec.files.push_back(file("data\\broken.txt", mpqf::text_bytes(3 * 4096 + 100, 9)));
    mpqf::Archive built;
    // Written only to get the built archive back. The damaged bytes go to broken.mpq further down.
    write_archive("scratch.mpq", spec, &built);
    const mpqf::BlockInfo *b = built.find("data\\broken.txt");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->sector_offsets.size(), 5u);
    ASSERT_EQ(b->unit_raw[1], 0) << "sector 1 must be stored packed";
    // Sector 1 starts with the method byte 0x02 and the zlib header; a
    // broken header makes that sector impossible to unpack.
    size_t at = b->file_pos + b->sector_offsets[1];
    // Makes sure that the position really is the method byte before the byte after it is changed.
    // If the builder's layout changed, the test would stop here and not damage something else.
    ASSERT_EQ(built.bytes[at], 0x02);
    built.bytes[at + 1] ^= 0xFF;
    std::string archive = (root / "broken.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, built.bytes));

    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    // One line, with the plugin's own words.
    EXPECT_EQ(r.err.rfind("mpqhost: " + archive +
                              ": data/broken.txt: FAILED: Couldn't decompress gz file",
                          0),
              0u)
        << r.err;
    // The failure must take one line in all, even if the plugin prints several messages for the
    // same file.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The file that failed is still counted among the files read: seven from the sample and the
    // broken one make 8, and the summary then tells how many of them failed.
    EXPECT_NE(r.out.find(": 8 files read ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 1 failed\n"), std::string::npos) << r.out;

    // cat reports the same file and fails too.
    r = host(with_plugin({"cat", archive, "data/broken.txt"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": data/broken.txt: "), std::string::npos) << r.err;
}

TEST_F(MpqHost, VerifyReportsAShortRead) {
    // A stored file whose block entry claims more bytes than the archive has.
    mpqf::ArchiveSpec spec;
    spec.files = {file("fine.txt", mpqf::text_bytes(500, 1)),
                  file("cut.bin", mpqf::game_record_bytes(1000, 2), mpqf::Storage::Stored,
                       mpqf::Packing::None)};
    mpqf::Archive built;
    write_archive("scratch.mpq", spec, &built);
    const mpqf::BlockInfo *b = built.find("cut.bin");
    ASSERT_NE(b, nullptr);
    // The bytes from the start of the file to the end of the archive, plus 5000. If the file
    // started at 600 in an archive of 2000 bytes, the claim would be 6400, of which 1400 are
    // there.
    const uint32_t claimed = uint32_t(built.bytes.size()) - b->file_pos + 5000;
    // Both sizes must change together. The file is stored without packing, so a file size that
    // differs from the stored size would be a different kind of damage from the short read meant
    // here.
    mpqf::patch_block(built, b->block_index, [claimed](uint32_t *w) {
        w[1] = claimed; // stored size
        w[2] = claimed; // file size
    });
    std::string archive = (root / "short.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, built.bytes));

    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": cut.bin: FAILED: "), std::string::npos) << r.err;
    // The sound file beside the damaged one must not be mentioned on standard error.
    EXPECT_EQ(r.err.find("fine.txt"), std::string::npos) << r.err;
}

// A name of the archive's own list file that no hash entry carries: the
// list file is out of date, and the files present are all there is.
TEST_F(MpqHost, ListedNameTheArchiveLacksIsReportedNotFailed) {
    mpqf::ArchiveSpec spec;
    spec.files = {file("here.txt", mpqf::text_bytes(300, 1)),
                  file("gone\\lost.txt", mpqf::text_bytes(300, 2))};
    // The builder still writes the name into the list file but gives it no hash entry, so looking
    // it up finds nothing.
    spec.files[1].in_hash_table = false;
    std::string archive = write_archive("a.mpq", spec);

    Result r = host(with_plugin({"list", "-r", archive}));
    EXPECT_EQ(r.status, 0);
    // A missing file takes the word "missing" in place of its size, right-aligned in the same 12
    // columns. It is counted in the summary separately, and its 300 bytes are not part of the
    // total.
    EXPECT_NE(r.out.find("     missing  gone/lost.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 file, 300 bytes, 1 missing\n"), std::string::npos) << r.out;

    // verify and extract must both give this line, and nothing else, on standard error, while
    // their exit status stays 0.
    const std::string said =
        "mpqhost: " + archive +
        ": gone/lost.txt: not in the archive, though its list file names it; skipped\n";
    r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(r.out, archive + ": 1 file read (300 bytes); 1 had no record (the archive has no "
                               "\"(attributes)\"), 1 listed but not in the archive\n");

    fs::path out = root / "out";
    r = host(with_plugin({"extract", archive, out.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(r.out, "extracted 1 file (300 bytes) into " + out.string() +
                         ", 1 listed but not in the archive\n");
    EXPECT_EQ(tree(out), (std::set<std::string>{"here.txt"}));
}

// Each of these command lines must be turned down with status 2, nothing on standard output and a
// pointer to --help, so that a script can tell wrong usage from an archive that fails with status
// 1.
TEST_F(MpqHost, WrongUsageExitsWith2) {
    std::string archive = write_archive("a.mpq", sample_spec());
    // The cases cover no command, an unknown command or option, too few or too many arguments, an
    // option of another command (-r for verify, -k for list, -l for cat), and an option placed
    // last without its value (--plugin, -l).
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus", archive},
        {"list"},
        {"list", archive, "*", "extra"},
        {"cat", archive},
        {"extract", archive},
        {"verify"},
        {"verify", archive, "extra"},
        {"verify", "-r", archive},
        {"--bogus", "list", archive},
        {"list", "-x", archive},
        {"list", archive, "--plugin"},
        {"list", "-k", archive},
        {"cat", "-l", "names.txt", archive, "x"},
        {"verify", archive, "-l"},
        {"info"},
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const auto &a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        // The arguments are passed without with_plugin, so that the first case is a truly empty
        // command line.
        Result r = host(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("mpqhost: "), std::string::npos);
        EXPECT_NE(r.err.find("Try 'mpqhost --help'"), std::string::npos) << r.err;
    }
}

TEST_F(MpqHost, HelpPrintsUsage) {
    Result r = host({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the usage line and has nothing printed before it.
    EXPECT_EQ(r.out.rfind("Usage: mpqhost [OPTIONS] COMMAND", 0), 0u) << r.out;
    for (const char *c : {"list", "cat", "extract", "verify", "info"}) {
        EXPECT_NE(r.out.find(std::string("  ") + c + " "), std::string::npos) << c;
        for (const char *flag : {"--help", "-h"}) {
            // Help for a command needs no archive argument, so it must be answered before the
            // arguments are counted. Otherwise it would end as wrong usage with status 2.
            Result rc = host({c, flag});
            EXPECT_EQ(rc.status, 0);
            EXPECT_EQ(rc.err, "");
            EXPECT_EQ(rc.out.rfind(std::string("Usage: mpqhost ") + c + " ", 0), 0u) << rc.out;
        }
    }
}

// Checks the bar on a pseudo-terminal by its last drawing, then repeats the extraction on pipes,
// where nothing but the summary may appear.
TEST_F(MpqHost, ProgressBarOnlyOnATerminal) {
    mpqf::ArchiveSpec spec = sample_spec();
    std::string archive = write_archive("a.mpq", spec);

    Result r = host_pty(with_plugin({"extract", archive, (root / "tty").string()}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\rextracting ["), std::string::npos) << r.out;
    // The last drawing of the bar is full and ends its line.
    size_t last = r.out.rfind("\rextracting [");
    ASSERT_NE(last, std::string::npos);
    // Every drawing starts with a carriage return and goes over the one before it. The first line
    // end after the last drawing closes the bar's line, and without it the summary would be
    // written over the bar.
    size_t eol = r.out.find('\n', last);
    ASSERT_NE(eol, std::string::npos) << "the bar's line is not ended";
    std::string bar = r.out.substr(last + 1, eol - last - 1);
    size_t open = bar.find('['), close = bar.find(']');
    ASSERT_NE(close, std::string::npos) << bar;
    // The text between the brackets. At the end of the run it must consist of '#' alone, as a
    // blank or other filler would mean that the bar stopped short of the end.
    std::string fill = bar.substr(open + 1, close - open - 1);
    EXPECT_FALSE(fill.empty());
    EXPECT_EQ(fill.find_first_not_of('#'), std::string::npos) << bar;
    EXPECT_NE(bar.find("100%"), std::string::npos) << bar;
    EXPECT_NE(bar.find("7/7 files"), std::string::npos) << bar;
    EXPECT_NE(bar.find("/s"), std::string::npos) << "no rate: " << bar;
    // The search starts at the end of the bar's line, so a summary printed before or inside the
    // bar does not count.
    EXPECT_NE(r.out.find("extracted 7 files", eol), std::string::npos) << r.out;
    EXPECT_TRUE(files_below(root / "tty") == expected_files(spec));

    // The same without a terminal: only the summary, no carriage returns or
    // terminal escapes anywhere.
    r = host(with_plugin({"extract", archive, (root / "pipe").string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.rfind("extracted 7 files", 0), 0u) << r.out;
    // One line end in all: the summary is the single line written when there is no terminal.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST_F(MpqHost, ProgressBarFitsANarrowTerminal) {
    mpqf::ArchiveSpec spec = sample_spec();
    std::string archive = write_archive("a.mpq", spec);
    // The widths go down to 12, where little more than the word "extracting" fits, so the bar has
    // to drop parts of its text and not just shorten the filled part.
    for (unsigned short columns : {60, 40, 24, 12}) {
        SCOPED_TRACE(columns);
        fs::path out = root / ("tty" + std::to_string(columns));
        Result r = host_pty(with_plugin({"extract", archive, out.string()}), columns);
        EXPECT_EQ(r.status, 0) << r.out;
        // Every drawing of the bar, from its carriage return to the next
        // erase, stays short of the last column.
        size_t drawings = 0;
        // The search text leaves out the bracket that follows in wider drawings, so that a drawing
        // reduced to its label is measured too.
        for (size_t at = r.out.find("\rextracting"); at != std::string::npos;
             at = r.out.find("\rextracting", at + 1)) {
            size_t end = r.out.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos);
            // at is the carriage return and end the start of the erase sequence, so end - at - 1
            // is the number of characters drawn. At 12 columns at most 11 are allowed: a character
            // in the last column could make the terminal wrap, and the next carriage return would
            // then no longer reach the start of the bar.
            EXPECT_LT(end - at - 1, columns) << r.out.substr(at + 1, end - at - 1);
            drawings++;
        }
        // Without this the loop would pass when no bar was drawn at all.
        EXPECT_GT(drawings, 0u) << r.out;
        EXPECT_TRUE(files_below(out) == expected_files(spec));
    }
}

// With -k a name that is already taken stays as it is, whether by a file or by a link, and the
// rest of the archive is extracted around it. Kept files are no failure.
TEST_F(MpqHost, ExtractKeepExistingNeverReplaces) {
    mpqf::ArchiveSpec spec = sample_spec();
    std::string archive = write_archive("a.mpq", spec);
    fs::path out = root / "out";
    fs::create_directories(out / "data");
    std::ofstream(out / "readme.txt") << "mine";
    // A link to a file that does not exist. A plain check for existence follows the link and would
    // call the name free; writing would then create root/nowhere through it. The checks below make
    // sure that neither happens.
    fs::create_symlink(root / "nowhere", out / "top.dat");
    struct Case {
        const char *flag;
        std::string kept; // the first run finds two names taken, the second all
    };
    // The order of the two cases matters because they share one target. The first run finds
    // readme.txt and top.dat taken and writes the other five files, so the second run finds all
    // seven names taken.
    for (const Case &c :
         {Case{"-k", ", 2 kept as they were"}, Case{"--keep-existing", ", 7 kept"}}) {
        SCOPED_TRACE(c.flag);
        Result r = host(with_plugin({"extract", c.flag, archive, out.string()}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.kept), std::string::npos) << r.out;
        EXPECT_EQ(as_text(read_bytes(out / "readme.txt")), "mine");
        EXPECT_TRUE(fs::is_symlink(out / "top.dat"));
        EXPECT_FALSE(fs::exists(root / "nowhere"));
        EXPECT_TRUE(read_bytes(out / "data/a.bin") == spec.files[3].data);
    }
}

// Output that cannot be written must end in status 1, so that a full disk behind a redirection is
// not taken for success. The commands differ in how much they print and when, so each is tried.
TEST_F(MpqHost, AWriteErrorOnStandardOutputFails) {
    std::string archive = write_archive("a.mpq", sample_spec());
    for (std::vector<std::string> args : {std::vector<std::string>{"list", "-r", archive},
                                          {"cat", archive, "top.dat"},
                                          {"verify", archive},
                                          {"info", archive}}) {
        SCOPED_TRACE(args[0]);
        // The third member of Run names the file that standard output goes to. On Linux a write to
        // /dev/full fails as it would on a full disk.
        Result r = tools_test::run(MPQHOST_PATH, with_plugin(args), {{}, "", "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
    }
}

// "(attributes)" as the common tool writes it: CRC32, file times and MD5
// for every block entry.
mpqf::ArchiveSpec attributed(mpqf::ArchiveSpec spec, uint32_t flags) {
    // The spec is a copy, so the caller's own spec stays without records. The flags choose which
    // kinds of records are written.
    spec.attributes = true;
    spec.attributes_flags = flags;
    return spec;
}

TEST_F(MpqHost, VerifyChecksTheRecordedCrcAndMd5) {
    const uint32_t all = mpqf::A_CRC32 | mpqf::A_FILE_TIME | mpqf::A_MD5;
    struct Case {
        uint32_t flags;
        std::string matched;
    };
    // One of the seven files is empty, so with both sums recorded 6 match on both and 1 on MD5
    // only. With CRC32 alone the empty file counts as having no record, and with MD5 alone all 7
    // match. File times check no content, so those files count as having no records.
    const std::vector<Case> cases = {
        // The empty file's CRC32 is 0, which stands for none recorded.
        {all, "6 matched their CRC32 and MD5, 1 matched their MD5 (no CRC32 recorded)"},
        {mpqf::A_CRC32, "6 matched their CRC32 (no MD5 recorded), 1 had no record"},
        {mpqf::A_MD5 | mpqf::A_FILE_TIME, "7 matched their MD5 (no CRC32 recorded)"},
        {mpqf::A_FILE_TIME, "7 had no records"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        std::string archive = write_archive("a.mpq", attributed(sample_spec(), c.flags));
        Result r = host(with_plugin({"verify", archive}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(": 7 files read ("), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("); " + c.matched + "\n"), std::string::npos) << r.out;
    }

    // One byte changed in a stored file: the plugin reads it without a
    // complaint, the records catch it.
    mpqf::Archive built;
    write_archive("scratch.mpq", attributed(sample_spec(), all), &built);
    const mpqf::BlockInfo *b = built.find("top.dat");
    ASSERT_NE(b, nullptr);
    // top.dat is stored without packing and holds 10000 bytes, so byte 5000 from its start is
    // plain file content. Changing one bit cannot upset any unpacking; it only makes the sums
    // differ.
    built.bytes[b->file_pos + 5000] ^= 0x01;
    std::string archive = (root / "flipped.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, built.bytes));
    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    // Both sums are reported on the one line for the file, CRC32 first.
    EXPECT_EQ(r.err.rfind("mpqhost: " + archive + ": top.dat: FAILED: CRC32 ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; MD5 "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The seven files are divided up again: 5 match both sums, the empty one matches its MD5, and
    // 1 failed.
    EXPECT_NE(
        r.out.find(
            "5 matched their CRC32 and MD5, 1 matched their MD5 (no CRC32 recorded), 1 failed\n"),
        std::string::npos)
        << r.out;
}

TEST_F(MpqHost, VerifyComparesEveryByteOfAnMd5) {
    // One byte of top.dat's MD5 record changed, its first or its last; the
    // CRC32 still matches, so only the MD5 can tell.
    const uint32_t all = mpqf::A_CRC32 | mpqf::A_FILE_TIME | mpqf::A_MD5;
    // Built once only to learn the block index of top.dat. The edit below runs while the second
    // archive is being built, when its own block information is not available yet.
    mpqf::Archive sound = mpqf::build(attributed(sample_spec(), all));
    const uint32_t index = sound.find("top.dat")->block_index;
    // Gives two lowercase digits for each byte, the form in which the host prints an MD5. The
    // buffer has room for the two digits and the ending NUL.
    auto lower_hex = [](const std::vector<uint8_t> &b) {
        std::string s;
        char t[3];
        for (uint8_t c : b) {
            snprintf(t, sizeof t, "%02x", c);
            s += t;
        }
        return s;
    };
    // The last byte and the first one, so a comparison that stopped a byte early or started a byte
    // late would be noticed.
    for (size_t at : {size_t(15), size_t(0)}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> recorded, damaged;
        mpqf::ArchiveSpec spec = attributed(sample_spec(), all);
        // The builder calls this with the content of "(attributes)" before storing it. The lambda
        // captures by reference, so recorded keeps the true MD5 and damaged the changed one for
        // the message expected below.
        spec.edit_attributes = [&](std::vector<uint8_t> &bytes) {
            // Version and flags, then 4 + 8 + 16 bytes for each block entry.
            const size_t n = (bytes.size() - 8) / 28;
            // The size must come out exactly, or the offsets below would point into the wrong
            // records. A failed ASSERT leaves only this lambda, and the check of recorded.size()
            // after the build then stops the test.
            ASSERT_EQ(bytes.size(), 8 + 28 * n);
            // After the 8 bytes of version and flags come n CRC32 values of 4 bytes and n times of
            // 8 bytes, then the MD5 records. With n = 9 and index 1 the record starts at 8 + 108 +
            // 16 = 132.
            uint8_t *md5 = bytes.data() + 8 + 12 * n + 16 * index;
            recorded.assign(md5, md5 + 16);
            md5[at] ^= 0x01;
            damaged.assign(md5, md5 + 16);
        };
        std::string archive = write_archive("a.mpq", spec);
        ASSERT_EQ(recorded.size(), 16u);
        Result r = host(with_plugin({"verify", archive}));
        EXPECT_EQ(r.status, 1);
        // The first sum is the one the host computed, which equals the record before it was
        // damaged. The second is the damaged record. The CRC32 matched, so it is not mentioned.
        EXPECT_EQ(r.err, "mpqhost: " + archive + ": top.dat: FAILED: MD5 " + lower_hex(recorded) +
                             " where \"(attributes)\" records " + lower_hex(damaged) + "\n");
        EXPECT_NE(r.out.find("5 matched their CRC32 and MD5, 1 matched their MD5 (no CRC32 "
                             "recorded), 1 failed\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST_F(MpqHost, VerifyTakesTheMd5OfTheRfc1321TestSuite) {
    // The messages of RFC 1321's test suite as files, each MD5 record
    // changed in one byte: the failure shows the MD5 mpqhost computed.
    const std::pair<const char *, const char *> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    const std::string names[] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6"};
    // The file names and the messages are paired by index, so the two arrays must stay equally
    // long.
    static_assert(std::size(names) == std::size(suite));
    // Only MD5 records are written, so "(attributes)" holds 8 bytes of version and flags and then
    // one record of 16 bytes for each block.
    mpqf::ArchiveSpec spec = attributed(mpqf::ArchiveSpec{}, mpqf::A_MD5);
    for (size_t i = 0; i < std::size(suite); i++)
        spec.files.push_back(file(names[i], mpqf::bytes_of(suite[i].first)));
    spec.edit_attributes = [](std::vector<uint8_t> &bytes) {
        // Starting at 8 in steps of 16 hits the first byte of each MD5 record. Each file then
        // fails its check and the host prints the sum it computed, which a file that passes would
        // not show.
        for (size_t at = 8; at < bytes.size(); at += 16)
            bytes[at] ^= 0x01;
    };
    std::string archive = write_archive("rfc1321.mpq", spec);
    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    for (size_t i = 0; i < std::size(suite); i++)
        EXPECT_NE(
            r.err.find(archive + ": " + names[i] + ": FAILED: MD5 " + suite[i].second + " where"),
            std::string::npos)
            << suite[i].first << "\n"
            << r.err;
}

// When "(attributes)" is there but its layout does not fit, verify must say so and return status
// 1, and not report the files as merely lacking records.
TEST_F(MpqHost, VerifyFailsOnUnusableAttributes) {
    // Records of a kind the format does not know: their size is unknown.
    std::string archive = write_archive("a.mpq", attributed(sample_spec(), 0x10));
    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(archive + ": (attributes): unknown record flags 16; no CRC32 or MD5 checked"),
        std::string::npos)
        << r.err;

    // Records sized for a block table of one entry more than the header's.
    mpqf::ArchiveSpec spec = attributed(sample_spec(), mpqf::A_CRC32);
    spec.block_table_padding = 1;
    mpqf::Archive built;
    write_archive("scratch.mpq", spec, &built);
    // The records are built for ten block entries, and the header is then made to say nine. Four
    // bytes of CRC32 for each entry give 8 + 40 = 48 bytes present where 8 + 36 = 44 are expected.
    const uint32_t count = built.block_table_size - 1;
    // Offset 28 of the header holds the number of entries in the block table.
    memcpy(built.bytes.data() + 28, &count, 4);
    archive = (root / "short-table.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, built.bytes));
    r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": (attributes): 48 bytes where 9 block entries take 44"),
              std::string::npos)
        << r.err;

    // Patch bits announced, none written: two bytes short for 9 blocks or
    // more, where one byte short is taken.
    spec = attributed(sample_spec(), mpqf::A_CRC32 | 8);
    // Eight extra entries bring the block table to 17. The patch bits then need (17 + 7) / 8 = 3
    // bytes, so 76 bytes are present where 79 are expected, more than the one missing byte that is
    // tolerated.
    spec.block_table_padding = 8;
    archive = write_archive("no-patch-bits.mpq", spec, &built);
    const uint32_t n = built.block_table_size;
    // With fewer than 9 entries the patch bits would fit in one byte. The file would then be only
    // that byte short and would be accepted, and the test would check nothing.
    ASSERT_GE(n, 9u);
    r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": (attributes): " + std::to_string(8 + 4 * n) +
                         " bytes where " + std::to_string(n) + " block entries take " +
                         std::to_string(8 + 4 * n + (n + 7) / 8)),
              std::string::npos)
        << r.err;
}

TEST_F(MpqHost, WithoutAListFileNamesComeFromListfileOption) {
    mpqf::ArchiveSpec spec = sample_spec();
    spec.listfile = false;
    std::string archive = write_archive("a.mpq", spec);
    fs::path out = root / "out";
    // Without names there is nothing to list, check or extract. Each command must fail and point
    // to the option that supplies names.
    for (std::vector<std::string> args : {std::vector<std::string>{"list", archive},
                                          {"list", "-r", archive},
                                          {"verify", archive},
                                          {"extract", archive, out.string()}}) {
        SCOPED_TRACE(args[0]);
        Result r = host(with_plugin(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(archive + ": the archive has no list file"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--listfile"), std::string::npos) << r.err;
    }

    // Two list files, in both separators and spellings, one name the
    // archive lacks: it is skipped, never a failure. A folder is spelled
    // as its first name spells it, in the listing and on disk alike.
    std::ofstream(root / "one.txt") << "readme.txt\r\ndata\\a.bin;DATA/SUB/B.TXT\n";
    std::ofstream(root / "two.txt") << "top.dat\nempty.txt\nno/such/file\nreadme.txt\n";
    const std::string one = (root / "one.txt").string(), two = (root / "two.txt").string();
    // Gives the option twice, once in each spelling, since the lists are to be added up.
    // readme.txt occurs in both files and must still be listed once.
    Result r = host(with_plugin({"list", "-r", "-l", one, "--listfile", two, archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The summary, then the line of the files no name reaches (data/sub/c.txt, data/d.imp).
    const size_t cut = r.out.rfind('\n', r.out.size() - 2);
    // The two files left over are data/sub/c.txt with 7000 bytes and data/d.imp with 5000.
    EXPECT_EQ(r.out.substr(cut + 1),
              "2 files in the archive are not named by any list file (12000 bytes)\n");
    // The extra line is cut off so that the summary becomes the last line again, as listing()
    // requires.
    Listing l = listing(r.out.substr(0, cut + 1));
    // The rows are sorted with letter case ignored. The first name in one.txt gives the spelling
    // "data" and the second one "SUB/B.TXT", hence the mixed path.
    EXPECT_EQ(l.order, (std::vector<std::string>{"data/a.bin", "data/SUB/B.TXT", "empty.txt",
                                                 "readme.txt", "top.dat"}));
    EXPECT_EQ(l.rows["data/SUB/B.TXT"], "9000");

    r = host(with_plugin({"extract", "--listfile=" + one, archive, out.string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(out), (std::set<std::string>{"readme.txt", "data", "data/a.bin", "data/SUB",
                                                "data/SUB/B.TXT"}));
    EXPECT_TRUE(read_bytes(out / "data/SUB/B.TXT") == spec.files[4].data);

    // Here the value is attached to -l without a space. two.txt reaches three files of the
    // archive, and the four it leaves out hold 200000 + 9000 + 7000 + 5000 = 221000 bytes.
    r = host(with_plugin({"verify", "-l" + two, archive}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(": 3 files read ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": 4 files in the archive are not named by any list file (221000 "
                         "bytes); not verified\n"),
              std::string::npos)
        << r.out;

    // A list file that cannot be read is an error in itself and not the same as an empty list, so
    // the command stops with status 1 and names the file.
    r = host(with_plugin({"list", "-l", (root / "absent.txt").string(), archive}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("absent.txt: cannot read the list file"), std::string::npos) << r.err;
}

TEST_F(MpqHost, VerifyOfNoFileAtAllFails) {
    mpqf::ArchiveSpec spec;
    // A list file that exists but holds only a line end. The archive itself has no files either,
    // so verify has nothing to read and must not report success.
    spec.listfile_text = std::string("\r\n");
    std::string archive = write_archive("a.mpq", spec);
    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": no file read: the list file names no file"),
              std::string::npos)
        << r.err;
}

TEST_F(MpqHost, VerifyWarnsOfNamesTooLongToList) {
    mpqf::ArchiveSpec spec = sample_spec();
    // 127 characters is one more than the plugin lists and 126 is just short enough. The second
    // name must be read and the first only warned about, so 7 + 1 = 8 files are read and the
    // status stays 0.
    spec.files.push_back(file(std::string(127, 'x'), mpqf::text_bytes(100, 8)));
    spec.files.push_back(file(std::string(126, 'y'), mpqf::text_bytes(100, 9)));
    std::string archive = write_archive("a.mpq", spec);
    Result r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mpqhost: " + archive +
                         ": warning: the list file holds 1 name longer than 126 bytes, which the "
                         "plugin does not list; not verified\n");
    EXPECT_NE(r.out.find(": 8 files read ("), std::string::npos) << r.out;
}

TEST_F(MpqHost, InfoShowsHeaderTablesAndSpecialFiles) {
    mpqf::ArchiveSpec spec = sample_spec();
    // Version 1 has the longer header, which is the 44 bytes expected in the output.
    spec.format_version = 1;
    // The sector size is 512 shifted left by this value: 512 << 4 = 8192.
    spec.sector_shift = 4;
    spec.hash_table_size = 64;
    // This file keeps its block entry but gets no hash entry. The block table therefore counts 10
    // entries, the eight files, the list file and "(attributes)", while info shows 7 files listed
    // and 1 missing.
    spec.files.push_back(file("gone.txt", mpqf::text_bytes(10, 1)));
    spec.files.back().in_hash_table = false;
    mpqf::Archive built;
    std::string archive =
        write_archive("a.mpq", attributed(spec, mpqf::A_CRC32 | mpqf::A_MD5), &built);
    Result r = host(with_plugin({"info", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string size = std::to_string(built.bytes.size());
    // The whole output is compared, so the order of the lines, the padding of the labels and the
    // wording are all fixed here. A new line in info means a change to this text.
    EXPECT_EQ(r.out, "format version:  1\n"
                     "header size:     44 bytes\n"
                     "sector size:     8192 bytes (shift 4)\n"
                     "archive size:    " +
                         size + " bytes (the header records " + size +
                         ")\n"
                         "hash table:      64 entries at " +
                         std::to_string(built.hash_table_pos) +
                         "\n"
                         "block table:     10 entries at " +
                         std::to_string(built.block_table_pos) +
                         "\n"
                         "list file:       yes\n"
                         "(attributes):    CRC32, MD5\n"
                         "files listed:    7 (and 1 missing)\n"
                         "signature:       none\n");

    // attributed() worked on a copy, so this spec has no records either. Once the list file is
    // gone too, info still succeeds and shows "no" for both, where list and verify would fail for
    // want of names.
    spec.listfile = false;
    archive = write_archive("b.mpq", spec);
    r = host(with_plugin({"info", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("list file:       no\n(attributes):    no\nfiles listed:    0\n"),
              std::string::npos)
        << r.out;

    std::string text = (root / "text.mpq").string();
    std::ofstream(text) << "no archive here, but long enough for a header of 32 bytes";
    r = host(with_plugin({"info", text}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(text + ": no MPQ header at the start of the file"), std::string::npos)
        << r.err;
}

// ---- the host's builtins, driven by the stand-in plugin ----

TEST_F(MpqHost, FatalErrorFromThePluginExitsWith3) {
    std::string archive = write_archive("a.mpq", sample_spec());
    Result r = host({"--plugin", MPQHOST_FAKE_PLUGIN_PATH, "list", archive});
    // Status 3 stands for a plugin that failed or could not be used, apart from 1 for trouble with
    // an archive and 2 for wrong usage.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(archive + ": fatal error from the plugin: out of memory"),
              std::string::npos)
        << r.err;
    // Text that would tell of the fatal error call coming back to the plugin must be absent: the
    // host has to leave the plugin at that point for good.
    EXPECT_EQ(r.err.find("Sys_Error returned"), std::string::npos) << r.err;
    // The plugin's console text goes to standard error, each line naming the archive.
    EXPECT_NE(r.err.find("mpqhost: " + archive + ": developer=0 draw_line=0\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("mpqhost: " + archive + ": second line\n"), std::string::npos);
    EXPECT_EQ(r.out, "");

    // The same kind of error, raised this time while the plugin is being initialised. The host
    // must already be able to take a fatal error then, before any archive is open.
    r = host({"--plugin", MPQHOST_FAKE_PLUGIN_PATH, "list", archive},
             {{"MPQHOST_FAKE_MODE", "fatal-at-init"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("fatal error from the plugin: fake initialisation failure"),
              std::string::npos)
        << r.err;
}

TEST_F(MpqHost, DeveloperValueComesFromTheFlagOrTheEnvironment) {
    std::string archive = write_archive("a.mpq", sample_spec());
    const std::string plugin = MPQHOST_FAKE_PLUGIN_PATH;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string shows;
    };
    // The flag gives 1, the environment variable passes its text on as it is, fraction included,
    // and with neither the value is 0. The space at the end of each expected text keeps a value
    // such as 10 from matching 1. The third case also covers --plugin in the form with '='.
    const std::vector<Case> cases = {
        {{"-d", "--plugin", plugin, "list", archive}, {}, "developer=1 "},
        {{"--plugin", plugin, "list", archive}, {{"MPQ_DEVELOPER", "2.5"}}, "developer=2.5 "},
        {{"--plugin=" + plugin, "list", archive}, {}, "developer=0 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shows);
        Result r = host(c.args, c.env);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(c.shows), std::string::npos) << r.err;
    }
}

TEST_F(MpqHost, AMessageFromThePluginDuringAReadFailsThatFile) {
    // Every byte arrives, yet the plugin complained while reading one file.
    std::string archive = write_archive("a.mpq", sample_spec());
    std::vector<std::string> plugin = {"--plugin", MPQHOST_FAKE_PLUGIN_PATH};
    auto args = [&](std::vector<std::string> rest) {
        rest.insert(rest.begin(), plugin.begin(), plugin.end());
        return rest;
    };
    const std::vector<std::pair<std::string, std::string>> env = {{"MPQHOST_FAKE_MODE", "noisy"}};

    Result r = host(args({"verify", archive}), env);
    EXPECT_EQ(r.status, 1);
    // Reported once, on one line with the plugin's messages, a repeated one
    // once with how often it came, the archive named once.
    EXPECT_EQ(r.err, "mpqhost: " + archive +
                         ": noisy.txt: FAILED: Couldn't decompress gz file (the plugin said this "
                         "2 times); mpq: corrupt file data\n");

    // The file that raised no message must still pass with status 0. A complaint is charged to the
    // file being read at the time, not to the whole archive.
    r = host(args({"cat", archive, "quiet.txt"}), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "xxxxxxxxxx");
    r = host(args({"cat", archive, "noisy.txt"}), env);
    EXPECT_EQ(r.status, 1);

    fs::path out = root / "out";
    r = host(args({"extract", archive, out.string()}), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": noisy.txt: "), std::string::npos) << r.err;
    // A file that failed is not left behind looking whole.
    EXPECT_EQ(tree(out), (std::set<std::string>{"quiet.txt"}));
}

// Covers a plugin that loads but refuses to start and a path where there is no plugin. Both give
// status 3 and name the plugin's path, not the archive, as the thing at fault.
TEST_F(MpqHost, PluginThatCannotBeUsedExitsWith3) {
    std::string archive = write_archive("a.mpq", sample_spec());
    Result r = host({"--plugin", MPQHOST_FAKE_PLUGIN_PATH, "list", archive},
                    {{"MPQHOST_FAKE_MODE", "refuse"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(std::string(MPQHOST_FAKE_PLUGIN_PATH) + ": "), std::string::npos) << r.err;
    r = host({"--plugin", (root / "nothing.so").string(), "list", archive});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("nothing.so"), std::string::npos) << r.err;
}

// Files no name reaches are counted, and the well-known names are tried:
// a map without a list file still shows its scenario.
TEST_F(MpqHost, HiddenFilesAreCountedAndWellKnownNamesTried) {
    mpqf::ArchiveSpec spec;
    spec.listfile = false;
    spec.attributes = true; // named by the format, never counted as hidden
    spec.files = {file("staredit\\scenario.chk", mpqf::game_record_bytes(3000, 1)),
                  file("staredit\\wav\\a.wav", mpqf::game_record_bytes(700, 2)),
                  file("unknown.bin", mpqf::game_record_bytes(50, 3))};
    std::string archive = write_archive("map.mpq", spec);
    // The two files that neither a list nor a well-known name reaches hold 700 + 50 = 750 bytes.
    // This text is the same in list, info, verify and extract, and each command adds its own
    // ending.
    const std::string hidden = "2 files in the archive are not named by any list file (750 bytes)";

    Result r = host(with_plugin({"list", "-r", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The scenario is listed by its well-known name though no list file gives it. The line about
    // the unnamed files comes after the summary.
    EXPECT_EQ(r.out, "        3000  staredit/scenario.chk\n1 file, 3000 bytes\n" + hidden + "\n");

    // Without a list file the plugin hands out no handle to read them by.
    const std::string no_handle = "the plugin hands out no handle without a list file";
    r = host(with_plugin({"info", archive}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + hidden + "; " + no_handle + "\n"), std::string::npos) << r.out;

    r = host(with_plugin({"verify", archive}));
    // Files that cannot be reached by name are told about but are no failure, so verify and
    // extract both end with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(archive + ": " + hidden + "; not verified\n"), std::string::npos) << r.out;

    r = host(with_plugin({"extract", archive, (root / "out").string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + hidden + "; not extracted (" + no_handle + ")\n"),
              std::string::npos)
        << r.out;

    // A name given for one of them takes it out of the count.
    std::ofstream(root / "names.txt") << "unknown.bin\nnot/in/this/map.txt\n";
    r = host(with_plugin({"list", "-r", "-l", (root / "names.txt").string(), archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // unknown.bin now has a name, so the listing holds 3000 + 50 = 3050 bytes and only the sound
    // with 700 bytes remains unnamed. The other name in the list is not in the archive and is
    // passed over without a word.
    EXPECT_NE(r.out.find("\n2 files, 3050 bytes\n1 file in the archive is not named by any list "
                         "file (700 bytes)\n"),
              std::string::npos)
        << r.out;

    // Nothing named at all: the count is in the message that asks for names.
    spec.files.erase(spec.files.begin());
    // The scenario is gone from this archive and the two unnamed files remain, so the same text
    // with 750 bytes is expected again, now inside an error with status 1.
    archive = write_archive("bare.mpq", spec);
    r = host(with_plugin({"list", archive}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive +
                         ": the archive has no list file and holds none of the "
                         "well-known names: " +
                         hidden + "; name its files with --listfile FILE"),
              std::string::npos)
        << r.err;
}

// ---- files no list file names: named from the archive's content, or placeholders ----

// A StarCraft scenario: sections of a 4-byte name and a 32-bit length.
void chk_section(std::vector<uint8_t> &chk, const char *name, const std::vector<uint8_t> &data) {
    // Appends one section to the scenario. Four characters are copied without an ending NUL, so
    // the name must have at least four; shorter ones are filled with a space, as in "DIM ".
    chk.insert(chk.end(), name, name + 4);
    const uint32_t n = uint32_t(data.size());
    // Writes the length with its lowest byte first, whatever the byte order of the machine. A
    // length of 600, or 0x258, becomes 58 02 00 00.
    for (int i = 0; i < 4; i++)
        chk.push_back(uint8_t(n >> (8 * i)));
    chk.insert(chk.end(), data.begin(), data.end());
}

// A map the way the editor leaves it after a sound was added by hand: the
// list file names the scenario and one sound; the scenario's string table
// names a sound the list file omits, and a trigger record names another
// right after two printable bytes of its own. Two more files no content
// names, one sectored and encrypted (its key is recovered from its sector
// table), one plain; and one encrypted as a single unit, which cannot be
// read without its name.
mpqf::ArchiveSpec scenario_map_spec() {
    std::vector<uint8_t> chk;
    chk_section(chk, "TYPE", mpqf::bytes_of("RAWB"));
    chk_section(chk, "VER ", {0xCD, 0x00});
    chk_section(chk, "DIM ", {0x40, 0x00, 0x40, 0x00});
    // One 16-bit value for each cell of the map. The size matches the 64 by 64, or 0x40 by 0x40,
    // given in the section before.
    chk_section(chk, "MTXM", mpqf::game_record_bytes(2 * 64 * 64, 11));
    // The string table: a count, the offsets, then NUL-terminated strings.
    const std::vector<std::string> strings = {"Rescue the scientists", "staredit\\wav\\PRescue.wav",
                                              "Force 1"};
    // Room for the count and one offset for each string, two bytes each. Three strings take 8
    // bytes, so the first string starts at 8, and the second at 8 + 21 + 1 = 30.
    std::vector<uint8_t> str(2 + 2 * strings.size());
    str[0] = uint8_t(strings.size());
    for (size_t i = 0; i < strings.size(); i++) {
        // The offset is counted from the start of the section's data, so it is simply the size
        // reached before the string is appended. It is stored with its low byte first.
        const size_t at = str.size();
        str[2 + 2 * i] = uint8_t(at);
        str[3 + 2 * i] = uint8_t(at >> 8);
        str.insert(str.end(), strings[i].begin(), strings[i].end());
        str.push_back(0);
    }
    chk_section(chk, "STR ", str);
    std::vector<uint8_t> trig = mpqf::game_record_bytes(600, 12);
    // The path is glued to two printable bytes that do not belong to it. The scan has to find the
    // name even though the run of printable text starts earlier, at "Kz".
    const std::vector<uint8_t> named = mpqf::bytes_of("Kzstaredit\\wav\\Trig.wav");
    trig.insert(trig.begin() + 300, named.begin(), named.end());
    // A byte that is not printable right before the inserted text, so that the run starts at "Kz"
    // and not somewhere in the generated bytes before it.
    trig[299] = 0x07;
    chk_section(chk, "TRIG", trig);
    chk_section(chk, "UNIT", mpqf::game_record_bytes(400, 13));

    mpqf::ArchiveSpec spec = attributed(mpqf::ArchiveSpec{}, mpqf::A_CRC32 | mpqf::A_MD5);
    // The sound first: the first handle the plugin hands out is not that of block 0.
    spec.listfile_text = std::string("staredit\\wav\\listed.wav\r\nstaredit\\scenario.chk\r\n");
    // The position in this list matters: it becomes the block number, which the placeholders show.
    // Entries 4, 5 and 6 end up as File00000004, File00000005 and File00000006.
    spec.files = {
        file("staredit\\scenario.chk", chk),
        file("staredit\\wav\\listed.wav", mpqf::wave_file(3000, 1, 16, mpqf::Wave::Tone, 1)),
        file("staredit\\wav\\PRescue.wav", mpqf::wave_file(5000, 1, 16, mpqf::Wave::Square, 2)),
        file("staredit\\wav\\Trig.wav", mpqf::wave_file(2000, 2, 8, mpqf::Wave::Tone, 3),
             mpqf::Storage::SingleUnit),
        file("staredit\\wav\\lost.wav", mpqf::wave_file(4000, 1, 16, mpqf::Wave::Noise, 4),
             mpqf::Storage::Sectored, mpqf::Packing::Zlib, mpqf::Key::NameAdjusted),
        file("lost.bin", mpqf::game_record_bytes(900, 5)),
        file("staredit\\wav\\secret.wav", mpqf::wave_file(1000, 1, 8, mpqf::Wave::Tone, 6),
             mpqf::Storage::SingleUnit, mpqf::Packing::Zlib, mpqf::Key::Name),
    };
    // Leaves only the scenario and the first sound named by the list file. The five others have to
    // be found from content or be given a placeholder.
    for (size_t i = 2; i < spec.files.size(); i++)
        spec.files[i].in_listfile = false;
    return spec;
}

TEST_F(MpqHost, FilesNoListNamesAreNamedFromContentOrGivenPlaceholders) {
    const mpqf::ArchiveSpec spec = scenario_map_spec();
    const std::string archive = write_archive("map.scm", spec);
    std::map<std::string, std::vector<uint8_t>> want;
    // The first four files keep their real names: two come from the list file and two are found in
    // the scenario.
    for (size_t i = 0; i < 4; i++)
        want[shown(spec.files[i].name)] = spec.files[i].data;
    // A placeholder is "File" with the block number in eight digits. The ending comes from the
    // content: "wav" where a sound is recognised, "xxx" where the type is not known.
    want["File00000004.wav"] = spec.files[4].data;
    want["File00000005.xxx"] = spec.files[5].data;
    const std::string secret = "File00000006.xxx";
    const std::string why_not = "encrypted as a single unit, whose key only its name gives";
    uint64_t total = 0, scanned = 0;
    for (const auto &[name, data] : want)
        total += data.size();
    scanned = total; // every readable file is scanned, the single unit by its found name too

    Result r = host(with_plugin({"list", "-r", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Listing l = listing(r.out);
    // The unreadable file is counted too: its 1000 samples of one byte and the 44 bytes of WAV
    // header are known from the tables, though its content is not.
    EXPECT_EQ(l.summary, "7 files, " + std::to_string(total + 1000 + 44) +
                             " bytes, 1 not readable without a name");
    // Sorted by name with letter case ignored, so the placeholders come first. The remark on the
    // unreadable file is part of its entry because listing() takes all text after the size column
    // as the name.
    EXPECT_EQ(l.order, (std::vector<std::string>{
                           "File00000004.wav", "File00000005.xxx",
                           secret + "  (cannot be read without its name: " + why_not + ")",
                           "staredit/scenario.chk", "staredit/wav/listed.wav",
                           "staredit/wav/PRescue.wav", "staredit/wav/Trig.wav"}));

    // Where each name came from, and what the scan found.
    r = host(with_plugin({"list", "-rv", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Each text starts with the two spaces that end the column before the name and runs to the
    // line end, so it also checks that nothing else follows the remark. The last one shows that a
    // file named by the list file gets no remark.
    for (const char *row :
         {"  staredit/wav/PRescue.wav  (named from the content of staredit/scenario.chk)\n",
          "  staredit/wav/Trig.wav  (named from the content of staredit/scenario.chk)\n",
          "  File00000004.wav  (no name found: a placeholder of block 4, WAV sound by its "
          "content)\n",
          "  File00000005.xxx  (no name found: a placeholder of block 5, its type not known from "
          "its content)\n",
          "  encrypted, single unit  File00000006.xxx  (no name found: a placeholder of block 6, "
          "its type unknown)  (cannot be read without its name: encrypted as a single unit, "
          "whose key only its name gives)\n",
          "  staredit/wav/listed.wav\n"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    // Five files are missing from the list file and two of them get their real name. Six files can
    // be read and scanned, all but the one whose key needs its name. The text stops before the
    // number of strings tried, which the test leaves open.
    const std::string found = "named from content: 2 of 5 unnamed files, from 6 read (" +
                              std::to_string(scanned) + " bytes, ";
    EXPECT_NE(r.out.find("\n" + found), std::string::npos) << r.out;

    r = host(with_plugin({"info", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("files listed:    2\n" + found), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(" path-like strings tried)\n"
                   "  staredit/wav/PRescue.wav: named from the content of staredit/scenario.chk\n"
                   "  staredit/wav/Trig.wav: named from the content of staredit/scenario.chk\n"
                   "placeholders:    3 files, 1 of them not readable without a name\n"),
        std::string::npos)
        << r.out;
    // Once the files have placeholders they count as named, so the line about unnamed files must
    // not appear as well.
    EXPECT_EQ(r.out.find("not named by any list file"), std::string::npos) << r.out;

    // Every file that can be read is written and checked against its
    // records; the one that cannot is said, and is no failure.
    const fs::path out = root / "out";
    r = host(with_plugin({"extract", archive, out.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mpqhost: " + archive + ": " + secret +
                         ": cannot be read without its name: " + why_not + "; not written\n");
    EXPECT_EQ(r.out, "extracted 6 files (" + std::to_string(total) + " bytes) into " +
                         out.string() + ", 1 not readable without a name\n");
    // Compares names and content together: the unreadable file must not appear, not even as an
    // empty file.
    EXPECT_EQ(files_below(out), want);

    r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, archive + ": 6 files read (" + std::to_string(total) +
                         " bytes); 6 matched their CRC32 and MD5, 1 cannot be read without its "
                         "name (not counted)\n");

    // cat takes a placeholder as a name, in any letter case.
    r = host(with_plugin({"cat", archive, "file00000004.WAV"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == as_text(spec.files[4].data)) << "cat of a placeholder";
    // Asked for this one file by name, cat has nothing to deliver and returns 1, whereas extract
    // went on with the other files and returned 0.
    r = host(with_plugin({"cat", archive, secret}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mpqhost: " + archive + ": " + secret +
                         ": cannot be read without its name: " + why_not + "\n");

    // A pattern reaches them as any name.
    const fs::path wav = root / "wav";
    r = host(with_plugin({"extract", archive, wav.string(), "*.wav"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The unreadable file is not touched by "*.wav" although it holds a sound: its type is unknown
    // to the host, and its placeholder ends in "xxx".
    EXPECT_EQ(tree(wav),
              (std::set<std::string>{"File00000004.wav", "staredit", "staredit/wav",
                                     "staredit/wav/listed.wav", "staredit/wav/PRescue.wav",
                                     "staredit/wav/Trig.wav"}));

    // A file that fails still fails the extraction beside one that cannot
    // be read: the placeholder's stored bytes damaged.
    mpqf::Archive built = mpqf::build(spec);
    const mpqf::BlockInfo *lost = built.find("lost.bin");
    ASSERT_NE(lost, nullptr);
    // Damages a byte in the middle of the stored data of lost.bin. It has only a placeholder, yet
    // its content must still be checked, and the failure must be reported under that placeholder.
    built.bytes[lost->pos + lost->stored_size / 2] ^= 0x55;
    const std::string damaged = (root / "damaged.scm").string();
    ASSERT_TRUE(mpqf::write_file(damaged, built.bytes));
    r = host(with_plugin({"extract", damaged, (root / "out2").string()}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(damaged + ": File00000005.xxx: "), std::string::npos) << r.err;
    // The failed file and the unreadable one are counted apart, and only the first one causes
    // status 1.
    EXPECT_NE(r.out.find(", 1 failed, 1 not readable without a name\n"), std::string::npos)
        << r.out;
}

// A placeholder never takes a name the archive's list file gives: both
// files are written, neither over the other.
TEST_F(MpqHost, APlaceholderNeverTakesANameTheArchiveHolds) {
    mpqf::ArchiveSpec spec;
    // hidden.wav is the second file, so its block number is 1 and its placeholder would be
    // File00000001.wav. The first file already has just that name, and so the placeholder gets a
    // '~' before its ending.
    spec.files = {file("File00000001.wav", mpqf::game_record_bytes(100, 1)),
                  file("hidden.wav", mpqf::wave_file(200, 1, 8, mpqf::Wave::Tone, 2))};
    spec.files[1].in_listfile = false;
    const std::string archive = write_archive("a.mpq", spec);
    const fs::path out = root / "out";
    Result r = host(with_plugin({"extract", archive, out.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_below(out), (std::map<std::string, std::vector<uint8_t>>{
                                    {"File00000001.wav", spec.files[0].data},
                                    {"File00000001~.wav", spec.files[1].data}}));
}

// A Warcraft III map names its files in its script, inside quotes with each
// '\\' doubled, and in its tables between '=' and ','.
TEST_F(MpqHost, ScriptsAndTablesNameFilesToo) {
    // After C++ has read this literal, the script holds two backslashes between the parts of the
    // path. The scan has to turn each pair into one before the name can be found in the archive.
    const std::string script = "function Init takes nothing returns nothing\n"
                               "    set s=CreateSound(\"Sound\\\\Music\\\\Tension.mp3\", false)\n"
                               "endfunction\n";
    // Two paths follow one '=' and are divided by a comma. Only the second is in the archive, so
    // the scan must split the list and try each part on its own.
    const std::string table = "[Aura]\nArt=Abilities\\Aura.mdx,Abilities\\Aura2.mdx\n";
    mpqf::ArchiveSpec spec;
    spec.files = {file("war3map.j", mpqf::bytes_of(script)),
                  file("units.txt", mpqf::bytes_of(table)),
                  file("Sound\\Music\\Tension.mp3", mpqf::game_record_bytes(800, 1)),
                  file("Abilities\\Aura2.mdx", mpqf::game_record_bytes(300, 2))};
    // Takes both files out of the list file, which leaves the script and the table as the sole
    // sources of their names.
    spec.files[2].in_listfile = spec.files[3].in_listfile = false;
    const std::string archive = write_archive("map.w3x", spec);
    Result r = host(with_plugin({"list", "-rv", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Sound/Music/Tension.mp3  (named from the content of war3map.j)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  Abilities/Aura2.mdx  (named from the content of units.txt)\n"),
              std::string::npos)
        << r.out;
}

// The scan of a file stops at its cap: a name past the first 8 MiB of the
// only file that holds it is not found, and its file keeps a placeholder.
TEST_F(MpqHost, TheContentScanIsBounded) {
    // One lead within the limit of 8 MiB and one beyond it. The first shows that the name can be
    // found in such a file at all, so that the failure in the second case comes from the limit.
    for (const size_t lead : {size_t(1) << 20, size_t(9) << 20}) {
        SCOPED_TRACE(lead);
        std::vector<uint8_t> notes(lead, ' ');
        // A line end on either side makes the name stand alone, apart from the blanks that fill
        // the rest of the file.
        const std::vector<uint8_t> name = mpqf::bytes_of("\nsound\\far.wav\n");
        notes.insert(notes.end(), name.begin(), name.end());
        mpqf::ArchiveSpec spec;
        spec.files = {file("notes.txt", notes),
                      file("sound\\far.wav", mpqf::wave_file(500, 1, 8, mpqf::Wave::Tone, 1))};
        spec.files[1].in_listfile = false;
        const std::string archive = write_archive("big.mpq", spec);
        Result r = host(with_plugin({"list", "-r", archive}));
        ASSERT_EQ(r.status, 0) << r.err;
        const bool far = lead > (size_t(8) << 20);
        // Past the limit the sound keeps the placeholder of block 1. The listing itself succeeds
        // in both cases.
        EXPECT_NE(r.out.find(far ? "  File00000001.wav\n" : "  sound/far.wav\n"), std::string::npos)
            << r.out;
    }
}

// A name the archive holds but that cannot be written below a folder is
// listed as what it is; extraction refuses it and fails.
TEST_F(MpqHost, UnsafeNamesAreListedAsNotExtractable) {
    mpqf::ArchiveSpec spec;
    spec.files = {file("/abs/x.txt", mpqf::text_bytes(100, 1)),
                  file("..\\up.txt", mpqf::text_bytes(50, 2)),
                  file("fine.txt", mpqf::text_bytes(10, 3))};
    std::string archive = write_archive("a.mpq", spec);
    Result r = host(with_plugin({"list", "-r", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The listing succeeds and counts these files and their bytes like the others, 50 + 100 + 10 =
    // 160. Only the remark and the summary tell that two of them cannot be extracted, with the
    // same reasons that extract gives when it refuses them.
    EXPECT_EQ(r.out, "          50  ../up.txt  (not extractable: '..' component)\n"
                     "         100  /abs/x.txt  (not extractable: absolute name)\n"
                     "          10  fine.txt\n"
                     "3 files, 160 bytes, 2 not extractable\n");
    fs::path out = root / "out";
    r = host(with_plugin({"extract", archive, out.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": /abs/x.txt: refused (absolute name); not written"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree(out), (std::set<std::string>{"fine.txt"}));
}

TEST_F(MpqHost, ExtractChecksTheRecordsAndRestoresFileTimes) {
    mpqf::ArchiveSpec spec =
        attributed(sample_spec(), mpqf::A_CRC32 | mpqf::A_FILE_TIME | mpqf::A_MD5);
    // 2020-09-13 12:26:40.12345 UTC, in 100 ns units since 1601.
    const uint64_t when = (1600000000ull + 11644473600ull) * 10000000ull + 1234500;
    // Every file gets the same time, so whichever file the test looks at afterwards must show it.
    for (mpqf::FileSpec &f : spec.files)
        f.file_time = when;
    mpqf::Archive built;
    write_archive("scratch.mpq", spec, &built);
    // A byte of the stored file changed: the plugin serves it without a
    // complaint, the records catch it while it is written.
    const mpqf::BlockInfo *b = built.find("top.dat");
    ASSERT_NE(b, nullptr);
    // top.dat is stored unpacked and this byte is part of its content, so only the sums can show
    // that it was changed.
    built.bytes[b->file_pos + 500] ^= 0x01;
    std::string archive = (root / "a.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, built.bytes));

    fs::path out = root / "out";
    Result r = host(with_plugin({"extract", archive, out.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": top.dat: CRC32 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; not written"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.out.find("extracted 6 files"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 1 failed\n"), std::string::npos) << r.out;
    // The file is written before its sums are complete, so the host has to take it back once they
    // turn out wrong. Nothing under its name may remain.
    EXPECT_FALSE(fs::exists(out / "top.dat")) << "a file that failed its check was left";
    struct stat st;
    ASSERT_EQ(stat((out / "data/sub/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    // The extra 1234500 units of 100 ns are 0.12345 seconds, or 123450000 ns. The fraction must
    // survive along with the whole seconds checked above.
    EXPECT_EQ(st.st_mtim.tv_nsec, 123450000);

    // A name too long for the plugin to list cannot be extracted: said, status 1.
    mpqf::ArchiveSpec long_spec = sample_spec();
    // Unlike verify, which only warns of a name that is too long, extract returns 1 here, because
    // a file that was asked for is not on disk.
    long_spec.files.push_back(file(std::string(127, 'x'), mpqf::text_bytes(100, 8)));
    archive = write_archive("long.mpq", long_spec);
    fs::path out2 = root / "out2";
    r = host(with_plugin({"extract", archive, out2.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(archive + ": " + std::string(127, 'x') +
                         ": longer than 126 bytes, which the plugin does not list; not written"),
              std::string::npos)
        << r.err;
    // The status of 1 comes from the long name alone: the seven other files are written in full.
    EXPECT_TRUE(files_below(out2) == expected_files(sample_spec()));
}

// Checks each column of list -v against what the builder recorded, for four files that differ in
// packing, storage, encryption and recorded time.
TEST_F(MpqHost, VerboseListingShowsWhatTheTablesRecord) {
    mpqf::ArchiveSpec spec = attributed(mpqf::ArchiveSpec{}, mpqf::A_CRC32 | mpqf::A_FILE_TIME);
    spec.files = {
        file("Zeta.txt", mpqf::text_bytes(9000, 1), mpqf::Storage::Sectored, mpqf::Packing::Zlib,
             mpqf::Key::NameAdjusted),
        file("alpha.dat", mpqf::game_record_bytes(5000, 2), mpqf::Storage::Stored,
             mpqf::Packing::None),
        file("Beta.imp", mpqf::game_record_bytes(6000, 3), mpqf::Storage::Sectored,
             mpqf::Packing::Imploded),
        file("gamma.one", mpqf::text_bytes(3000, 4), mpqf::Storage::SingleUnit,
             mpqf::Packing::DclMethod, mpqf::Key::Name),
    };
    // Sector checksums are what adds "checksums" to the flags of this file. It is also the only
    // one given a time, so the others show "-" in that column.
    spec.files[0].sector_crc = true;
    spec.files[0].file_time = (1600000000ull + 11644473600ull) * 10000000ull;
    mpqf::Archive built;
    std::string archive = write_archive("a.mpq", spec, &built);
    Result r = host(with_plugin({"list", "-v", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Rows split at runs of two spaces: size, packed, ratio, time, methods, flags, name.
    std::istringstream in(r.out);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        // Splits a line at runs of two or more spaces. Single spaces stay inside a field, as in
        // "DCL (imploded)" or "2020-09-13 12:26:40". Padding at the start gives an empty piece,
        // which is dropped, and one stray leading space is cut from a field.
        for (size_t at = 0; at < line.size();) {
            size_t gap = line.find("  ", at);
            std::string f = line.substr(at, gap == std::string::npos ? gap : gap - at);
            if (!f.empty()) fields.push_back(f.substr(f.find_first_not_of(' ')));
            if (gap == std::string::npos) break;
            // If only spaces remain, find_first_not_of returns npos, which is not below
            // line.size(), so the loop ends.
            at = line.find_first_not_of(' ', gap);
        }
        rows.push_back(fields);
    }
    ASSERT_EQ(rows.size(), 6u) << r.out; // heading, four files (by name, case ignored), summary
    auto packed = [&](const std::string &name) {
        return std::to_string(built.find(name)->stored_size);
    };
    // The stored size as a whole percentage of the file size, rounded down. The product is taken
    // in 64 bits so that it cannot overflow for larger files. The file must not be empty, as its
    // size is the divisor.
    auto ratio = [&](const std::string &name) {
        const mpqf::BlockInfo *b = built.find(name);
        return std::to_string(uint64_t(b->stored_size) * 100 / b->file_size) + "%";
    };
    // The heading is compared as a row like the others. The order is alpha, Beta, gamma, Zeta,
    // which holds only if letter case is ignored: in byte order the capitals would come first. The
    // sizes add up to 5000 + 6000 + 3000 + 9000 = 23000.
    const std::vector<std::vector<std::string>> want = {
        {"size", "packed", "ratio", "time", "methods", "flags", "name"},
        {"5000", "5000", "100%", "-", "stored", "-", "alpha.dat"},
        {"6000", packed("Beta.imp"), ratio("Beta.imp"), "-", "DCL (imploded)", "-", "Beta.imp"},
        {"3000", packed("gamma.one"), ratio("gamma.one"), "-", "PKWARE DCL",
         "encrypted, single unit", "gamma.one"},
        {"9000", packed("Zeta.txt"), ratio("Zeta.txt"), "2020-09-13 12:26:40", "zlib",
         "encrypted, key adjusted, checksums", "Zeta.txt"},
        {"4 files, 23000 bytes"},
    };
    EXPECT_EQ(rows, want) << r.out;
}

TEST_F(MpqHost, ListingAndExtractionAgreeOnFoldersAndPatterns) {
    mpqf::ArchiveSpec spec;
    // The same folder in three spellings. The listing and the files on disk must both treat it as
    // one folder under the first spelling, "Data", even on a file system where the three would be
    // different folders.
    spec.files = {file("Data\\one.wav", mpqf::game_record_bytes(100, 1)),
                  file("DATA\\two.txt", mpqf::text_bytes(200, 2)),
                  file("data\\Sub\\three.wav", mpqf::game_record_bytes(300, 3)),
                  file("top.wav", mpqf::game_record_bytes(400, 4))};
    std::string archive = write_archive("a.mpq", spec);
    // One folder, spelled as the list file first spells it.
    Result r = host(with_plugin({"list", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Rows of files come before rows of folders, so top.wav precedes Data/. The summary counts the
    // one file at the top and leaves the three others to the count for the folder.
    EXPECT_EQ(r.out, "         400  top.wav\n     3 files  Data/\n"
                     "1 file, 400 bytes, 1 folder with 3 files inside\n");
    // With -r a pattern without '/' looks into every folder.
    r = host(with_plugin({"list", "-r", archive, "*.WAV"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "         100  Data/one.wav\n         300  Data/Sub/three.wav\n"
                     "         400  top.wav\n3 files, 800 bytes\n");
    fs::path out = root / "out";
    r = host(with_plugin({"extract", archive, out.string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(out), (std::set<std::string>{"Data", "Data/one.wav", "Data/two.txt", "Data/Sub",
                                                "Data/Sub/three.wav", "top.wav"}));
    // Extraction takes a pattern as list -r does: without '/' in every
    // folder, with '/' from the top.
    const struct {
        const char *pattern;
        std::set<std::string> written;
    } patterns[] = {
        {"*.wav", {"Data", "Data/one.wav", "Data/Sub", "Data/Sub/three.wav", "top.wav"}},
        {"three.WAV", {"Data", "Data/Sub", "Data/Sub/three.wav"}},
        {"data/*.txt", {"Data", "Data/two.txt"}},
    };
    for (const auto &c : patterns) {
        SCOPED_TRACE(c.pattern);
        fs::path dir = root / "by-pattern";
        // Empties the target between patterns, as files left from the last one would show up in
        // the tree.
        fs::remove_all(dir);
        r = host(with_plugin({"extract", archive, dir.string(), c.pattern}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree(dir), c.written);
    }
}

// A folder given as the archive must be recognised as such, with this one line for each command,
// and not be reported as a damaged archive.
TEST_F(MpqHost, AFolderIsADirectory) {
    for (const char *command : {"info", "list", "verify"}) {
        SCOPED_TRACE(command);
        Result r = host(with_plugin({command, root.string()}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mpqhost: " + root.string() + ": is a directory\n");
    }
}

// ---- archives behind other data and protected tables, read by the tool's own tables ----

// Four files: three named by the list file (one encrypted under the
// adjusted key, which takes the position counted from the archive header)
// and one that only the tables show, with CRC32 and MD5 records: it is
// read by its handle, under the placeholder name of its block.
mpqf::ArchiveSpec placement_spec() {
    mpqf::ArchiveSpec spec = attributed(mpqf::ArchiveSpec{}, mpqf::A_CRC32 | mpqf::A_MD5);
    spec.files = {file("readme.txt", mpqf::text_bytes(1500, 1)),
                  file("data\\a.bin", mpqf::game_record_bytes(20000, 2)),
                  file("enc.txt", mpqf::text_bytes(9000, 3), mpqf::Storage::Sectored,
                       mpqf::Packing::Zlib, mpqf::Key::NameAdjusted),
                  file("hidden.bin", mpqf::game_record_bytes(700, 4))};
    // Takes hidden.bin out of the list file. As the fourth file it has block 3, so it appears as
    // File00000003.xxx.
    spec.files.back().in_listfile = false;
    return spec;
}
// The end of what verify prints for this archive, after the path. 1500 + 20000 + 9000 + 700 bytes
// make 31200. The hidden file is included, so the text also shows that it was found and checked.
const char *const placement_checked = "4 files read (31200 bytes); 4 matched their CRC32 and MD5\n";
// What info prints about the hidden file. It has no line end, so that each test can add one and
// thereby check that nothing follows on the same line.
const char *const placement_hidden =
    "named from content: 0 of 1 unnamed file, from 4 read (31200 bytes, 2 path-like strings "
    "tried)\nplaceholders:    1 file";

// Overwrites four bytes at the given position in the machine's own byte order, which on a
// little-endian machine is that of the archive's fields. The position plus 4 must lie within the
// vector, as there is no check.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

// Puts one and the same archive behind three kinds of leading data and expects the same files,
// sums and key from each. Positions inside the archive count from its own header, so each one has
// to be shifted by where the archive starts.
TEST_F(MpqHost, AnArchiveBehindOtherDataIsReadFromItsStart) {
    mpqf::Archive built = mpqf::build(placement_spec());
    std::vector<uint8_t> user_data(16, 0);
    memcpy(user_data.data(), "MPQ\x1B", 4);
    put32(user_data, 4, 0x100); // its data
    // 0x210 is 528, or 512 + 16, so a search that looks for a header only at multiples of 512
    // would miss the archive. The distance in this field has to be followed.
    put32(user_data, 8, 0x210); // the distance to the archive header, off the 512-byte grid
    put32(user_data, 12, 16);   // itself
    std::vector<uint8_t> map_block(512, 0);
    memcpy(map_block.data(), "HM3W", 4);
    struct Case {
        const char *what;
        std::vector<uint8_t> lead; // up to `at`, then the archive
        size_t at;
        std::string start;
    };
    const Case cases[] = {
        {"a prefix", std::vector<uint8_t>(0x400, 'x'), 0x400,
         "archive start:   1024 bytes into the file (behind other data)\n"},
        {"a user-data header", user_data, 0x210,
         "archive start:   528 bytes into the file (behind a user-data header at 0)\n"},
        {"a Warcraft III map block", map_block, 0x200,
         "archive start:   512 bytes into the file (behind a Warcraft III map block; read in "
         "the 32-byte layout)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The bytes between the end of the lead and the archive stay zero. The user-data header
        // has 16 bytes, for example, and the archive starts at 528.
        std::vector<uint8_t> bytes(c.at + built.bytes.size(), 0);
        std::copy(c.lead.begin(), c.lead.end(), bytes.begin());
        std::copy(built.bytes.begin(), built.bytes.end(), bytes.begin() + long(c.at));
        const std::string archive = (root / "placed.mpq").string();
        ASSERT_TRUE(mpqf::write_file(archive, bytes));

        Result r = host(with_plugin({"info", archive}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.start + "format version:  0\n", 0), 0u) << r.out;
        // The expected line shows the position counted from the archive header and then, in
        // brackets, the position in the file. For an archive at 1024, a table at 32000 would read
        // "32000 (33024 in the file)".
        auto table = [&](const char *which, uint32_t count, uint64_t pos) {
            return std::string(which) + std::to_string(count) + " entries at " +
                   std::to_string(pos) + " (" + std::to_string(pos + c.at) + " in the file)\n";
        };
        EXPECT_NE(r.out.find("archive size:    " + std::to_string(built.bytes.size()) + " bytes"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(
            r.out.find(table("hash table:      ", built.hash_table_size, built.hash_table_pos) +
                       table("block table:     ", built.block_table_size, built.block_table_pos)),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("(attributes):    CRC32, MD5\nfiles listed:    3\n" +
                             std::string(placement_hidden) + "\n"),
                  std::string::npos)
            << r.out;

        r = host(with_plugin({"verify", archive}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, archive + ": " + placement_checked);

        // The encrypted file's methods need its key, whose position counts
        // from the archive header.
        r = host(with_plugin({"list", "-rv", archive}));
        ASSERT_EQ(r.status, 0) << r.err;
        // The packed size is right-aligned in 12 columns like the size, so the expected text has
        // to fill up with 12 minus its length in spaces.
        const std::string packed = std::to_string(built.find("enc.txt")->stored_size);
        EXPECT_NE(r.out.find("        9000  " + std::string(12 - packed.size(), ' ') + packed),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  zlib  encrypted, key adjusted  enc.txt\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find('?'), std::string::npos) << r.out;

        const fs::path out = root / "out";
        fs::remove_all(out);
        r = host(with_plugin({"extract", archive, out.string()}));
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::vector<uint8_t>> want = expected_files(placement_spec());
        // The hidden file is written under its placeholder, so the expected map is renamed to
        // match. Its content stays the same.
        want["File00000003.xxx"] = want["hidden.bin"];
        want.erase("hidden.bin");
        EXPECT_EQ(files_below(out), want);

        // The plain reading looks at the start of the file only, as the plugin does.
        r = host(with_plugin({"--plain", "info", archive}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Two lines are expected in this order: first what is wrong in plain terms, then why the
        // plain reading cannot open the file. The text stops at "it lies behind ", since the rest
        // differs from case to case.
        EXPECT_EQ(r.err.rfind("mpqhost: " + archive + ": no MPQ header at the start of the file\n" +
                                  "mpqhost: " + archive +
                                  ": the plain reading does not open it: "
                                  "it lies behind ",
                              0),
                  0u)
            << r.err;
        r = host(with_plugin({"--plain", "verify", archive}));
        EXPECT_EQ(r.status, 1);
    }

    // Without the extension positions wrap at 4 GiB: a hash table moved
    // into the prefix, 0x300 bytes before the header.
    std::vector<uint8_t> bytes(0x400 + built.bytes.size(), 0);
    std::copy(built.bytes.begin(), built.bytes.end(), bytes.begin() + 0x400);
    const size_t hash_bytes = 16 * size_t(built.hash_table_size);
    // The copy goes to 0x100 and the header is at 0x400, so the table may take up to 0x300 bytes
    // before it would run into the header.
    ASSERT_LE(hash_bytes, 0x300u);
    std::copy_n(built.bytes.begin() + long(built.hash_table_pos), hash_bytes,
                bytes.begin() + 0x100);
    // Offset 16 of the header holds the position of the hash table. 0xFFFFFD00 is -0x300 in 32
    // bits: 0x400 + 0xFFFFFD00 = 0x100000100, which wraps to 0x100, the place of the copy. That is
    // the 256 expected in the output.
    put32(bytes, 0x400 + 16, 0xFFFFFD00);
    std::string archive = (root / "before.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, bytes));
    Result r = host(with_plugin({"info", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("hash table:      " + std::to_string(built.hash_table_size) +
                         " entries at 4294966528 (256 in the file)\n"),
              std::string::npos)
        << r.out;
    r = host(with_plugin({"verify", archive}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, archive + ": " + placement_checked);

    // At the start of the file nothing changes.
    archive = (root / "start.mpq").string();
    ASSERT_TRUE(mpqf::write_file(archive, built.bytes));
    r = host(with_plugin({"info", archive}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("format version:  0\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("hash table:      " + std::to_string(built.hash_table_size) +
                         " entries at " + std::to_string(built.hash_table_pos) + "\n"),
              std::string::npos)
        << r.out;
}

// Changes one field at a time in the way protected archives do and expects info to name the
// change, while the files still read and match their sums. The same changes make the plain reading
// fail, which shows that each one really matters.
TEST_F(MpqHost, ProtectedTablesAreReadTheWayThePluginReadsThem) {
    const mpqf::Archive built = mpqf::build(placement_spec());
    // Two of the cases depend on this. A block count that is too high must run past the end of the
    // file, and a table appended at the end must be cut off by it.
    ASSERT_EQ(built.block_table_pos + 16 * built.block_table_size, built.bytes.size())
        << "the block table is not the archive's last part";
    const uint32_t hash_n = built.hash_table_size, block_n = built.block_table_size;
    const uint32_t readme = built.find("readme.txt")->block_index;
    // Writes a number the way info does, in hexadecimal without leading zeros, so that the
    // expected texts can be put together from the built archive.
    auto hex = [](uint32_t v) {
        char t[16];
        snprintf(t, sizeof t, "0x%x", v);
        return std::string(t);
    };
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> edit;
        std::string trick;
    };
    const Case cases[] = {
        {"junk in the hash count", [&](auto &b) { put32(b, 24, hash_n | 0x10000000); },
         "hash table size " + hex(hash_n | 0x10000000) + " read as " + hex(hash_n)},
        {"junk in the block count", [&](auto &b) { put32(b, 28, block_n | 0xF0000000); },
         "block table size " + hex(block_n | 0xF0000000) + " read as " + hex(block_n)},
        {"a block count past the end", [&](auto &b) { put32(b, 28, block_n + 3); },
         "block table cut short, size " + hex(block_n + 3) + " read as " + hex(block_n)},
        {"a hash table cut by the end of the file",
         [&](auto &b) {
             // Taken as a copy first, because inserting a range of a vector into that same vector
             // is not allowed. The bytes stay encrypted; the key comes from a fixed text and not
             // from the position, so the table can be moved as it is.
             const std::vector<uint8_t> table(b.begin() + long(built.hash_table_pos),
                                              b.begin() + long(built.hash_table_pos + 16 * hash_n));
             put32(b, 16, uint32_t(b.size()));
             // The header now claims twice as many entries as follow before the end of the file,
             // so half of the claimed table is missing and the size must fall back to the true
             // one.
             put32(b, 24, 2 * hash_n);
             b.insert(b.end(), table.begin(), table.end());
         },
         "hash table cut short, size " + hex(2 * hash_n) + " read as " + hex(hash_n)},
        // The version says 1, the size 32: no extension, so the file data
        // at 40 are no high position words (no trick: the plain layout).
        {"a 32-byte header of version 1",
         [&](auto &b) {
             // The bytes at 40 must not all be zero. If they were, a reader that wrongly took them
             // as high position words would still get the right positions, and the case would show
             // nothing.
             ASSERT_NE(b[40] | b[41] | b[42] | b[43], 0);
             b[12] = 1;
         },
         ""},
        {"junk in a block index",
         [&](auto &b) {
             // The entry of readme.txt, 16 bytes for each slot, with its block index in the last
             // four bytes. The table must be decrypted as a whole before this field can be read,
             // and encrypted again with the same key afterwards.
             uint8_t *e =
                 b.data() + built.hash_table_pos + 16 * built.find("readme.txt")->hash_slot;
             const uint32_t key = mpqf::hash_string("(hash table)", 3);
             mpqf::decrypt(b.data() + built.hash_table_pos, 16 * size_t(hash_n), key);
             uint32_t index;
             memcpy(&index, e + 12, 4);
             // Sets the top bit, so the number as it stands lies far beyond the block table, while
             // its low bits still name the right block.
             index |= 0x80000000;
             memcpy(e + 12, &index, 4);
             mpqf::encrypt(b.data() + built.hash_table_pos, 16 * size_t(hash_n), key);
         },
         "block index " + hex(readme | 0x80000000) + " read as " + hex(readme)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the sound archive, so the changes do not pile up.
        std::vector<uint8_t> bytes = built.bytes;
        c.edit(bytes);
        const std::string archive = (root / "protected.mpq").string();
        ASSERT_TRUE(mpqf::write_file(archive, bytes));

        Result r = host(with_plugin({"info", archive}));
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.trick.empty()) {
            EXPECT_EQ(r.out.find("protected:"), std::string::npos) << r.out;
        } else {
            // The line must come directly before the one on the list file, and it must give this
            // trick alone.
            EXPECT_NE(r.out.find("\nprotected:       " + c.trick + "\nlist file:"),
                      std::string::npos)
                << r.out;
        }
        const std::string hidden = placement_hidden;
        EXPECT_NE(r.out.find("\n" + hidden + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("tables:"), std::string::npos) << r.out;

        r = host(with_plugin({"verify", archive}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, archive + ": " + placement_checked);

        // The plain reading takes the fields as they stand, and so does the
        // tool: the plugin refuses the counts, and the index leads nowhere.
        r = host(with_plugin({"--plain", "info", archive}));
        EXPECT_EQ(r.out.find("protected:"), std::string::npos) << r.out;
        r = host(with_plugin({"--plain", "verify", archive}));
        EXPECT_EQ(r.status, 1) << r.out;
    }
}

// A Warcraft III map with garbage in hash slots 0 to 8 (as some map
// editors leave them): the garbage block indexes have junk in their high
// bits, and their low bits lie past the block table as well, so dropping
// the junk changes nothing that is read, and no trick is told. One such
// index whose low bits name a block is told.
TEST_F(MpqHost, InfoTellsOnlyTricksThatChangeWhatIsRead) {
    mpqf::ArchiveSpec spec = placement_spec();
    // A fixed table of 16 slots, so that the sizes used for decrypting and for going through the
    // slots below are known.
    spec.hash_table_size = 16;
    const mpqf::Archive built = mpqf::build(spec);
    const uint32_t readme = built.find("readme.txt")->block_index;
    for (bool leads_to_a_block : {false, true}) {
        SCOPED_TRACE(leads_to_a_block);
        std::vector<uint8_t> bytes(512 + built.bytes.size(), 0);
        memcpy(bytes.data(), "HM3W", 4);
        memcpy(bytes.data() + 512, built.bytes.data(), built.bytes.size());
        uint8_t *table = bytes.data() + 512 + built.hash_table_pos;
        const uint32_t key = mpqf::hash_string("(hash table)", 3);
        // 16 entries of 16 bytes. The table has to be readable here, because the loop must tell
        // free slots from used ones.
        mpqf::decrypt(table, 16 * 16, key);
        int filled = 0;
        uint32_t first = 0;
        for (uint32_t slot = 0; slot <= 8; slot++) {
            uint8_t *e = table + 16 * slot;
            uint32_t index;
            memcpy(&index, e + 12, 4);
            // A block index of 0xFFFFFFFF marks a slot that was never used. Used slots are passed
            // over, so the entries of the real files stay intact.
            if (index != 0xFFFFFFFF) continue;
            // The last word is the block index. Without its high bits it is 0x40 plus the slot, so
            // 64 to 72, still far past a block table with a handful of entries.
            uint32_t garbage[4] = {0x9E3779B9u * (slot + 1), 0x7F4A7C15u * (slot + 3),
                                   0x0409 | 0x77 << 16, 0x50000040u + slot};
            // The third slot filled gets an index whose low bits name the block of readme.txt.
            // This entry does lead somewhere once the high bits are dropped, so it is the one that
            // info must tell.
            if (leads_to_a_block && filled == 2) garbage[3] = 0x20000000u | readme;
            if (filled == (leads_to_a_block ? 2 : 0)) first = garbage[3];
            memcpy(e, garbage, 16);
            filled++;
        }
        // With fewer than three free slots the special entry above would not have been written,
        // and the test would look for a line that cannot be there.
        ASSERT_GE(filled, 3);
        mpqf::encrypt(table, 16 * 16, key);
        const std::string archive = (root / "map.w3x").string();
        ASSERT_TRUE(mpqf::write_file(archive, bytes));

        Result r = host(with_plugin({"info", archive}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("behind a Warcraft III map block"), std::string::npos) << r.out;
        if (leads_to_a_block) {
            char trick[80];
            snprintf(trick, sizeof trick, "\nprotected:       block index 0x%x read as 0x%x\n",
                     first, readme);
            EXPECT_NE(r.out.find(trick), std::string::npos) << r.out;
            // The first and the last place where the word occurs are the same, so there is exactly
            // one such line although other slots hold garbage too.
            EXPECT_EQ(r.out.find("protected:"), r.out.rfind("protected:")) << r.out;
        } else {
            EXPECT_EQ(r.out.find("protected:"), std::string::npos) << r.out;
        }
        EXPECT_NE(r.out.find(std::string("\n") + placement_hidden + "\n"), std::string::npos)
            << r.out;
        r = host(with_plugin({"verify", archive}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, archive + ": " + placement_checked);
    }
}

// A Warcraft III map whose list file names three files it does not hold,
// with "(attributes)". A listed name that a hash entry does carry, but
// that leads the plugin nowhere (its block index lies past the block
// table), is in the archive and unreadable: a failure.
TEST_F(MpqHost, AStaleListFileOfAMapFailsNothing) {
    mpqf::ArchiveSpec spec = attributed(mpqf::ArchiveSpec{}, mpqf::A_CRC32 | mpqf::A_MD5);
    spec.files = {file("war3map.j", mpqf::text_bytes(4000, 1)),
                  file("war3map.w3e", mpqf::game_record_bytes(9000, 2)),
                  file("war3map.doo", mpqf::game_record_bytes(3000, 3))};
    const std::string listed = "war3map.j\r\nwar3map.w3e\r\nwar3map.doo\r\nwar3map.wts\r\n"
                               "war3map.shd\r\nwar3mapMisc.txt\r\n";
    // Listed in sorted order, as the messages are expected in that order and not in that of the
    // list file.
    const std::string stale[] = {"war3map.shd", "war3map.wts", "war3mapMisc.txt"};
    for (bool unreachable : {false, true}) {
        SCOPED_TRACE(unreachable);
        mpqf::ArchiveSpec s = spec;
        s.listfile_text = listed + (unreachable ? "war3map.mmp\r\n" : "");
        // Places an entry by hand: the slot is the first hash cut to the table size, the next two
        // hashes identify the name, and 0x7000 is a block index far past the table. The name is
        // thus found by a lookup, but there is no file behind it.
        if (unreachable)
            s.raw_hash_entries = {{mpqf::hash_string("war3map.mmp", 0) & 15,
                                   mpqf::hash_string("war3map.mmp", 1),
                                   mpqf::hash_string("war3map.mmp", 2), 0, 0, 0x7000, true}};
        // Must stay 16, as the slot above is computed with & 15.
        s.hash_table_size = 16;
        const mpqf::Archive built = mpqf::build(s);
        std::vector<uint8_t> bytes(512 + built.bytes.size(), 0);
        memcpy(bytes.data(), "HM3W", 4);
        memcpy(bytes.data() + 512, built.bytes.data(), built.bytes.size());
        const std::string archive = (root / "map.w3x").string();
        ASSERT_TRUE(mpqf::write_file(archive, bytes));

        // The notes on names that are merely out of date, one line each. They appear in both runs,
        // whatever else fails.
        std::string said;
        for (const std::string &n : stale)
            said += "mpqhost: " + archive + ": " + n +
                    ": not in the archive, though its list file names it; skipped\n";
        const std::string failure =
            "mpqhost: " + archive +
            ": war3map.mmp: FAILED: missing: listed but not in the archive\n";
        Result r = host(with_plugin({"verify", archive}));
        EXPECT_EQ(r.status, unreachable ? 1 : 0) << r.err;
        // The failure comes before the notes, though its name was added at the end of the list
        // file.
        EXPECT_EQ(r.err, (unreachable ? failure : "") + said);
        // The entry that leads nowhere counts as a file read and failed, so there are 4 files
        // instead of 3, while the bytes stay at 4000 + 9000 + 3000 = 16000.
        EXPECT_EQ(r.out, archive + ": " + (unreachable ? "4" : "3") +
                             " files read (16000 bytes); 3 matched their CRC32 and MD5, " +
                             (unreachable ? "1 failed, " : "") +
                             "3 listed but not in the archive\n");

        // A target of its own for each run, so the second tree cannot be filled by files from the
        // first.
        const fs::path out = root / (unreachable ? "out2" : "out1");
        r = host(with_plugin({"extract", archive, out.string()}));
        EXPECT_EQ(r.status, unreachable ? 1 : 0) << r.err;
        EXPECT_EQ(r.out, "extracted 3 files (16000 bytes) into " + out.string() +
                             (unreachable ? ", 1 failed" : "") +
                             ", 3 listed but not in the archive\n");
        EXPECT_EQ(tree(out), (std::set<std::string>{"war3map.doo", "war3map.j", "war3map.w3e"}));
    }
}

// The plain reading refuses the archives of real games (replays behind a
// user-data header, Warcraft III maps behind a map header, often with
// protected tables and other methods): every command says why, from the
// tool's own reading of the tables, and that the default reading opens
// the archive. A file that is no archive in any reading gets no reason.
TEST_F(MpqHost, ThePlainReadingSaysWhyItRefuses) {
    mpqf::ArchiveSpec spec = placement_spec();
    // A packing method the plain reading does not unpack. It adds one more reason to the expected
    // message, beside the place of the archive and its tables.
    spec.files.push_back(file("war3map.j", mpqf::text_bytes(6000, 9), mpqf::Storage::Sectored,
                              mpqf::Packing::Bzip2));
    const mpqf::Archive built = mpqf::build(spec);
    const uint32_t hash_n = built.hash_table_size;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string why; // empty: no reason
    };
    std::vector<uint8_t> replay(1024, 0);
    memcpy(replay.data(), "MPQ\x1B", 4);
    put32(replay, 4, 0x200);
    // The distance from the start of the file to the archive header, equal to the size of the
    // leading part, since the archive is appended right behind it.
    put32(replay, 8, 1024);
    replay.insert(replay.end(), built.bytes.begin(), built.bytes.end());
    std::vector<uint8_t> map(512, 0);
    memcpy(map.data(), "HM3W", 4);
    map.insert(map.end(), built.bytes.begin(), built.bytes.end());
    // The count of hash entries is at offset 24 of the archive header, which starts at 512 in this
    // file. The high bit added here is what the message calls protected.
    put32(map, 512 + 24, hash_n | 0x10000000);
    char trick[80];
    snprintf(trick, sizeof trick, "hash table size 0x%x read as 0x%x", hash_n | 0x10000000, hash_n);
    const std::string bzip2 = "its files are packed with methods it does not unpack (bzip2)";
    const std::string opens = "; the default reading (without --plain) opens it";
    const Case cases[] = {
        {"a replay", replay,
         "it lies behind a user-data header at 0, 1024 bytes into the file; " + bzip2},
        {"a protected map", map,
         "it lies behind a Warcraft III map header, 512 bytes into the file; its tables are "
         "protected (" +
             std::string(trick) + "); " + bzip2},
        {"no archive", mpqf::random_bytes(3000, 4), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = (root / "game.mpq").string();
        ASSERT_TRUE(mpqf::write_file(archive, c.bytes));
        // Without a reason the whole second line is left out, not just its end, as is expected for
        // the random bytes.
        const std::string because =
            c.why.empty() ? ""
                          : "mpqhost: " + archive +
                                ": the plain reading does not open it: " + c.why + opens + "\n";
        const std::string refused = "mpqhost: " + archive +
                                    ": not an MPQ archive the plugin can "
                                    "read\n" +
                                    because;
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"verify", archive},
                                                   {"list", archive},
                                                   {"cat", archive, "readme.txt"},
                                                   {"extract", archive, (root / "out").string()}}) {
            SCOPED_TRACE(args[0]);
            // --plain goes before the command, next to the --plugin option that with_plugin adds
            // in front.
            std::vector<std::string> plain = {"--plain"};
            plain.insert(plain.end(), args.begin(), args.end());
            Result r = host(with_plugin(plain));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, refused);
            // An archive that is refused must not leave an empty target folder behind. This holds
            // for extract, and for the others as they have no target.
            EXPECT_FALSE(fs::exists(root / "out"));
            if (c.why.empty()) continue;
            // The same command without --plain has to succeed, or the advice at the end of the
            // message would be wrong.
            r = host(with_plugin(args));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("plain reading"), std::string::npos) << r.err;
            // The default reading of extract has just made this folder. It must go, because the
            // next check expects it to be absent.
            fs::remove_all(root / "out");
        }
        Result r = host(with_plugin({"--plain", "info", archive}));
        EXPECT_EQ(r.status, 1);
        // info looks at the header itself and does not go through the plugin's opening of the
        // archive, so its first line differs from that of the other commands while the reason that
        // follows is the same.
        EXPECT_EQ(r.err,
                  "mpqhost: " + archive + ": no MPQ header at the start of the file\n" + because);
        EXPECT_EQ(fs::exists(root / "out"), false);
    }
}

} // namespace
