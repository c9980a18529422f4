// SPDX-License-Identifier: Zlib
// Support for tests that run the command-line tools as a user does: a
// subprocess with arguments, its standard output, standard error and exit
// status; test data; and the files a run leaves on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tools_test {

namespace fs = std::filesystem;

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

struct Run {
    std::vector<std::pair<std::string, std::string>> env = {}; // set in the child
    std::string cwd = {};       // working folder of the child (default: ours)
    std::string stdout_to = {}; // a file for standard output instead of a pipe
    // With the tools' stall hook set in `env` (MPQ_TOOLS_TEST_STALL): once
    // the child's standard error says "stalled", `at_stall` is called and
    // then this signal is sent to the child.
    int on_stall = 0;
    std::function<void()> at_stall = {};
};

// Runs `program` (a path, or a name looked up in PATH) with pipes for its
// output, so that neither stream is a terminal, and standard input from
// /dev/null. MPQ_DEVELOPER and MPQHOST_FAKE_MODE are cleared in the child
// before `env` is applied.
Result run(const std::string &program, const std::vector<std::string> &args, const Run &how = {});

// Runs `program` on a pseudo-terminal of `columns` columns: standard output
// and standard error are both the terminal, and `out` gets all it printed.
Result run_pty(const std::string &program, const std::vector<std::string> &args,
               unsigned short columns = 80);

std::vector<uint8_t> read_bytes(const fs::path &p);
void write_bytes(const fs::path &p, const std::vector<uint8_t> &data); // makes the folders
std::string as_text(const std::vector<uint8_t> &v);

// Every path below `root` (files, folders, links), relative to it.
std::set<std::string> tree(const fs::path &root);
// The regular files below `root` with their contents.
std::map<std::string, std::vector<uint8_t>> files_below(const fs::path &root);

// A fresh folder under /tmp for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    fs::path root;
};

} // namespace tools_test
