// SPDX-License-Identifier: Zlib
// A small stand-in plugin for the tests of mpqhost: it drives the host's
// builtins directly (fatal errors, a refused initialisation, the "developer"
// variable) and, in "noisy" mode, serves a tiny archive, independently of
// the real plugin and with its own copies of the interface records. The
// mode comes from MPQHOST_FAKE_MODE in the environment.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

typedef intptr_t (*Gate)(intptr_t handle, ...);
static Gate gate;
static intptr_t h_get, h_print, h_error, h_cvar, h_native;

static void print(const char *text) {
    gate(h_print, text);
}

// The opener: reports what the host answered, then fails fatally the way
// the plugin does on exhausted memory.
static void *fake_open(void *, const char *, const char *) {
    uint32_t bits = static_cast<uint32_t>(gate(h_cvar, "developer"));
    float developer;
    memcpy(&developer, &bits, sizeof developer);
    char text[128];
    snprintf(text, sizeof text, "developer=%g draw_line=%ld\nsecond line\n", developer,
             static_cast<long>(gate(h_get, "Draw_Line")));
    print(text);
    gate(h_error, "out of memory");
    print("Sys_Error returned\n");
    return nullptr;
}

// In "noisy" mode the opener hands out an archive of two 10-byte files whose
// streams deliver every byte; reading "noisy.txt" also prints complaints,
// the way the plugin reports two sectors it could not unpack and then the
// archive the file is in.
struct Stream {
    int32_t (*readbytes)(Stream *, void *, int32_t);
    void *writebytes, *seek, *tell, *getlen;
    int32_t (*close)(Stream *);
    void *flush;
    uint64_t host_word;
    bool noisy;
    int32_t left;
};
struct Location {
    uint64_t host_word;
    int32_t index;
    char rawname[1024];
    uint64_t offset, len;
};
static_assert(offsetof(Location, len) == 1048);
struct Archive;
typedef int32_t (*EnumCb)(const char *, uint64_t, int64_t, void *, Archive *);
struct Archive {
    int32_t version;
    void (*ClosePath)(Archive *);
    void *unused16, *BuildHash;
    int32_t (*FindFile)(Archive *, Location *, const char *, void *);
    void *ReadFile;
    int32_t (*EnumerateFiles)(Archive *, const char *, EnumCb, void *);
    void *GeneratePureCRC;
    Stream *(*OpenVFS)(Archive *, Location *, const char *);
    void *PollChanges, *unused[3];
};
static_assert(sizeof(Archive) == 104 && offsetof(Archive, OpenVFS) == 64);

static char noisy_name[1024];
static int32_t noisy_read(Stream *s, void *buffer, int32_t count) {
    if (count > s->left) count = s->left;
    memset(buffer, 'x', static_cast<size_t>(count));
    s->left -= count;
    if (s->noisy && count > 0) {
        print("Couldn't decompress gz file\n");
        print("Couldn't decompress gz file\n");
        char text[1200];
        snprintf(text, sizeof text, "mpq: corrupt file data in \"%s\"\n", noisy_name);
        print(text);
    }
    return count;
}
static int32_t noisy_close(Stream *s) {
    delete s;
    return 1;
}
static Stream *noisy_host_stream;
static void noisy_closepath(Archive *) {
    noisy_host_stream->close(noisy_host_stream); // the archive owns the host's stream
}
// An empty "(listfile)" is there too, so that the host enumerates.
static int32_t noisy_find(Archive *, Location *loc, const char *name, void *) {
    int index = strcmp(name, "noisy.txt") == 0    ? 0
                : strcmp(name, "quiet.txt") == 0  ? 1
                : strcmp(name, "(listfile)") == 0 ? 2
                                                  : -1;
    if (index < 0) return 0;
    if (loc) {
        loc->index = index;
        loc->len = index == 2 ? 0 : 10;
    }
    return 1;
}
static int32_t noisy_enumerate(Archive *a, const char *pattern, EnumCb cb, void *ctx) {
    if (strcmp(pattern, "*") != 0) return 1;
    cb("noisy.txt", 10, 0, ctx, a);
    return cb("quiet.txt", 10, 0, ctx, a);
}
static Stream *noisy_open(Archive *, Location *loc, const char *) {
    Stream *s = new Stream{};
    s->readbytes = noisy_read;
    s->close = noisy_close;
    s->noisy = loc->index == 0;
    s->left = static_cast<int32_t>(loc->len);
    return s;
}
static Archive noisy_archive;

static void *noisy_opener(void *stream, const char *name, const char *) {
    snprintf(noisy_name, sizeof noisy_name, "%s", name);
    noisy_host_stream = static_cast<Stream *>(stream);
    noisy_archive.version = 2;
    noisy_archive.ClosePath = noisy_closepath;
    noisy_archive.FindFile = noisy_find;
    noisy_archive.EnumerateFiles = noisy_enumerate;
    noisy_archive.OpenVFS = noisy_open;
    return &noisy_archive;
}

extern "C" __attribute__((visibility("default"))) void dllEntry(Gate g) {
    gate = g;
}

extern "C" __attribute__((visibility("default"))) intptr_t
vmMain(intptr_t command, intptr_t a0, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
       intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
    if (command != 0) return 0;
    h_get = a0;
    h_print = gate(h_get, "Con_Print");
    h_error = gate(h_get, "Sys_Error");
    h_cvar = gate(h_get, "Cvar_GetFloat");
    h_native = gate(h_get, "Plug_ExportNative");
    const char *mode = getenv("MPQHOST_FAKE_MODE");
    if (mode && strcmp(mode, "fatal-at-init") == 0) {
        gate(h_error, "fake initialisation failure\n");
        return 0;
    }
    if (mode && strcmp(mode, "refuse") == 0) return 0;
    void *opener = reinterpret_cast<void *>(fake_open);
    if (mode && strcmp(mode, "noisy") == 0) opener = reinterpret_cast<void *>(noisy_opener);
    gate(h_native, "UnsafeClose", nullptr);
    gate(h_native, "FS_RegisterArchiveType_mpq", opener);
    gate(h_native, "FS_RegisterArchiveType_MPQ", opener);
    return 1;
}
