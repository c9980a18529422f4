// SPDX-License-Identifier: Zlib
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
#include "tests/support/mem_stream.h"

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

namespace inproc_host {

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
    float extended = 0.0f;   // what Cvar_GetFloat("mpq_extended") returns; set between openings
    float unit_limit = 0.0f; // what Cvar_GetFloat("mpq_unit_limit") returns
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
    case B_CvarGetFloat: { // "developer" is 0.0f
        float v = strcmp((const char *)a0, "mpq_extended") == 0     ? s.extended
                  : strcmp((const char *)a0, "mpq_unit_limit") == 0 ? s.unit_limit
                                                                    : 0.0f;
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        return (intptr_t)bits;
    }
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

// The host streams it serves archives from (tests/support/mem_stream.h):
// made on the caller's bytes, MemStream(data, size).
using MemStream = test_support::MemStream;

} // namespace inproc_host
