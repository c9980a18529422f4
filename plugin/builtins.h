// SPDX-License-Identifier: Zlib
// Declarations of the builtin handles (BUILTIN_<name>, 0 while the host has
// not given one) and wrappers (p<name>), generated from builtins.def.
#pragma once

#include <cstdint>

// plugin.cpp pastes the same kind letters onto PLUG_SLOT_ to convert each argument, so a new
// letter needs a macro in both places. The kind and result macros stay defined after the list
// because plugin.cpp builds the wrapper definitions from them.
#define PLUG_KIND_W intptr_t
#define PLUG_KIND_I int32_t
#define PLUG_KIND_F float
// An integer answer comes back as the whole word; a caller wanting 32 bits narrows it, as
// Plug_Init does.
#define PLUG_RESULT_W intptr_t
#define PLUG_RESULT_F float

// `params` arrives in its own parentheses, so its commas do not split the macro argument.
#define PLUG_DECLARE(name, result, params)                                                         \
    extern intptr_t BUILTIN_##name;                                                                \
    PLUG_RESULT_##result p##name params;

// `lookup` is ignored here: NOLOOKUP entries are declared too.
#define PLUG_BUILTIN0(name, lookup, result) PLUG_DECLARE(name, result, (void))
#define PLUG_BUILTIN1(name, lookup, result, k0) PLUG_DECLARE(name, result, (PLUG_KIND_##k0))
// With result W and kinds W, F this declares intptr_t p<name>(intptr_t, float).
#define PLUG_BUILTIN2(name, lookup, result, k0, k1)                                                \
    PLUG_DECLARE(name, result, (PLUG_KIND_##k0, PLUG_KIND_##k1))
#define PLUG_BUILTIN3(name, lookup, result, k0, k1, k2)                                            \
    PLUG_DECLARE(name, result, (PLUG_KIND_##k0, PLUG_KIND_##k1, PLUG_KIND_##k2))
#define PLUG_BUILTIN4(name, lookup, result, k0, k1, k2, k3)                                        \
    PLUG_DECLARE(name, result, (PLUG_KIND_##k0, PLUG_KIND_##k1, PLUG_KIND_##k2, PLUG_KIND_##k3))
#define PLUG_BUILTIN5(name, lookup, result, k0, k1, k2, k3, k4)                                    \
    PLUG_DECLARE(name, result,                                                                     \
                 (PLUG_KIND_##k0, PLUG_KIND_##k1, PLUG_KIND_##k2, PLUG_KIND_##k3, PLUG_KIND_##k4))
// An entry with six to eight arguments needs a new macro here and in each pass over the list in
// plugin.cpp.
#define PLUG_BUILTIN9(name, lookup, result, k0, k1, k2, k3, k4, k5, k6, k7, k8)                    \
    PLUG_DECLARE(name, result,                                                                     \
                 (PLUG_KIND_##k0, PLUG_KIND_##k1, PLUG_KIND_##k2, PLUG_KIND_##k3, PLUG_KIND_##k4,  \
                  PLUG_KIND_##k5, PLUG_KIND_##k6, PLUG_KIND_##k7, PLUG_KIND_##k8))

#include "plugin/builtins.def"

#undef PLUG_BUILTIN0
#undef PLUG_BUILTIN1
#undef PLUG_BUILTIN2
#undef PLUG_BUILTIN3
#undef PLUG_BUILTIN4
#undef PLUG_BUILTIN5
#undef PLUG_BUILTIN9
#undef PLUG_DECLARE
