// SPDX-License-Identifier: Zlib
/* A complete minimal host for mpq_plugin.so, in C, from the installed files
 * alone:
 *
 *     cc -o host host.c $(pkg-config --cflags mpq_plugin) -ldl
 *     ./host $(pkg-config --variable=plugindir mpq_plugin)/mpq_plugin.so ARCHIVE [NAME]
 *
 * With ARCHIVE alone it prints every name the archive's list file gives that
 * the archive holds, with its unpacked size, one a line ("NAME SIZE"); with
 * NAME it writes that file's bytes to standard output. The plugin reads in
 * its extended reading (the host variable "mpq_extended" is 1), so archives
 * behind other data, protected tables and every compression method open;
 * MPQ_DEVELOPER=1 in the environment shows the plugin's developer messages.
 * The plugin's console goes to standard error.
 *
 * Exit status: 0 done; 1 the plugin refused the archive, NAME is not in it
 * or could not be read; 2 wrong usage; 3 the plugin could not be loaded or
 * reported a fatal error.
 *
 * What it shows, in order: the call gate and the six builtins the plugin
 * calls (everything else gets the handle 0); binding (dllEntry, then
 * vmMain slot 0); a host stream over a file descriptor; opening the archive
 * with the registered opener; listing through BuildHash and FindFile by
 * the hashed result; reading through OpenVFS, which tells a failed read.
 */
#define _POSIX_C_SOURCE 200809L

#include <mpq_plugin/host.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- the builtins: a handle is the index here plus 1 ---- */
enum { GET_ENGINE_FUNCTION, EXPORT_TO_ENGINE, EXPORT_NATIVE, SYS_ERROR, CON_PRINT, CVAR_GET_FLOAT };
static const char *const builtins[] = {
    "Plug_GetEngineFunction", "Plug_ExportToEngine", "Plug_ExportNative", "Sys_Error", "Con_Print",
    "Cvar_GetFloat"};
static const int builtin_words[] = {1, 2, 2, 1, 1, 1}; /* argument words each takes */
#define BUILTIN_COUNT (int)(sizeof builtins / sizeof builtins[0])

static ArchiveOpener opener; /* what the plugin registered */
static float developer;

/* Every argument comes in a 64-bit word: texts and pointers as they are,
 * 32-bit integers in the low half. A float result goes back as its bit
 * pattern in the low 32 bits. */
static intptr_t gate(intptr_t handle, ...) {
    intptr_t word[2] = {0, 0};
    if (handle < 1 || handle > BUILTIN_COUNT) return 0;
    va_list ap;
    va_start(ap, handle);
    for (int i = 0; i < builtin_words[handle - 1]; i++)
        word[i] = va_arg(ap, intptr_t);
    va_end(ap);
    const char *text = (const char *)word[0];

    switch (handle - 1) {
    case GET_ENGINE_FUNCTION:
        for (int i = 0; i < BUILTIN_COUNT; i++)
            if (text && strcmp(text, builtins[i]) == 0) return i + 1;
        return 0;
    case EXPORT_TO_ENGINE: /* "UpdateVideo": this host never calls it */
        return 1;
    case EXPORT_NATIVE: /* "UnsafeClose" (null), then the opener twice */
        if (text && strcmp(text, "FS_RegisterArchiveType_mpq") == 0 && word[1])
            opener = (ArchiveOpener)word[1];
        return 1;
    case SYS_ERROR: /* fatal: it must not return to the plugin */
        fprintf(stderr, "host: fatal error from the plugin: %s\n", text ? text : "");
        exit(3);
    case CON_PRINT:
        fputs(text ? text : "", stderr);
        return 0;
    case CVAR_GET_FLOAT: {
        float value = 0.0f;
        if (text && strcmp(text, "mpq_extended") == 0) value = 1.0f;
        if (text && strcmp(text, "developer") == 0) value = developer;
        uint32_t bits;
        memcpy(&bits, &value, sizeof bits);
        return (intptr_t)bits;
    }
    }
    return 0;
}

/* ---- a host stream over a file descriptor ---- */
struct FileStream {
    VFSStream vfs; /* first: the plugin sees a VFSStream */
    int fd;
    uint64_t pos, length;
};

static int32_t fs_read(VFSStream *s, void *buffer, int32_t count) {
    struct FileStream *f = (struct FileStream *)s;
    int32_t done = 0;
    while (done < count) {
        ssize_t n = pread(f->fd, (char *)buffer + done, (size_t)(count - done), (off_t)f->pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (int32_t)n;
        f->pos += (uint64_t)n;
    }
    return done;
}
static int32_t fs_write(VFSStream *s, const void *buffer, int32_t count) {
    (void)s, (void)buffer, (void)count;
    return 0;
}
static int32_t fs_seek(VFSStream *s, uint64_t pos) {
    ((struct FileStream *)s)->pos = pos;
    return 1;
}
static uint64_t fs_tell(VFSStream *s) {
    return ((struct FileStream *)s)->pos;
}
static uint64_t fs_length(VFSStream *s) {
    return ((struct FileStream *)s)->length;
}
static int32_t fs_close(VFSStream *s) {
    close(((struct FileStream *)s)->fd);
    free(s);
    return 1;
}
static void fs_flush(VFSStream *s) {
    (void)s;
}

static VFSStream *open_file(const char *path) {
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return NULL;
    }
    struct FileStream *f = calloc(1, sizeof *f);
    if (!f) exit(3);
    VFSStream ops = {fs_read, fs_write, fs_seek, fs_tell, fs_length, fs_close, fs_flush, 0};
    f->vfs = ops;
    f->fd = fd;
    f->length = (uint64_t)st.st_size;
    return &f->vfs;
}

/* ---- listing: BuildHash hands over each name the archive holds, with the
 * hashed result that FindFile takes in place of the name. Its callback has
 * no context, only a tag; the names are kept here and looked up after. */
struct Listed {
    char *name;
    void *hashed;
};
static struct Listed *listed;
static size_t listed_count, listed_cap;

static int32_t add_name(int32_t tag, const char *name, void *always_null, void *hashed) {
    (void)tag, (void)always_null;
    if (listed_count == listed_cap) {
        listed_cap = listed_cap ? 2 * listed_cap : 64;
        listed = realloc(listed, listed_cap * sizeof *listed);
        if (!listed) exit(3);
    }
    listed[listed_count].name = strdup(name); /* valid only during the call */
    listed[listed_count++].hashed = hashed;
    return 1;
}

static int list_all(Archive *a) {
    a->funcs.BuildHash(a, 0, add_name);
    for (size_t i = 0; i < listed_count; i++) {
        FileLocation loc;
        if (a->funcs.FindFile(a, &loc, NULL, listed[i].hashed))
            printf("%s %" PRIu64 "\n", listed[i].name, loc.len);
        free(listed[i].name);
    }
    free(listed);
    return 0;
}

static int print_file(Archive *a, const char *name) {
    FileLocation loc;
    if (!a->funcs.FindFile(a, &loc, name, NULL)) {
        fprintf(stderr, "host: %s: not in the archive\n", name);
        return 1;
    }
    VFSStream *s = a->funcs.OpenVFS(a, &loc, "rb");
    if (!s) {
        fprintf(stderr, "host: %s: cannot be opened\n", name);
        return 1;
    }
    static char buffer[65536];
    uint64_t total = 0;
    int32_t n;
    while (total < loc.len && (n = s->readbytes(s, buffer, sizeof buffer)) > 0) {
        fwrite(buffer, 1, (size_t)n, stdout);
        total += (uint64_t)n;
    }
    s->close(s);
    if (total != loc.len) {
        fprintf(stderr, "host: %s: read %" PRIu64 " of %" PRIu64 " bytes\n", name, total, loc.len);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PLUGIN ARCHIVE [NAME]\n", argv[0]);
        return 2;
    }
    const char *env = getenv("MPQ_DEVELOPER");
    developer = env ? strtof(env, NULL) : 0.0f;

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "host: %s\n", dlerror());
        return 3;
    }
    DllEntryFunc dll_entry;
    VmMainFunc vm_main;
    void *entry = dlsym(lib, "dllEntry"), *main_slot = dlsym(lib, "vmMain");
    if (!entry || !main_slot) {
        fprintf(stderr, "host: %s is not the plugin\n", argv[1]);
        return 3;
    }
    memcpy(&dll_entry, &entry, sizeof entry); /* object to function pointer, as POSIX allows */
    memcpy(&vm_main, &main_slot, sizeof main_slot);
    dll_entry(gate);
    if (vm_main(0, GET_ENGINE_FUNCTION + 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) != 1 || !opener) {
        fprintf(stderr, "host: the plugin registered no archive opener\n");
        return 3;
    }

    VFSStream *stream = open_file(argv[2]);
    if (!stream) {
        fprintf(stderr, "host: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    Archive *a = opener(stream, argv[2], NULL);
    if (!a) { /* a refused stream stays the host's */
        stream->close(stream);
        fprintf(stderr, "host: %s: not an archive the plugin reads\n", argv[2]);
        return 1;
    }
    int status = argc == 3 ? list_all(a) : print_file(a, argv[3]);
    a->funcs.ClosePath(a); /* the archive closes its stream */
    if (fflush(stdout) != 0) status = 1;
    return status;
}
