// SPDX-License-Identifier: Zlib
// The plugin's own text utilities.
//
// Vex_vsnprintf knows the conversions c, d, i, u, x, p, s and f with the flags
// '+', '-' (ignored: output is always right-aligned) and '0', a width and a
// precision; anything else where a conversion is expected is written as
// "ERROR IN FORMAT". It writes at most size - 1 characters and always a NUL
// directly after the last one; a character that does not fit ends the call,
// also in the middle of a conversion. The result counts the conversions that
// were written in full. No locale, no allocation: numbers are built in a
// small work area on the stack and then copied out, one room check per
// character.
//
// An info string is "\key\value\key\value..."; inside a key or value a doubled
// backslash stands for one backslash character and does not separate.
#include "plugin/text.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Output position and the last byte, which is kept for the NUL.
struct Out {
    char *p;
    char *last;
};

inline bool put(Out &o, char c) {
    if (o.p == o.last) return false;
    *o.p++ = c;
    return true;
}

bool put_text(Out &o, const char *text, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!put(o, text[i])) return false;
    return true;
}

// Digits of a magnitude, most significant first, into work (at least 40
// bytes: enough for the integer part of any finite float). Returns the count.
template <class U> int digits_of(U v, unsigned base, char *work) {
    char rev[40];
    int n = 0;
    do {
        rev[n++] = "0123456789abcdef"[(unsigned)(v % base)];
        v /= base;
    } while (v != 0);
    for (int i = 0; i < n; i++)
        work[i] = rev[n - 1 - i];
    return n;
}

// Fill up to the width ahead of the sign, then the sign, then the digits.
bool put_number(Out &o, char sign, const char *digits, int n, int64_t width, bool zero) {
    int64_t len = n + (sign ? 1 : 0);
    for (int64_t i = len; i < width; i++)
        if (!put(o, zero ? '0' : ' ')) return false;
    if (sign && !put(o, sign)) return false;
    return put_text(o, digits, (size_t)n);
}

// Fixed point of a float, digits cut and never rounded. The integer part of
// a value beyond the 32-bit range is taken through a 128-bit integer, which
// holds every finite float; such values are whole, so no fraction follows.
// Infinities and NaN print as "inf", "-inf" and "nan".
bool put_fixed(Out &o, float v, int64_t precision) {
    if (std::isnan(v)) return put_text(o, "nan", 3);
    if (std::isinf(v)) return v < 0 ? put_text(o, "-inf", 4) : put_text(o, "inf", 3);
    if (v < 0 && !put(o, '-')) return false;
    float magnitude = std::fabs(v);
    float whole = std::trunc(magnitude);
    char work[40];
    int n = whole < 0x1p64f ? digits_of((uint64_t)whole, 10, work)
                            : digits_of((unsigned __int128)whole, 10, work);
    if (!put_text(o, work, (size_t)n)) return false;
    float r = magnitude - whole;
    int64_t p = precision < 0 ? 7 : precision;
    if (p == 0 || r == 0.0f) return true;
    if (!put(o, '.')) return false;
    // r keeps growing and is never reduced: once it has no fraction left (at
    // the latest when it reaches 2^23) the digits end, so it stays far below
    // the 32-bit range.
    for (int64_t i = 0; i < p; i++) {
        r = r * 10.0f;
        if (!put(o, (char)('0' + (uint32_t)r % 10))) return false;
        if (r == std::trunc(r)) break;
    }
    return true;
}

// A width or precision takes one more digit only while value * 10 + 9 fits
// in 64 bits; a longer number keeps the value it had, at least 9.2 * 10^17,
// more than any buffer in a 64-bit address space holds. So the output is
// what the exact number gives, and the digit loop cannot overflow.
constexpr int64_t FIELD_NUMBER_MAX = (INT64_MAX - 9) / 10;

int64_t add_digit(int64_t value, char c) {
    return value > FIELD_NUMBER_MAX ? value : value * 10 + (c - '0');
}

const char FORMAT_ERROR[] = "ERROR IN FORMAT";

} // namespace

int Vex_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
    if (size == 0) return 0;
    Out o{buffer, buffer + size - 1};
    int count = 0;
    const char *f = format;
    while (*f) {
        if (*f != '%') {
            if (!put(o, *f)) goto done;
            f++;
            continue;
        }
        f++;
        {
            bool plus = false, zero = false;
            int64_t width = 0, precision = -1;
            for (;;) {
                char c = *f;
                if (c == '\0') {
                    put_text(o, FORMAT_ERROR, sizeof(FORMAT_ERROR) - 1);
                    goto done;
                }
                f++;
                if (c == '+') {
                    plus = true;
                } else if (c == '-') {
                } else if (c == '0' && width == 0) {
                    zero = true;
                } else if (c >= '0' && c <= '9') {
                    width = add_digit(width, c);
                } else if (c == '.') {
                    precision = 0;
                    while (*f >= '0' && *f <= '9')
                        precision = add_digit(precision, *f++);
                } else {
                    switch (c) {
                    case '%':
                        if (!put(o, '%')) goto done;
                        break;
                    case 'c':
                        if (!put(o, (char)(va_arg(args, int) & 0xff))) goto done;
                        count++;
                        break;
                    case 'd':
                    case 'i':
                    case 'u': {
                        int v = va_arg(args, int);
                        uint32_t magnitude = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
                        char sign = v < 0 ? '-' : (plus ? '+' : 0);
                        char work[40];
                        int n = digits_of(magnitude, 10, work);
                        if (!put_number(o, sign, work, n, width, zero)) goto done;
                        count++;
                        break;
                    }
                    case 'x':
                    case 'p': {
                        uint32_t v = c == 'x' ? va_arg(args, unsigned int)
                                              : (uint32_t)(uintptr_t)va_arg(args, void *);
                        char work[40];
                        int n = digits_of(v, 16, work);
                        if (!put_number(o, 0, work, n, width, zero)) goto done;
                        count++;
                        break;
                    }
                    case 's': {
                        const char *s = va_arg(args, const char *);
                        if (s == nullptr) s = "(null)";
                        size_t n = width > 0 ? strnlen(s, (size_t)width) : strlen(s);
                        if (!put_text(o, s, n)) goto done;
                        count++;
                        break;
                    }
                    case 'f':
                        if (!put_fixed(o, (float)va_arg(args, double), precision)) goto done;
                        count++;
                        break;
                    default:
                        // The offending character is skipped; formatting goes on after it.
                        if (!put_text(o, FORMAT_ERROR, sizeof(FORMAT_ERROR) - 1)) goto done;
                        break;
                    }
                    break;
                }
            }
        }
    }
done:
    *o.p = '\0';
    return count;
}

int Vex_snprintf(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = Vex_vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

void Vex_strlcpy(char *destination, const char *source, int size) {
    if (size <= 0) return;
    int i = 0;
    for (; i < size - 1 && source[i]; i++)
        destination[i] = source[i];
    destination[i] = '\0';
}

// The last byte of the buffer is always set to NUL. A destination that
// already fills the buffer gets nothing appended and is cut to size - 1
// characters; its length is measured only within the buffer. A negative size
// writes nothing.
void Vex_strlcat(char *destination, const char *source, int size) {
    if (size <= 0) return;
    size_t d = strnlen(destination, (size_t)size);
    if (d < (size_t)size - 1) {
        size_t room = (size_t)size - 1 - d;
        size_t s = strlen(source);
        size_t n = s + 1 < room ? s + 1 : room;
        memcpy(destination + d, source, n);
    }
    destination[size - 1] = '\0';
}

namespace {

// End of the piece starting at p: the next single backslash or the end of the
// string. A doubled backslash belongs to the piece.
const char *piece_end(const char *p) {
    for (;;) {
        if (*p == '\0') return p;
        if (*p == '\\') {
            if (p[1] != '\\') return p;
            p += 2;
            continue;
        }
        p++;
    }
}

} // namespace

char *Plug_Info_ValueForKey(const char *info, const char *key, char *out, size_t outsize) {
    out[0] = '\0';
    if (info[0] != '\\') return out;
    size_t keylen = strlen(key);
    const char *p = info + 1;
    for (;;) {
        const char *k = p;
        const char *kend = piece_end(k);
        const char *v = *kend ? kend + 1 : kend;
        const char *vend = piece_end(v);
        // Keys are compared raw: a doubled backslash counts as two characters.
        if ((size_t)(kend - k) == keylen && memcmp(k, key, keylen) == 0) {
            size_t n = 0;
            while (v < vend && n + 1 < outsize) {
                out[n++] = *v;
                v += *v == '\\' ? 2 : 1;
            }
            if (outsize > 0) out[n] = '\0';
            return out;
        }
        if (*vend == '\0') return out;
        p = vend + 1;
    }
}
