// SPDX-License-Identifier: Zlib
// The progress bar: one line on standard error, redrawn in place with a
// carriage return at most ten times a second, and once more when the job
// ends, followed by a line break.
#include "tools/mpqhost/progress.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace mpqhost {

namespace {

struct Bar {
    bool active = false;
    bool drawn = false; // a bar is on the current line of the terminal
    const char *verb = "";
    uint64_t total_files = 0, total_bytes = 0;
    uint64_t files = 0, bytes = 0;
    double start = 0, last_draw = 0;
};
Bar bar;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string human(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        u++;
    }
    char text[32];
    snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

int columns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void draw() {
    double elapsed = now() - bar.start;
    double fraction = bar.total_bytes   ? static_cast<double>(bar.bytes) / bar.total_bytes
                      : bar.total_files ? static_cast<double>(bar.files) / bar.total_files
                                        : 1.0;
    if (fraction > 1) fraction = 1;
    // The line stays below the terminal's width, so that it never wraps
    // (a line that fills the last column wraps on some terminals): the
    // rate, then the byte counts, then the file counts are left out while
    // the bar would be narrower than 10, and the bar itself shrinks to 1.
    char percent[16], counts[64], bytes[64], rate[32];
    snprintf(percent, sizeof percent, " %3d%%", (int)(fraction * 100));
    snprintf(counts, sizeof counts, "  %llu/%llu files", (unsigned long long)bar.files,
             (unsigned long long)bar.total_files);
    snprintf(bytes, sizeof bytes, "  %s/%s", human(static_cast<double>(bar.bytes)).c_str(),
             human(static_cast<double>(bar.total_bytes)).c_str());
    snprintf(rate, sizeof rate, "  %s/s",
             human(elapsed > 0 ? static_cast<double>(bar.bytes) / elapsed : 0).c_str());
    const std::string tails[] = {std::string(percent) + counts + bytes + rate,
                                 std::string(percent) + counts + bytes,
                                 std::string(percent) + counts, percent};
    const int room = columns() - 1;
    const std::string head = std::string(bar.verb) + " [";
    std::string tail;
    int width = 0;
    for (const std::string &t : tails) {
        tail = t;
        width = room - static_cast<int>(head.size() + 1 + t.size());
        if (width >= 10) break;
    }
    if (width > 40) width = 40;
    if (width < 1) width = 1;
    int full = static_cast<int>(fraction * width);
    std::string line = head + std::string(full, '#') + std::string(width - full, '-') + "]" + tail;
    if (static_cast<int>(line.size()) > room) line.resize(room > 0 ? room : 0);
    // Carriage return, the bar, and clear what an earlier longer line left.
    fprintf(stderr, "\r%s\x1b[K", line.c_str());
    fflush(stderr);
    bar.drawn = true;
    bar.last_draw = now();
}

void maybe_draw() {
    if (bar.active && now() - bar.last_draw >= 0.1) draw();
}

} // namespace

void progress_begin(const char *verb, uint64_t total_files, uint64_t total_bytes) {
    bar = Bar{};
    if (!isatty(STDERR_FILENO)) return;
    bar.active = true;
    bar.verb = verb;
    bar.total_files = total_files;
    bar.total_bytes = total_bytes;
    bar.start = now();
    draw();
}

void progress_bytes(uint64_t bytes) {
    bar.bytes += bytes;
    maybe_draw();
}

void progress_file_done(uint64_t unread) {
    bar.bytes += unread;
    bar.files++;
    maybe_draw();
}

void progress_end() {
    if (!bar.active) return;
    draw();
    fputc('\n', stderr);
    fflush(stderr);
    bar = Bar{};
}

void progress_suspend() {
    if (bar.active && bar.drawn) {
        fputs("\r\x1b[K", stderr);
        bar.drawn = false;
    }
}

void progress_resume() {
    if (bar.active) draw();
}

} // namespace mpqhost
