// SPDX-License-Identifier: Zlib
// The host engine side of mpqhost: plugin loading, the call gate and its
// builtins, host streams over files, and the archive helpers built on the
// operations table.
#include "tools/mpqhost/host.h"
#include "tools/mpqhost/plain_why.h"
#include "tools/mpqhost/progress.h"
#include "tools/mpqhost/tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace mpqhost {

namespace {

std::string g_archive; // what messages name: the archive (or the plugin while loading)
std::string g_file;    // and the file being read, if any
// While a file is looked up or read, the plugin's messages are gathered
// here (one entry per line) to be reported once with the outcome.
std::vector<std::string> *g_gathered = nullptr;
float g_developer = 0.0f;
float g_extended = 1.0f;
float g_unit_limit = 0.0f; // "mpq_unit_limit", MiB; 0: no limit
ArchiveOpener g_opener = nullptr;

std::string prefix() {
    std::string p;
    if (!g_archive.empty()) p += g_archive + ": ";
    if (!g_file.empty()) p += g_file + ": ";
    return p;
}

// A line of the plugin's as mpqhost shows it: the archive named once (the
// plugin names it in some messages, and mpqhost puts it before each), and
// the method of an unsupported compression mask said by name.
std::string explain(std::string line) {
    const std::string quoted = "\"" + g_archive + "\"";
    if (!g_archive.empty()) {
        size_t at = line.find(" in " + quoted);
        if (at != std::string::npos) line.erase(at, quoted.size() + 4);
    }
    const std::string unsupported = "unsupported decompression method - ";
    size_t at = line.find(unsupported);
    if (at != std::string::npos) {
        const char *hex = line.c_str() + at + unsupported.size();
        char *end = nullptr;
        unsigned long mask = strtoul(hex, &end, 16);
        if (end != hex && mask < 256) {
            char text[32];
            snprintf(text, sizeof text, "method 0x%02lx: ", mask);
            // The plain reading unpacks zlib and PKWARE DCL alone; every
            // other real method is left to the extended reading.
            const bool real = mask != 0 && !(mask & 0x04);
            line += " (" + std::string(text) + mpqf::method_name(uint8_t(mask)) +
                    (real ? "; the extended reading unpacks it)" : "; no archive tool writes it)");
        }
    }
    return line;
}

// The prefix for a line of the plugin's that may name the archive itself.
std::string prefix_for(const std::string &line) {
    if (!g_archive.empty() && line.find("\"" + g_archive + "\"") != std::string::npos)
        return g_file.empty() ? "" : g_file + ": ";
    return prefix();
}

// ---- builtins ----

// The builtins this host implements; a handle is the index here plus 1.
// Every other name gets the handle 0 from Plug_GetEngineFunction.
enum BuiltinId {
    BI_GetEngineFunction,
    BI_ExportToEngine,
    BI_ExportNative,
    BI_SysError,
    BI_ConPrint,
    BI_CvarGetFloat,
    BI_COUNT
};
struct BuiltinDef {
    const char *name;
    int arg_words;
};
const BuiltinDef builtins[BI_COUNT] = {
    {"Plug_GetEngineFunction", 1},
    {"Plug_ExportToEngine", 2},
    {"Plug_ExportNative", 2},
    {"Sys_Error", 1},
    {"Con_Print", 1},
    {"Cvar_GetFloat", 1},
};

void con_print(const char *text) {
    if (!text || !*text) return;
    // One line of ours per line of the plugin's, each naming what it is about.
    std::string s(text);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    size_t start = 0;
    for (;;) {
        size_t end = s.find('\n', start);
        std::string line = explain(s.substr(start, end == std::string::npos ? end : end - start));
        if (g_gathered)
            g_gathered->push_back(line);
        else
            report("%s%s", prefix_for(line).c_str(), line.c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

[[noreturn]] void sys_error(const char *text) {
    std::string s(text ? text : "(no text)");
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    report("%sfatal error from the plugin: %s", prefix().c_str(), s.c_str());
    fflush(stdout);
    fflush(stderr);
    // The plugin expects no return; nothing of its state may be used again.
    _exit(EXIT_FATAL);
}

// A text argument travels as a 64-bit word.
const char *text_arg(intptr_t word) {
    const char *text;
    memcpy(&text, &word, sizeof text);
    return text;
}

intptr_t host_gate(intptr_t handle, ...) {
    if (handle < 1 || handle > BI_COUNT) {
        report("%sthe plugin called an unknown builtin handle %ld", prefix().c_str(), (long)handle);
        fflush(stdout);
        _exit(EXIT_FATAL);
    }
    // Every builtin of this host takes one or two words; the first is a text.
    va_list ap;
    va_start(ap, handle);
    const char *text = text_arg(va_arg(ap, intptr_t));
    intptr_t second = builtins[handle - 1].arg_words > 1 ? va_arg(ap, intptr_t) : 0;
    va_end(ap);

    switch (handle - 1) {
    case BI_GetEngineFunction:
        if (!text) return 0;
        for (int i = 0; i < BI_COUNT; i++)
            if (strcmp(builtins[i].name, text) == 0) return i + 1;
        return 0;
    case BI_ExportToEngine:
        // Only "UpdateVideo" is exported, and this host never calls it.
        return 1;
    case BI_ExportNative:
        if (!text) return 0;
        if (strcmp(text, "FS_RegisterArchiveType_mpq") == 0 ||
            strcmp(text, "FS_RegisterArchiveType_MPQ") == 0) {
            if (second && !g_opener) g_opener = reinterpret_cast<ArchiveOpener>(second);
            return second ? 1 : 0;
        }
        if (strcmp(text, "UnsafeClose") == 0) return 1;
        return 0;
    case BI_SysError:
        sys_error(text);
    case BI_ConPrint:
        con_print(text);
        return 0;
    case BI_CvarGetFloat: {
        float v = !text                                 ? 0.0f
                  : strcmp(text, "developer") == 0      ? g_developer
                  : strcmp(text, "mpq_extended") == 0   ? g_extended
                  : strcmp(text, "mpq_unit_limit") == 0 ? g_unit_limit
                                                        : 0.0f;
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        return static_cast<intptr_t>(bits);
    }
    }
    return 0;
}

// ---- host streams over a file descriptor ----

struct FileStream {
    VFSStream vfs; // first: the plugin sees the record as a VFSStream
    int fd;
    uint64_t pos;
    uint64_t length;
};
static_assert(offsetof(FileStream, vfs) == 0);

FileStream *fs_of(VFSStream *s) {
    return reinterpret_cast<FileStream *>(s);
}

int32_t fs_readbytes(VFSStream *s, void *buffer, int32_t count) {
    FileStream *f = fs_of(s);
    if (count <= 0 || !buffer) return 0;
    int32_t done = 0;
    while (done < count) {
        if (f->pos > static_cast<uint64_t>(INT64_MAX)) break;
        ssize_t n = pread(f->fd, static_cast<uint8_t *>(buffer) + done,
                          static_cast<size_t>(count - done), static_cast<off_t>(f->pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<int32_t>(n);
        f->pos += static_cast<uint64_t>(n);
    }
    return done;
}

int32_t fs_writebytes(VFSStream *, const void *, int32_t) {
    return 0;
}

int32_t fs_seek(VFSStream *s, uint64_t pos) {
    // A position past the end is allowed, as on a file: reads there deliver 0.
    fs_of(s)->pos = pos;
    return 1;
}

uint64_t fs_tell(VFSStream *s) {
    return fs_of(s)->pos;
}
uint64_t fs_getlen(VFSStream *s) {
    return fs_of(s)->length;
}

int32_t fs_close(VFSStream *s) {
    FileStream *f = fs_of(s);
    close(f->fd);
    delete f;
    return 1;
}

void fs_flush(VFSStream *) {}

} // namespace

void set_context(const std::string &archive, const std::string &file) {
    g_archive = archive;
    g_file = file;
}

void report(const char *format, ...) {
    progress_suspend();
    va_list ap;
    va_start(ap, format);
    fputs("mpqhost: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    fflush(stderr);
    progress_resume();
}

void set_unit_limit(float mib) {
    g_unit_limit = mib;
}

bool extended_reading() {
    return g_extended != 0.0f;
}

bool load_plugin(const std::string &path, float developer, bool extended) {
    g_developer = developer;
    g_extended = extended ? 1.0f : 0.0f;
    set_context(path, "");
    // A bare file name means the file here, not a search of the library path.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        report("%s: cannot load the plugin: %s", path.c_str(), why ? why : "unknown error");
        return false;
    }
    auto dll_entry = reinterpret_cast<mpq_plugin::DllEntryFunc>(dlsym(lib, "dllEntry"));
    auto vm_main = reinterpret_cast<mpq_plugin::VmMainFunc>(dlsym(lib, "vmMain"));
    if (!dll_entry || !vm_main) {
        report("%s: not a plugin: dllEntry or vmMain is missing", path.c_str());
        return false;
    }
    dll_entry(host_gate);
    intptr_t ok = vm_main(0, BI_GetEngineFunction + 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (static_cast<int32_t>(ok) == 0 || !g_opener) {
        report("%s: the plugin did not register its archive opener", path.c_str());
        return false;
    }
    set_context("", "");
    // The library stays loaded for the life of the process.
    return true;
}

// What the plugin calls on an archive's stream.
const mpq_plugin::VFSStream FILE_STREAM_OPERATIONS = {
    fs_readbytes, fs_writebytes, fs_seek, fs_tell, fs_getlen, fs_close, fs_flush, 0,
};

namespace {
// A host stream over the regular file at `path`, or null with why not in
// `why` (errno's text, "is a directory", "not a regular file").
FileStream *open_file_stream(const std::string &path, std::string *why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open: ") + strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        close(fd);
        return nullptr;
    }
    FileStream *f = new FileStream{};
    f->vfs = FILE_STREAM_OPERATIONS;
    f->fd = fd;
    f->length = static_cast<uint64_t>(st.st_size);
    return f;
}
} // namespace

Archive *open_archive(const std::string &path) {
    set_context(path, "");
    std::string why;
    FileStream *f = open_file_stream(path, &why);
    if (!f) {
        report("%s: %s", path.c_str(), why.c_str());
        return nullptr;
    }
    Archive *a = g_opener(&f->vfs, path.c_str(), nullptr);
    if (!a) {
        // A refused stream stays the host's.
        fs_close(&f->vfs);
        report("%s: not an MPQ archive the plugin can read", path.c_str());
        if (!extended_reading()) {
            const std::string why = plain_refusal(path);
            if (!why.empty()) report("%s: %s", path.c_str(), why.c_str());
        }
        return nullptr;
    }
    return a;
}

bool opens_in_extended_reading(const std::string &path) {
    std::string why;
    FileStream *f = open_file_stream(path, &why);
    if (!f) return false;
    // The plugin reads "mpq_extended" when it opens an archive; what it
    // says meanwhile is not shown.
    const float was = g_extended;
    g_extended = 1.0f;
    std::vector<std::string> said;
    g_gathered = &said;
    Archive *a = g_opener(&f->vfs, path.c_str(), nullptr);
    g_gathered = nullptr;
    g_extended = was;
    if (!a) {
        fs_close(&f->vfs);
        return false;
    }
    close_archive(a);
    return true;
}

void close_archive(Archive *a) {
    if (a) a->funcs.ClosePath(a);
}

namespace {
int32_t collect(const char *name, uint64_t size, int64_t, void *context, Archive *) {
    static_cast<std::vector<Entry> *>(context)->push_back({name ? name : "", size});
    return 1;
}

} // namespace

std::vector<Entry> enumerate(Archive *a, const std::string &pattern) {
    std::vector<Entry> out;
    a->funcs.EnumerateFiles(a, pattern.c_str(), collect, &out);
    return out;
}

namespace {

// Gathers the plugin's messages while one file is worked on, and names
// that file in anything printed meanwhile (a fatal error).
struct Gather {
    std::vector<std::string> lines;
    explicit Gather(const std::string &file) {
        g_file = file;
        g_gathered = &lines;
    }
    ~Gather() {
        g_gathered = nullptr;
        g_file.clear();
    }
    // The gathered lines as one text, a line repeated in a row once with
    // how often it came ("... (the plugin said this 3 times)").
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < lines.size();) {
            size_t n = 1;
            while (i + n < lines.size() && lines[i + n] == lines[i])
                n++;
            if (!out.empty()) out += "; ";
            out += lines[i];
            if (n > 1) out += " (the plugin said this " + std::to_string(n) + " times)";
            i += n;
        }
        return out;
    }
};

} // namespace

Found find_file(Archive *a, const std::string &name) {
    Gather gather(name);
    FileLocation loc{};
    Found f;
    f.found = a->funcs.FindFile(a, &loc, name.c_str(), nullptr) != 0;
    f.why = gather.text();
    if (!f.why.empty()) f.found = false;
    if (f.found) {
        f.index = loc.index;
        f.size = loc.len;
    }
    return f;
}

namespace {

// Reads the file FindFile located (`found`: what it answered) through a
// stream, in chunks.
std::string read_located(Archive *a, bool found, FileLocation &loc, const Gather &gather,
                         const ChunkSink &sink) {
    std::string why;
    VFSStream *s = nullptr;
    if (!found) {
        why = "not found in the archive";
    } else if (!(s = a->funcs.OpenVFS(a, &loc, "rb"))) {
        why = "the plugin could not open it";
    } else {
        // Read in chunks, the way an engine streams a file, never whole.
        static uint8_t buffer[1 << 16];
        uint64_t len = loc.len, done = 0;
        while (done < len && why.empty()) {
            int32_t want = static_cast<int32_t>(std::min<uint64_t>(sizeof buffer, len - done));
            int32_t got = s->readbytes(s, buffer, want);
            if (got < 0 || got > want) {
                why = "the plugin's stream returned a bad count " + std::to_string(got);
                break;
            }
            if (got == 0) break;
            done += static_cast<uint64_t>(got);
            why = sink(buffer, static_cast<size_t>(got));
        }
        s->close(s);
        if (why.empty() && done < len)
            why = "short read: " + std::to_string(done) + " of " + std::to_string(len) + " bytes";
    }
    // The plugin's own words come first: they say what went wrong inside.
    std::string said = gather.text();
    if (!said.empty()) why = why.empty() ? said : said + "; " + why;
    return why;
}

// The first handle BuildHash hands out; 0 until one comes.
uintptr_t g_first_handle = 0;

int32_t take_handle(int32_t, const char *, void *, void *hashedresult) {
    if (!g_first_handle) g_first_handle = reinterpret_cast<uintptr_t>(hashedresult);
    return 1;
}

} // namespace

std::string read_file(Archive *a, const std::string &name, const ChunkSink &sink) {
    Gather gather(name);
    FileLocation loc{};
    const bool found = a->funcs.FindFile(a, &loc, name.c_str(), nullptr);
    return read_located(a, found, loc, gather, sink);
}

uintptr_t block_table_start(Archive *a) {
    g_first_handle = 0;
    if (!a->funcs.BuildHash) return 0;
    a->funcs.BuildHash(a, 0, take_handle);
    const uintptr_t handle = g_first_handle;
    if (!handle) return 0;
    const Found f = find_handle(a, handle, "(a listed file)");
    if (!f.found || f.index < 0) return 0;
    return handle - 16 * uintptr_t(f.index);
}

Found find_handle(Archive *a, uintptr_t handle, const std::string &shown) {
    Gather gather(shown);
    FileLocation loc{};
    Found f;
    f.found = a->funcs.FindFile(a, &loc, nullptr, reinterpret_cast<void *>(handle)) != 0;
    f.why = gather.text();
    if (!f.why.empty()) f.found = false;
    if (f.found) {
        f.index = loc.index;
        f.size = loc.len;
    }
    return f;
}

std::string read_handle(Archive *a, uintptr_t handle, const std::string &shown,
                        const ChunkSink &sink) {
    Gather gather(shown);
    FileLocation loc{};
    const bool found = a->funcs.FindFile(a, &loc, nullptr, reinterpret_cast<void *>(handle));
    return read_located(a, found, loc, gather, sink);
}

} // namespace mpqhost
