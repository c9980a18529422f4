// SPDX-License-Identifier: Zlib
// The plugin's boundary with the host engine: the call gate, the export
// table behind vmMain, the host builtins (a handle and a wrapper each) and
// console and error output.
//
// Every host call goes through one gate: a builtin's handle followed by its
// arguments, each in a 64-bit integer slot of a variable argument list.
// Pointers and 64-bit integers travel as they are, 32-bit integers in the
// low half, 32-bit floats as their IEEE-754 bit pattern in the low half. A
// builtin yielding a float returns its bit pattern in the low 32 bits.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "plugin/text.h"

typedef intptr_t (*SyscallFunc)(intptr_t handle, ...);
typedef intptr_t (*ExportFunc)(intptr_t *args);

struct ExportEntry {
    const char *name; // null marks a free slot; the text is not copied
    ExportFunc func;
};

enum { PLUG_EXPORT_SLOTS = 16, PLUG_ARG_WORDS = 12 };

struct PlugVideo {
    int32_t first;
    int32_t second;
};

extern SyscallFunc plugin_syscall;
extern ExportEntry exports[PLUG_EXPORT_SLOTS];
extern PlugVideo pvid;

extern "C" {
__attribute__((visibility("default"))) void dllEntry(SyscallFunc syscall);
__attribute__((visibility("default"))) intptr_t
vmMain(intptr_t command, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
       intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9, intptr_t a10, intptr_t a11);
}

intptr_t Plug_Export(const char *name, ExportFunc func);
intptr_t Plug_InitAPI(intptr_t *args);
intptr_t Plug_UpdateVideo(intptr_t *args);
void Plug_InitStandardBuiltins(void);
void BadBuiltin(void);

// The plugin's own initialisation (register.cpp): registers the archive
// file system's opener with the host.
intptr_t Plug_Init(intptr_t *args);

// Builtin handles (BUILTIN_<name>) and wrappers (p<name>) are generated from
// the list in builtins.def. Argument kinds: a word (pointer or 64-bit
// integer) is an intptr_t, a 32-bit integer an int32_t, a float a float.
#include "plugin/builtins.h"

// Console and error output through the plugin's formatter (text.h). The
// compiler checks the arguments against the format (printf's rules), and,
// through the macros below, the format against what the formatter takes:
// "%lu", which printf's rules accept, does not compile. A caller that hands
// them formats made at run time on purpose (the fuzzing of the formatter)
// defines PLUG_RUNTIME_FORMATS before including this header.
void Con_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Con_DPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Sys_Errorf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats with the system's vsnprintf and its full set of conversions.
char *va(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifndef PLUG_RUNTIME_FORMATS
template <bool takes> constexpr void plug_format_taken() {
    static_assert(takes, "a conversion the plugin's formatter does not take (see Vex_format_ok)");
}
#define PLUG_CHECKED_FORMAT(function, format, ...)                                                 \
    (plug_format_taken<Vex_format_ok(format)>(), function(format __VA_OPT__(, ) __VA_ARGS__))
#define Con_Printf(format, ...) PLUG_CHECKED_FORMAT(Con_Printf, format, __VA_ARGS__)
#define Con_DPrintf(format, ...) PLUG_CHECKED_FORMAT(Con_DPrintf, format, __VA_ARGS__)
#define Sys_Errorf(format, ...) PLUG_CHECKED_FORMAT(Sys_Errorf, format, __VA_ARGS__)
#endif
