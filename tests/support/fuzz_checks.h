// SPDX-License-Identifier: Zlib
// What a host may rely on when it walks an archive, checked the same way by
// the archive fuzz target and by the replay of the inputs it found faults
// with (tests/fuzz_regress_test.cpp):
// - every name BuildHash offers comes with a handle that finds its file
//   again, with the tag given and a null third argument; names are at most
//   127 bytes (126 from EnumerateFiles, which passes its context and the
//   archive back and stops at the callback's 0);
// - a file found but refused (a patch file) is neither opened nor read;
// - ReadFile writes nothing past the file's length; a whole read through a
//   stream delivers no more than the file, the same bytes as ReadFile where
//   it delivered, and ReadFile leaves zeros where it could not.
// How a broken rule is reported is the caller's: the fuzz target aborts, a
// test records a failure and goes on.
#pragma once

#include "mpq_plugin/host.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace fuzz_checks {

// Files longer than this are not read whole: it is what the host allocates
// itself (and what a whole-unit file makes the plugin allocate).
inline const uint64_t kMaxFile = 16u << 20;
// BuildHash offers every name it finds; the walk keeps this many to be read.
inline const size_t kMaxNames = 256;

using Report = void (*)(const char *rule, const char *name);

struct Found {
    std::string name;
    void *handle; // null when the name came from an enumeration
};

// Names the walk tries although no walk offered them.
inline const char *const kAlwaysTried[] = {"(listfile)", "(attributes)"};

namespace detail {
struct Walk {
    mpq_plugin::Archive *archive;
    Report report;
    std::vector<Found> found;
    int stop_after; // the enumeration callback returns 0 after this many calls (-1: never)
    int calls;
};
inline Walk *g_walk;

inline int32_t on_add(int32_t tag, const char *name, void *always_null, void *hashedresult) {
    Walk *w = g_walk;
    if (tag != 0x1234) w->report("BuildHash changed the tag", name);
    if (always_null) w->report("BuildHash passed a non-null third argument", name);
    if (!hashedresult) w->report("BuildHash passed a null handle", name);
    if (strlen(name) > 127) w->report("BuildHash passed a name longer than 127 bytes", name);
    if (w->found.size() < kMaxNames) w->found.push_back({name, hashedresult});
    return 1;
}

inline int32_t on_enum(const char *name, uint64_t, int64_t always_zero, void *context,
                       mpq_plugin::Archive *archive) {
    Walk *w = (Walk *)context;
    if (w != g_walk || archive != w->archive) {
        g_walk->report("EnumerateFiles lost its context", name);
        return 0;
    }
    if (always_zero) w->report("EnumerateFiles passed a nonzero third argument", name);
    if (strlen(name) > 126) w->report("EnumerateFiles passed a name longer than 126 bytes", name);
    if (w->found.size() < kMaxNames) w->found.push_back({name, nullptr});
    w->calls++;
    return w->stop_after < 0 || w->calls < w->stop_after ? 1 : 0;
}
} // namespace detail

// The names BuildHash and EnumerateFiles (flat and nested patterns) offer,
// in that order, the first kMaxNames of them; a walk told to stop must end at
// once. Bit i of `patterns` enumerates with kPatterns[i].
inline const char *const kPatterns[] = {"*", "*/*", "*/*/*", "?*", "*.???"};
inline std::vector<Found> walk_names(mpq_plugin::Archive *a, Report report,
                                     unsigned patterns = 0x1F) {
    detail::Walk w{a, report, {}, -1, 0};
    detail::g_walk = &w;
    a->funcs.BuildHash(a, 0x1234, detail::on_add);
    for (size_t i = 0; i < sizeof kPatterns / sizeof *kPatterns; i++)
        if (patterns >> i & 1) a->funcs.EnumerateFiles(a, kPatterns[i], detail::on_enum, &w);
    w.stop_after = 1;
    w.calls = 0;
    size_t before = w.found.size();
    int32_t r = a->funcs.EnumerateFiles(a, "*", detail::on_enum, &w);
    if (w.calls > 1 || (w.calls == 1 && r != 0) || (w.calls == 0 && r != 1))
        report("EnumerateFiles did not stop at the callback's 0", nullptr);
    w.found.resize(before);
    detail::g_walk = nullptr;
    return w.found;
}

// Looks `f` up by its handle or its name. True when it was found and may be
// read; a file found but refused is tried anyway and must stay refused.
inline bool find(mpq_plugin::Archive *a, const Found &f, mpq_plugin::FileLocation &loc,
                 Report report) {
    memset(&loc, 0, sizeof loc);
    loc.index = -1;
    const char *name = f.name.c_str();
    int32_t hit = f.handle ? a->funcs.FindFile(a, &loc, nullptr, f.handle)
                           : a->funcs.FindFile(a, &loc, name, nullptr);
    if (f.handle && hit != 1) report("a handle from BuildHash is not found again", name);
    if (!hit && loc.index >= 0) {
        if (a->funcs.OpenVFS(a, &loc, "rb")) report("a refused file was opened", name);
        uint8_t guard[16];
        memset(guard, 0xA5, sizeof guard);
        if (loc.len <= sizeof guard) {
            a->funcs.ReadFile(a, &loc, (char *)guard);
            for (uint8_t b : guard)
                if (b != 0xA5) report("a refused file was read", name);
        }
        return false;
    }
    if (!hit) return false;
    if (loc.rawname[0] != 0 || loc.offset != 0) report("location not cleared", name);
    if (loc.index < 0) report("negative block index", name);
    return true;
}

// A buffer kept from read to read, so that a run does not pay for fresh
// pages each time. Only what the current read may touch is addressable:
// the address sanitizer reports a write past it as it would past a buffer
// of exactly that size.
struct Buffer {
    uint8_t *p = nullptr;
    size_t cap = 0;
    size_t open = 0; // the addressable bytes at p
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() {
        ASAN_UNPOISON_MEMORY_REGION(p, cap);
        ::operator delete(p);
    }
    // `n` addressable bytes (at least 1), their contents left as they were.
    // Only the stretch between the last size and this one changes state.
    uint8_t *get(size_t n) {
        n = std::max<size_t>(n, 1);
        if (n > cap) {
            ASAN_UNPOISON_MEMORY_REGION(p, cap);
            ::operator delete(p);
            cap = std::max(n, 2 * cap);
            // Not malloc: the archive walk fails the plugin's mallocs.
            p = (uint8_t *)::operator new(cap);
            ASAN_POISON_MEMORY_REGION(p, cap);
            open = 0;
        }
        if (n > open)
            ASAN_UNPOISON_MEMORY_REGION(p + open, n - open);
        else
            ASAN_POISON_MEMORY_REGION(p + n, open - n);
        open = n;
        return p;
    }
};

struct Whole {
    const uint8_t *readfile = nullptr;  // what ReadFile gave, the file's length
    const uint8_t *stream = nullptr;    // what the whole stream read gave, `got` bytes of it
    int32_t got = -1;                   // the whole read's result; -1 when no stream opened
    mpq_plugin::VFSStream *s = nullptr; // the stream, left open for the caller
};

// The buffers of whole reads, kept by the caller from file to file.
struct WholeBuffers {
    Buffer readfile, stream;
};

// Reads the file at `loc` (at most kMaxFile long) whole through ReadFile
// and through a stream, and checks the two against each other. The bytes
// stay in `b` until its next use. With `host_faults` (a host stream that
// fails from some position on) the two may stop at different units: a
// plain stored file read whole takes what the host delivered before the
// failure, a piece of one fails whole, so ReadFile's bytes past the
// stream's are not checked for zeros.
inline Whole read_whole(mpq_plugin::Archive *a, mpq_plugin::FileLocation &loc, const char *name,
                        Report report, WholeBuffers &b, bool host_faults = false) {
    Whole w;
    const uint64_t len = loc.len;
    uint8_t *readfile = b.readfile.get(len + 1);
    memset(readfile, 0xA5, len + 1);
    a->funcs.ReadFile(a, &loc, (char *)readfile);
    if (readfile[len] != 0xA5) report("ReadFile wrote past the file's length", name);
    w.readfile = readfile;
    w.s = a->funcs.OpenVFS(a, &loc, "rb");
    if (!w.s) return w;
    uint8_t *stream = b.stream.get(len);
    w.stream = stream;
    w.got = w.s->readbytes(w.s, stream, (int32_t)len);
    if (w.got < 0 || (uint64_t)w.got > len) {
        report("whole read out of range", name);
        w.got = 0;
    }
    if (memcmp(readfile, stream, (size_t)w.got) != 0)
        report("ReadFile and the stream disagree", name);
    static const uint8_t zeros[4096] = {};
    for (uint64_t i = (uint64_t)w.got; i < len && !host_faults; i += sizeof zeros) {
        size_t n = (size_t)std::min<uint64_t>(sizeof zeros, len - i);
        if (memcmp(readfile + i, zeros, n) != 0) {
            report("ReadFile did not zero what it could not deliver", name);
            break;
        }
    }
    if (w.s->tell(w.s) != (uint64_t)w.got) report("stream position after the whole read", name);
    return w;
}

} // namespace fuzz_checks
