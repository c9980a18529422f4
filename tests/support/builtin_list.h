// SPDX-License-Identifier: Zlib
// The plugin's list of host builtins (plugin/builtins.def) as a table for
// host-side tests: the name, the number of argument slots, the kind of the
// first argument, whether the plugin looks the builtin up at initialisation
// (in the order of this table), the kinds of all arguments as the list
// spells them ("W, I"), and whether the result is a float.
#pragma once

#include <cstddef>

namespace test_support {

struct ListedBuiltin {
    const char *name;
    int arity;
    char first_kind; // 'W' word, 'I' 32-bit integer, 'F' float; 0 without arguments
    bool lookup;
    const char *kinds; // "" without arguments
    bool float_result;
};

#define TSUP_LOOKUP_LOOKUP true
#define TSUP_LOOKUP_NOLOOKUP false
#define TSUP_LISTED(n, name, lookup, result, k0, ...)                                              \
    {#name, n, *#k0, TSUP_LOOKUP_##lookup, #k0 __VA_OPT__(", " #__VA_ARGS__), *#result == 'F'},
#define PLUG_BUILTIN0(name, lookup, result)                                                        \
    {#name, 0, 0, TSUP_LOOKUP_##lookup, "", *#result == 'F'},
#define PLUG_BUILTIN1(name, lookup, result, ...) TSUP_LISTED(1, name, lookup, result, __VA_ARGS__)
#define PLUG_BUILTIN2(name, lookup, result, ...) TSUP_LISTED(2, name, lookup, result, __VA_ARGS__)
#define PLUG_BUILTIN3(name, lookup, result, ...) TSUP_LISTED(3, name, lookup, result, __VA_ARGS__)
#define PLUG_BUILTIN4(name, lookup, result, ...) TSUP_LISTED(4, name, lookup, result, __VA_ARGS__)
#define PLUG_BUILTIN5(name, lookup, result, ...) TSUP_LISTED(5, name, lookup, result, __VA_ARGS__)
#define PLUG_BUILTIN9(name, lookup, result, ...) TSUP_LISTED(9, name, lookup, result, __VA_ARGS__)
inline constexpr ListedBuiltin listed_builtins[] = {
#include "plugin/builtins.def"
};
#undef PLUG_BUILTIN0
#undef PLUG_BUILTIN1
#undef PLUG_BUILTIN2
#undef PLUG_BUILTIN3
#undef PLUG_BUILTIN4
#undef PLUG_BUILTIN5
#undef PLUG_BUILTIN9
#undef TSUP_LISTED
#undef TSUP_LOOKUP_LOOKUP
#undef TSUP_LOOKUP_NOLOOKUP

constexpr size_t lookup_count() {
    size_t n = 0;
    for (const ListedBuiltin &b : listed_builtins)
        n += b.lookup;
    return n;
}

} // namespace test_support
