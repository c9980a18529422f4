// SPDX-License-Identifier: Zlib
// The tools' handling of SIGINT, SIGTERM and SIGHUP; see interrupt.h.
#include "tools/interrupt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mpqtool {

namespace {

// What the handler reads: fixed buffers, written only with the signals held.
char g_tool[32];
char g_name[4096];  // the unfinished file's name in g_dirfd, or empty
char g_shown[4200]; // "; removed the unfinished PATH\n"
int g_dirfd = AT_FDCWD;
volatile sig_atomic_t g_armed = 0;
bool g_tty = false; // standard error is a terminal: a progress bar may be drawn
uint64_t g_stall = 0;

const int signals[] = {SIGINT, SIGTERM, SIGHUP};

void put(const char *text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

void on_signal(int sig) {
    const bool removed = g_armed && unlinkat(g_dirfd, g_name, 0) == 0;
    // Off the progress bar's line first.
    if (g_tty) put("\r\x1b[K");
    put(g_tool);
    put(": interrupted by ");
    put(sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    put(removed ? g_shown : "; nothing was left unfinished\n");
    _exit(128 + sig);
}

sigset_t the_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals)
        sigaddset(&set, s);
    return set;
}

void copy(char *to, size_t room, const std::string &from) {
    const size_t n = from.size() < room - 1 ? from.size() : room - 1;
    memcpy(to, from.data(), n);
    to[n] = '\0';
}

} // namespace

void interrupt_install(const char *tool) {
    HeldSignals held;
    copy(g_tool, sizeof g_tool, tool);
    g_tty = isatty(STDERR_FILENO);
    if (const char *stall = getenv("MPQ_TOOLS_TEST_STALL")) g_stall = strtoull(stall, nullptr, 10);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_mask = the_signals();
    for (int s : signals)
        sigaction(s, &sa, nullptr);
}

HeldSignals::HeldSignals() {
    const sigset_t set = the_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

HeldSignals::~HeldSignals() {
    const sigset_t set = the_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void interrupt_arm(int dirfd, const std::string &name, const std::string &shown) {
    copy(g_name, sizeof g_name, name);
    copy(g_shown, sizeof g_shown, "; removed the unfinished " + shown + "\n");
    g_dirfd = dirfd;
    g_armed = name.size() < sizeof g_name;
}

void interrupt_disarm() {
    g_armed = 0;
}

void interrupt_test_stall(uint64_t done) {
    if (!g_stall || done < g_stall) return;
    g_stall = 0;
    put("stalled\n");
    for (;;)
        pause();
}

} // namespace mpqtool
