// SPDX-License-Identifier: Zlib
// The plugin's own text utilities: a small formatter with a fixed set of
// conversions, bounded copy and append, and info-string lookup. None of them
// allocates or keeps state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

int Vex_vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int Vex_snprintf(char *buffer, size_t size, const char *format, ...);
void Vex_strlcpy(char *destination, const char *source, int size);
void Vex_strlcat(char *destination, const char *source, int size);
char *Plug_Info_ValueForKey(const char *info, const char *key, char *out, size_t outsize);

// Whether the formatter takes every conversion of `format`: after each '%'
// any number of the flags '+', '-' and '0', width digits, and '.' with
// precision digits, then one of '%', 'c', 'd', 'i', 'u', 'x', 'p', 's',
// 'f'. No length letters: "%lu" prints "ERROR IN FORMAT" and shifts every
// later argument. The console and error functions check their literal
// formats with this at compile time (plugin.h).
constexpr bool Vex_format_ok(const char *format) {
    auto among = [](char c, const char *set) {
        for (; *set; set++)
            if (*set == c) return true;
        return false;
    };
    for (const char *f = format; *f; f++) {
        if (*f != '%') continue;
        for (f++; *f && among(*f, "+-0123456789."); f++) {
        }
        if (!*f || !among(*f, "%cdiuxpsf")) return false;
    }
    return true;
}
