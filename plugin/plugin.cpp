// SPDX-License-Identifier: Zlib
// The plugin's boundary with the host engine.
//
// The host enters through dllEntry (which hands over the call gate) and
// vmMain (a slot number of the export table and twelve argument words).
// Slot 0, "Plug_Init", binds the host's builtins by name, exports
// "UpdateVideo" and runs the plugin's own initialisation.
//
// Every builtin has a handle (0 while the host has not given one) and a
// wrapper that passes the handle and its arguments through the gate, each in
// a 64-bit slot: words as they are, 32-bit integers sign-extended, floats as
// their bit pattern in the low half. A wrapper called with a missing handle
// reports it through Sys_Error first; Sys_Error does not return to the plugin,
// but should it return the call goes on with the handle as it then reads.
// Without a Sys_Error builtin there is no channel for the report, so such a
// call does nothing and yields 0.
#include "plugin/plugin.h"
#include "plugin/text.h"

#include <bit>
#include <cstdio>

SyscallFunc plugin_syscall;
ExportEntry exports[PLUG_EXPORT_SLOTS] = {{"Plug_Init", Plug_InitAPI}};
PlugVideo pvid;

// The release, in a section of its own where `readelf -p .mpq_plugin_version`
// and `strings` show it; nothing reads it at run time.
#ifndef MPQ_VERSION
#error "MPQ_VERSION must name the release"
#endif
[[gnu::used, gnu::section(".mpq_plugin_version")]] static const char plugin_version[] =
    "mpq_plugin " MPQ_VERSION;

// ---- builtin handles and wrappers ----

// True when the wrapper should call the gate with its handle.
static bool plug_check(const intptr_t *handle, const char *message) {
    if (*handle != 0) return true;
    if (BUILTIN_Sys_Error == 0) return false; // nobody to tell, and nothing to call
    pSys_Error((intptr_t)message);
    return true;
}

#define PLUG_SLOT_W(x) (x)
#define PLUG_SLOT_I(x) ((intptr_t)(x))
#define PLUG_SLOT_F(x) ((intptr_t)std::bit_cast<uint32_t>(x))
#define PLUG_RETURN_W(r) (r)
#define PLUG_RETURN_F(r) std::bit_cast<float>((uint32_t)(r))

#define PLUG_WRAPPER(name, result, params, ...)                                                    \
    intptr_t BUILTIN_##name;                                                                       \
    PLUG_RESULT_##result p##name params {                                                          \
        if (!plug_check(&BUILTIN_##name, "Builtin " #name " is not valid\n")) return 0;            \
        return PLUG_RETURN_##result(plugin_syscall(BUILTIN_##name __VA_OPT__(, ) __VA_ARGS__));    \
    }

#define PLUG_BUILTIN0(name, lookup, result) PLUG_WRAPPER(name, result, (void))
#define PLUG_BUILTIN1(name, lookup, result, k0)                                                    \
    PLUG_WRAPPER(name, result, (PLUG_KIND_##k0 a0), PLUG_SLOT_##k0(a0))
#define PLUG_BUILTIN2(name, lookup, result, k0, k1)                                                \
    PLUG_WRAPPER(name, result, (PLUG_KIND_##k0 a0, PLUG_KIND_##k1 a1), PLUG_SLOT_##k0(a0),         \
                 PLUG_SLOT_##k1(a1))
#define PLUG_BUILTIN3(name, lookup, result, k0, k1, k2)                                            \
    PLUG_WRAPPER(name, result, (PLUG_KIND_##k0 a0, PLUG_KIND_##k1 a1, PLUG_KIND_##k2 a2),          \
                 PLUG_SLOT_##k0(a0), PLUG_SLOT_##k1(a1), PLUG_SLOT_##k2(a2))
#define PLUG_BUILTIN4(name, lookup, result, k0, k1, k2, k3)                                        \
    PLUG_WRAPPER(name, result,                                                                     \
                 (PLUG_KIND_##k0 a0, PLUG_KIND_##k1 a1, PLUG_KIND_##k2 a2, PLUG_KIND_##k3 a3),     \
                 PLUG_SLOT_##k0(a0), PLUG_SLOT_##k1(a1), PLUG_SLOT_##k2(a2), PLUG_SLOT_##k3(a3))
#define PLUG_BUILTIN5(name, lookup, result, k0, k1, k2, k3, k4)                                    \
    PLUG_WRAPPER(name, result,                                                                     \
                 (PLUG_KIND_##k0 a0, PLUG_KIND_##k1 a1, PLUG_KIND_##k2 a2, PLUG_KIND_##k3 a3,      \
                  PLUG_KIND_##k4 a4),                                                              \
                 PLUG_SLOT_##k0(a0), PLUG_SLOT_##k1(a1), PLUG_SLOT_##k2(a2), PLUG_SLOT_##k3(a3),   \
                 PLUG_SLOT_##k4(a4))
#define PLUG_BUILTIN9(name, lookup, result, k0, k1, k2, k3, k4, k5, k6, k7, k8)                    \
    PLUG_WRAPPER(name, result,                                                                     \
                 (PLUG_KIND_##k0 a0, PLUG_KIND_##k1 a1, PLUG_KIND_##k2 a2, PLUG_KIND_##k3 a3,      \
                  PLUG_KIND_##k4 a4, PLUG_KIND_##k5 a5, PLUG_KIND_##k6 a6, PLUG_KIND_##k7 a7,      \
                  PLUG_KIND_##k8 a8),                                                              \
                 PLUG_SLOT_##k0(a0), PLUG_SLOT_##k1(a1), PLUG_SLOT_##k2(a2), PLUG_SLOT_##k3(a3),   \
                 PLUG_SLOT_##k4(a4), PLUG_SLOT_##k5(a5), PLUG_SLOT_##k6(a6), PLUG_SLOT_##k7(a7),   \
                 PLUG_SLOT_##k8(a8))

#include "plugin/builtins.def"

#undef PLUG_BUILTIN0
#undef PLUG_BUILTIN1
#undef PLUG_BUILTIN2
#undef PLUG_BUILTIN3
#undef PLUG_BUILTIN4
#undef PLUG_BUILTIN5
#undef PLUG_BUILTIN9

// Every name of the list marked LOOKUP is asked for, in list order; the host's
// answer is stored as it comes, 0 included. A missing builtin is reported only
// when its wrapper is called.
#define PLUG_LOOKUP_LOOKUP(name) BUILTIN_##name = pPlug_GetEngineFunction((intptr_t) #name);
#define PLUG_LOOKUP_NOLOOKUP(name)
#define PLUG_BUILTIN0(name, lookup, ...) PLUG_LOOKUP_##lookup(name)
#define PLUG_BUILTIN1 PLUG_BUILTIN0
#define PLUG_BUILTIN2 PLUG_BUILTIN0
#define PLUG_BUILTIN3 PLUG_BUILTIN0
#define PLUG_BUILTIN4 PLUG_BUILTIN0
#define PLUG_BUILTIN5 PLUG_BUILTIN0
#define PLUG_BUILTIN9 PLUG_BUILTIN0

void Plug_InitStandardBuiltins(void) {
#include "plugin/builtins.def"
}

#undef PLUG_BUILTIN0

// The host knows 81 builtins by these names; 77 of them are looked up.
#define PLUG_COUNT_LOOKUP 1
#define PLUG_COUNT_NOLOOKUP 0
#define PLUG_BUILTIN0(name, lookup, ...) +PLUG_COUNT_##lookup
static_assert(0
#include "plugin/builtins.def"
                  == 77,
              "the lookup asks for 77 builtins");
#undef PLUG_BUILTIN0
#define PLUG_BUILTIN0(name, lookup, ...) +1
static_assert(0
#include "plugin/builtins.def"
                  == 81,
              "there are 81 builtins");
#undef PLUG_BUILTIN0
#undef PLUG_BUILTIN1
#undef PLUG_BUILTIN2
#undef PLUG_BUILTIN3
#undef PLUG_BUILTIN4
#undef PLUG_BUILTIN5
#undef PLUG_BUILTIN9

void BadBuiltin(void) {
    pSys_Error((intptr_t) "Plugin tried calling a missing builtin\n");
}

// ---- entry points and export table ----

extern "C" void dllEntry(SyscallFunc syscall) {
    plugin_syscall = syscall;
}

// A slot outside the table or one never filled is not the host's to call; it
// gets 0 and nothing runs.
extern "C" intptr_t vmMain(intptr_t command, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                           intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8,
                           intptr_t a9, intptr_t a10, intptr_t a11) {
    intptr_t args[PLUG_ARG_WORDS] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    if (command < 0 || command >= PLUG_EXPORT_SLOTS) return 0;
    const ExportEntry *entry = &exports[command];
    if (entry->name == nullptr || entry->func == nullptr) return 0;
    return entry->func(args);
}

// Takes the first free slot and tells the host its number. Entries are never
// moved or removed, so a number once announced stays valid.
intptr_t Plug_Export(const char *name, ExportFunc func) {
    for (int slot = 0; slot < PLUG_EXPORT_SLOTS; slot++) {
        if (exports[slot].name == nullptr) {
            exports[slot].name = name;
            exports[slot].func = func;
            return pPlug_ExportToEngine((intptr_t)name, slot);
        }
    }
    pSys_Error((intptr_t) "Plugin exports too many functions");
    return 0;
}

// Slot 0. Every call binds afresh and exports "UpdateVideo" once more.
intptr_t Plug_InitAPI(intptr_t *args) {
    BUILTIN_Plug_GetEngineFunction = args[0];
    Plug_InitStandardBuiltins();
    Plug_Export("UpdateVideo", Plug_UpdateVideo);
    return Plug_Init(args);
}

intptr_t Plug_UpdateVideo(intptr_t *args) {
    pvid.first = (int32_t)args[0];
    pvid.second = (int32_t)args[1];
    return 1;
}

// ---- console and error output ----
// Each function owns one buffer, overwritten by its next call; texts longer
// than 1023 characters are cut.

enum { PLUG_TEXT_SIZE = 1024 };

static char va_buffer[PLUG_TEXT_SIZE];
static char con_printf_buffer[PLUG_TEXT_SIZE];
static char con_dprintf_buffer[PLUG_TEXT_SIZE];
static char sys_errorf_buffer[PLUG_TEXT_SIZE];

void(Con_Printf)(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Vex_vsnprintf(con_printf_buffer, sizeof(con_printf_buffer), format, args);
    va_end(args);
    pCon_Print((intptr_t)con_printf_buffer);
}

// "developer" is read on every call; plus and minus zero switch the message
// off, anything else (NaN too) lets it through. Switched off, it costs one
// host call and no formatting.
void(Con_DPrintf)(const char *format, ...) {
    if (pCvar_GetFloat((intptr_t) "developer") == 0.0f) return;
    va_list args;
    va_start(args, format);
    Vex_vsnprintf(con_dprintf_buffer, sizeof(con_dprintf_buffer), format, args);
    va_end(args);
    pCon_Print((intptr_t)con_dprintf_buffer);
}

void(Sys_Errorf)(const char *format, ...) {
    va_list args;
    va_start(args, format);
    Vex_vsnprintf(sys_errorf_buffer, sizeof(sys_errorf_buffer), format, args);
    va_end(args);
    pSys_Error((intptr_t)sys_errorf_buffer);
}

// The system formatter, for callers that want its full set of conversions.
char *va(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(va_buffer, sizeof(va_buffer), format, args);
    va_end(args);
    return va_buffer;
}
