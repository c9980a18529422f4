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
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
    return 80;
}

void draw() {
    double elapsed = now() - bar.start;
    double fraction = bar.total_bytes   ? static_cast<double>(bar.bytes) / bar.total_bytes
                      : bar.total_files ? static_cast<double>(bar.files) / bar.total_files
                                        : 1.0;
    if (fraction > 1) fraction = 1;
    char tail[160];
    snprintf(tail, sizeof tail, " %3d%%  %llu/%llu files  %s/%s  %s/s", (int)(fraction * 100),
             (unsigned long long)bar.files, (unsigned long long)bar.total_files,
             human(static_cast<double>(bar.bytes)).c_str(),
             human(static_cast<double>(bar.total_bytes)).c_str(),
             human(elapsed > 0 ? static_cast<double>(bar.bytes) / elapsed : 0).c_str());
    std::string line = std::string(bar.verb) + " [";
    int width = columns() - static_cast<int>(line.size()) - static_cast<int>(strlen(tail)) - 2;
    if (width < 10) width = 10;
    if (width > 40) width = 40;
    int full = static_cast<int>(fraction * width);
    line += std::string(full, '#') + std::string(width - full, '-') + "]" + tail;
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
