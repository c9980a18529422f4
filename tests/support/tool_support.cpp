// SPDX-License-Identifier: Zlib
// Subprocesses, test data and file trees for the tool tests; see
// tool_support.h.
#include "tests/support/tool_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tools_test {

namespace {

// Runs a program as a child process, collects what it prints, and supplies the files and folders
// that tests compare. The pipe and terminal runners both build an Argv, fork, hand the child to
// exec_child and read until its output ends; only then do they reap it and decode the status. Exit
// code 3 stays 3, death by SIGINT (2) becomes 130, and anything else gives -1.
int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// The pointers aim into words, so the program name goes in before any address is taken. Changing
// words later, or copying the struct, would leave them aimed at the wrong strings.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> pointers;
    Argv(const std::string &program, const std::vector<std::string> &args) : words(args) {
        words.insert(words.begin(), program);
        for (std::string &w : words)
            pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
};

// In the child: the environment, then the program. Never returns.
[[noreturn]] void exec_child(const Argv &argv, const Run &how) {
    unsetenv("MPQ_DEVELOPER");
    unsetenv("MPQHOST_FAKE_MODE");
    for (const auto &[k, v] : how.env)
        setenv(k.c_str(), v.c_str(), 1);
    // The folder changes before the exec, so a relative program path counts from how.cwd. Status
    // 126 reports failed setup, 127 a failed exec.
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(126);
    execvp(argv.pointers[0], argv.pointers.data());
    _exit(127);
}

} // namespace

Result run(const std::string &program, const std::vector<std::string> &args, const Run &how) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) abort();
    Argv argv(program, args);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (how.stdout_to.empty()) {
            dup2(out[1], 1);
        } else {
            // Opened before exec_child changes folder, so a relative path counts from the parent's
            // folder. The pipe stays empty but still ends when the child exits.
            int to = open(how.stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (to < 0) _exit(126);
            dup2(to, 1);
        }
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        exec_child(argv, how);
    }
    // The parent must drop its write ends, or read would never return 0 and the loop would not
    // finish.
    close(out[1]);
    close(err[1]);
    Result r;
    // Both pipes are polled together: draining one to its end first could leave the child blocked
    // on the other, full one.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    bool signalled = false;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) abort();
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
                // Searching all of r.err finds the mark even when two reads split it. The callback
                // runs before the signal, so it sees the disk while the child is still held; the
                // flag keeps both to one time.
                if (how.on_stall && !signalled && r.err.find("stalled\n") != std::string::npos) {
                    if (how.at_stall) how.at_stall();
                    kill(pid, how.on_stall);
                    signalled = true;
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = decode_status(wstatus);
    return r;
}

Result run_pty(const std::string &program, const std::vector<std::string> &args,
               unsigned short columns) {
    Argv argv(program, args);
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) abort();
    // A default Run adds no variables and keeps the folder. Both output streams arrive through
    // master, so r.err stays empty.
    if (pid == 0) exec_child(argv, Run{});
    Result r;
    for (;;) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the terminal's other side is closed
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = decode_status(wstatus);
    return r;
}

std::vector<uint8_t> read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &p, const std::vector<uint8_t> &data) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    ASSERT_TRUE(out.good()) << p;
}

std::string as_text(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}

std::set<std::string> tree(const fs::path &root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

std::map<std::string, std::vector<uint8_t>> files_below(const fs::path &root) {
    std::map<std::string, std::vector<uint8_t>> out;
    // Links are tested for separately because is_regular_file follows them to their target.
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[fs::relative(e.path(), root).string()] = read_bytes(e.path());
    return out;
}

void TempDirTest::SetUp() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/mpq-tools-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
}

void TempDirTest::TearDown() {
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace tools_test
