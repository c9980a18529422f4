// A minimal host engine living in the same process as the plugin's objects,
// for the fuzz targets and the benchmarks. It binds the plugin the way an
// engine does: dllEntry with its gate, then vmMain slot 0 with the handle of
// Plug_GetEngineFunction; it keeps the opener that the plugin registers and
// serves archive files from memory as host streams.
//
// The gate knows only the builtins the plugin calls; every other name gets
// handle 0. Console text is dropped unless MPQ_HOST_ECHO is set in the
// environment. Sys_Error returns for "out of memory" (the plugin carries on
// with a failed call) and aborts for anything else, which would be a fault.
#pragma once

#include "mpq_plugin/host.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void dllEntry(intptr_t (*syscall)(intptr_t handle, ...));
intptr_t vmMain(intptr_t command, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9, intptr_t a10,
                intptr_t a11);
}

namespace iph {

using mpq_plugin::ArchiveOpener;
using mpq_plugin::VFSStream;

enum Builtin : intptr_t {
    B_NONE,
    B_GetEngineFunction,
    B_ExportToEngine,
    B_ExportNative,
    B_SysError,
    B_ConPrint,
    B_CvarGetFloat,
};

struct HostState {
    ArchiveOpener opener = nullptr;
    unsigned long out_of_memory = 0; // "out of memory" reports seen
    unsigned long messages = 0;      // console messages seen
    bool echo = false;
};

inline HostState &state() {
    static HostState s;
    return s;
}

inline intptr_t gate(intptr_t handle, ...) {
    va_list ap;
    va_start(ap, handle);
    intptr_t a0 = va_arg(ap, intptr_t);
    intptr_t a1 = va_arg(ap, intptr_t);
    va_end(ap);
    HostState &s = state();
    switch (handle) {
    case B_GetEngineFunction: {
        const char *name = (const char *)a0;
        static const struct {
            const char *name;
            Builtin b;
        } known[] = {{"Plug_ExportToEngine", B_ExportToEngine},
                     {"Plug_ExportNative", B_ExportNative},
                     {"Sys_Error", B_SysError},
                     {"Con_Print", B_ConPrint},
                     {"Cvar_GetFloat", B_CvarGetFloat}};
        for (const auto &k : known)
            if (strcmp(k.name, name) == 0) return k.b;
        return B_NONE;
    }
    case B_ExportToEngine:
        return 1;
    case B_ExportNative:
        if (a1 && strcmp((const char *)a0, "FS_RegisterArchiveType_mpq") == 0)
            s.opener = (ArchiveOpener)a1;
        return 1;
    case B_SysError:
        if (strcmp((const char *)a0, "out of memory") == 0) {
            s.out_of_memory++;
            return 0;
        }
        fprintf(stderr, "host: fatal error from the plugin: %s\n", (const char *)a0);
        abort();
    case B_ConPrint:
        s.messages++;
        if (s.echo) fputs((const char *)a0, stderr);
        return 0;
    case B_CvarGetFloat:
        return 0; // "developer" is 0.0f
    default:
        fprintf(stderr, "host: call through unknown handle %ld\n", (long)handle);
        abort();
    }
}

// Binds the plugin once; returns its opener, or null when it registered none.
inline ArchiveOpener bind_plugin() {
    HostState &s = state();
    if (s.opener) return s.opener;
    s.echo = getenv("MPQ_HOST_ECHO") != nullptr;
    dllEntry(gate);
    if (vmMain(0, B_GetEngineFunction, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) != 1) return nullptr;
    return s.opener;
}

// A host stream over bytes in memory that it does not own. close() only
// counts, so the caller can check that the archive closed it exactly once.
// A stream can be made to fail at a position, the way a file on a bad disk
// does: reads stop short there, and a read that starts there returns -1.
struct MemStream {
    VFSStream vfs; // first: the stream's address is the record's
    const uint8_t *data;
    uint64_t size;
    uint64_t pos;
    int closes;
    uint64_t reads;
    uint64_t fail_at; // UINT64_MAX: never
};

inline int32_t mem_read(VFSStream *f, void *buffer, int32_t count) {
    MemStream *m = (MemStream *)f;
    m->reads++;
    if (count < 0) {
        fprintf(stderr, "host: readbytes with a negative count %d\n", count);
        abort();
    }
    if (m->pos >= m->fail_at) return count > 0 ? -1 : 0;
    if (m->pos >= m->size) return 0;
    uint64_t n = m->size - m->pos;
    if (n > (uint64_t)count) n = (uint64_t)count;
    if (m->pos + n > m->fail_at) n = m->fail_at - m->pos;
    memcpy(buffer, m->data + m->pos, n);
    m->pos += n;
    return (int32_t)n;
}
inline int32_t mem_write(VFSStream *, const void *, int32_t) {
    return 0;
}
// A position past the end is kept (reads there deliver nothing) but reported.
inline int32_t mem_seek(VFSStream *f, uint64_t pos) {
    MemStream *m = (MemStream *)f;
    m->pos = pos;
    return pos <= m->size;
}
inline uint64_t mem_tell(VFSStream *f) {
    return ((MemStream *)f)->pos;
}
inline uint64_t mem_getlen(VFSStream *f) {
    return ((MemStream *)f)->size;
}
inline int32_t mem_close(VFSStream *f) {
    ((MemStream *)f)->closes++;
    return 1;
}
inline void mem_flush(VFSStream *) {}

inline void mem_stream_init(MemStream *m, const uint8_t *data, uint64_t size) {
    memset(m, 0, sizeof *m);
    m->vfs.readbytes = mem_read;
    m->vfs.writebytes = mem_write;
    m->vfs.seek = mem_seek;
    m->vfs.tell = mem_tell;
    m->vfs.getlen = mem_getlen;
    m->vfs.close = mem_close;
    m->vfs.flush = mem_flush;
    m->data = data;
    m->size = size;
    m->fail_at = UINT64_MAX;
}

} // namespace iph
