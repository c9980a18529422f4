// SPDX-License-Identifier: Zlib
// The formatter, bounded copy and append, and info strings, checked against
// worked examples. Every buffer is prefilled with a guard byte so that a
// write anywhere past the expected text and its NUL shows.
#include "plugin/text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Table tests for the bounded formatter, its compile-time format check, the copy and append
// routines and the info-string lookup. A formatter row goes through fmt, which returns the whole
// buffer and the call's result; check_rows then compares both with the expected text once
// expect_buffer has padded it. The copy, append and info-string tests loop over case tables of
// their own and compare whole buffers rather than C strings, so a missing NUL fails just as a
// stray write does. No mutable state passes from one test to another.
constexpr char GUARD = '\x5a';
// Expected texts must stay within 95 characters: expect_buffer resizes to this length and would
// silently cut a longer one. It is also the largest size a caller may pass to fmt.
constexpr size_t BUF = 96;

struct Formatted {
    std::string bytes; // the whole buffer after the call
    // Counts finished conversions, not characters as printf does: "%d%d" with 1 and 23 in 3 bytes
    // gives 1.
    int result;
};

// The size is only what the formatter is told; the real buffer is BUF bytes. With size 4, the 92
// bytes behind the limit are there to show an overrun.
template <class... A> Formatted fmt(size_t size, const char *format, A... args) {
    std::string buf(BUF, GUARD);
    int r = Vex_snprintf(buf.data(), size, format, args...);
    return {buf, r};
}

// What the buffer must hold: the text, its NUL, and guard bytes after.
std::string expect_buffer(const std::string &text) {
    std::string b = text;
    // A std::string counts this zero as content, so the comparison covers the terminator. "12"
    // becomes two digits, a NUL and 93 guard bytes.
    b += '\0';
    b.resize(BUF, GUARD);
    return b;
}

// The fmt call in each row runs while the table is being built, so check_rows sees only finished
// results. A crash inside a call therefore comes before any label has been traced.
struct Row {
    const char *label;
    Formatted got;
    std::string want; // text before the NUL (may hold a zero byte)
    int count;
};

// Uses non-fatal checks, so one bad row does not hide the rows after it.
void check_rows(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.got.bytes, expect_buffer(r.want));
        EXPECT_EQ(r.got.result, r.count);
    }
}

// Rows pass this as a double, which holds the float's value exactly, so the formatter's narrowing
// to float changes nothing.
const float THIRD = 1.0f / 3.0f;

// A conversion counts only when its whole output fits. With 3 bytes there is room for two
// characters: 1 fits, 23 is cut to its "2", and the result is 1. With 4 bytes both fit and the
// result is 2. Output that ends exactly at the last free character still counts, while literal
// text never does.
TEST(Formatter, RoomAndCounting) {
    check_rows({
        {"size 1", fmt(1, "hello"), "", 0},
        {"hello in 3", fmt(3, "hello"), "he", 0},
        {"%d%d in 3", fmt(3, "%d%d", 1, 23), "12", 1},
        {"%d%d in 4", fmt(4, "%d%d", 1, 23), "123", 2},
        {"cut inside a number", fmt(4, "%d", 12345), "123", 0},
        {"cut inside fill", fmt(3, "%5d", 1), "  ", 0},
        {"conversion filling the room exactly", fmt(4, "%d", 123), "123", 1},
        {"cut inside a text", fmt(4, "%s", "abcdef"), "abc", 0},
        {"cut inside an error", fmt(6, "%y"), "ERROR", 0},
        {"literal after a cut is not written", fmt(3, "ab%dc", 5), "ab", 0},
        {"all conversions count",
         fmt(BUF, "%c%d%i%u%x%p%s%f", 'a', 1, 2, 3, 4, (void *)5, "s", 6.0), "a12345s6", 8},
    });
    // Size 0 writes nothing at all.
    std::string buf(BUF, GUARD);
    // Kept out of the table because expect_buffer always expects a NUL, and size 0 must not write
    // even that.
    EXPECT_EQ(Vex_snprintf(buf.data(), 0, "hello"), 0);
    EXPECT_EQ(buf, std::string(BUF, GUARD));
}

// Several rules differ from printf. Zeros fill before the sign, so -42 in width 5 is "00-42"; the
// minus flag does not align left; %u prints a negative number. Width digits add up across flags:
// in "%1+0d" the 1 and the 0 make width 10, so "+5" gets eight spaces in front, and that 0 is a
// digit, not the zero flag.
TEST(Formatter, Integers) {
    check_rows({
        {"%+d of 0", fmt(BUF, "%+d", 0), "+0", 1},
        {"%+5d", fmt(BUF, "%+5d", 42), "  +42", 1},
        {"%05d", fmt(BUF, "%05d", 42), "00042", 1},
        {"%-5d", fmt(BUF, "%-5d", 42), "   42", 1},
        {"%05d of -42 fills before the sign", fmt(BUF, "%05d", -42), "00-42", 1},
        {"%i", fmt(BUF, "%i", -7), "-7", 1},
        {"%u of -5 is signed", fmt(BUF, "%u", -5), "-5", 1},
        {"most negative", fmt(BUF, "%d", INT_MIN), "-2147483648", 1},
        {"most positive", fmt(BUF, "%+d", INT_MAX), "+2147483647", 1},
        {"width digits around a flag", fmt(BUF, "%1+0d", 5), "        +5", 1},
        {"zero flag then plus", fmt(BUF, "%0+5d", 42), "00+42", 1},
        {"precision has no effect", fmt(BUF, "%.10d", 5), "5", 1},
        {"width shorter than the text", fmt(BUF, "%2d", 12345), "12345", 1},
        {"%x of 0", fmt(BUF, "%x", 0), "0", 1},
        {"%3x of 0", fmt(BUF, "%3x", 0), "  0", 1},
        {"%08x", fmt(BUF, "%08x", 255), "000000ff", 1},
        {"%x of the top bit", fmt(BUF, "%x", 0x80000000u), "80000000", 1},
        {"plus has no effect on %x", fmt(BUF, "%+x", 255), "ff", 1},
        {"%p shows the low 32 bits", fmt(BUF, "%p", (void *)0x123456789abcdef0ull), "9abcdef0", 1},
        {"%6p", fmt(BUF, "%6p", (void *)0xabull), "    ab", 1},
    });
}

// For %s the width is a maximum, not a minimum: "%3s" cuts "abcdef" to "abc" and "%10s" adds
// nothing. This cut still counts as a finished conversion, unlike one made by the buffer's end.
// The replacement for a null text obeys the width too. The zero-byte row gives its expected text
// with a length, since a plain literal would end after the "a". For 0x141 the low byte is 0x41,
// the letter A.
TEST(Formatter, CharactersAndTexts) {
    check_rows({
        {"%3s", fmt(BUF, "%3s", "abcdef"), "abc", 1},
        {"%10s does not fill", fmt(BUF, "%10s", "abc"), "abc", 1},
        {"%.2s ignores precision", fmt(BUF, "%.2s", "abcdef"), "abcdef", 1},
        {"null text", fmt(BUF, "%s", (const char *)nullptr), "(null)", 1},
        {"null text with width", fmt(BUF, "%3s", (const char *)nullptr), "(nu", 1},
        {"%5% is one percent, not counted", fmt(BUF, "%5%"), "%", 0},
        {"%c of 0 writes a zero byte and goes on", fmt(BUF, "a%cb%d", 0, 7),
         std::string("a\0b7", 4), 2},
        {"%c ignores width", fmt(BUF, "%5c", 'x'), "x", 1},
        {"%c takes the low 8 bits", fmt(BUF, "%c", 0x141), "A", 1},
    });
}

// Digits are cut, never rounded: 0.96 with one digit gives 0.9. They also stop once no fraction
// remains, so 3.0 prints without a point and 0.25 with precision 9 prints two digits. -0.5 keeps
// its sign although its integer part is zero, while -0.0 loses it. 16777217 is 2^24 + 1, which a
// float cannot hold, so 16777216 comes out.
TEST(Formatter, FixedPoint) {
    check_rows({
        {"3.0", fmt(BUF, "%f", 3.0), "3", 1},
        {"3.5", fmt(BUF, "%f", 3.5), "3.5", 1},
        {"one third", fmt(BUF, "%f", (double)THIRD), "0.3333333", 1},
        {"-1.5", fmt(BUF, "%f", -1.5), "-1.5", 1},
        {"-0.5", fmt(BUF, "%f", -0.5), "-0.5", 1},
        {"%.2f of one third", fmt(BUF, "%.2f", (double)THIRD), "0.33", 1},
        {"%.1f of 0.96 cuts", fmt(BUF, "%.1f", 0.96), "0.9", 1},
        {"%.0f of 2.75", fmt(BUF, "%.0f", 2.75), "2", 1},
        {"%.f is precision 0", fmt(BUF, "%.f", 2.75), "2", 1},
        {"each '.' starts anew", fmt(BUF, "%.5.1f", (double)THIRD), "0.3", 1},
        {"width, zero and plus have no effect", fmt(BUF, "%+08f", 1.5), "1.5", 1},
        {"minus zero", fmt(BUF, "%f", -0.0), "0", 1},
        {"digits end when no fraction is left", fmt(BUF, "%.9f", 0.25), "0.25", 1},
        {"double narrowed to float first", fmt(BUF, "%f", 16777217.0), "16777216", 1},
        {"largest 32-bit range", fmt(BUF, "%f", -2147483520.0), "-2147483520", 1},
    });
}

// Values whose integer part does not fit 32 bits print in full through a
// wider integer; infinities and NaN print as words.
TEST(Formatter, FixedPointBeyondTheIntegerRange) {
    // 2^31 is the first value above INT_MAX. The digits expected for 1e20 are those of the nearest
    // float, since narrowing comes before printing. The lowest float has no fraction, so its
    // precision of 3 adds neither point nor zeros. The words obey the room like any other output:
    // "inf" in 3 bytes is cut and not counted.
    check_rows({
        {"2^31", fmt(BUF, "%f", 2147483648.0), "2147483648", 1},
        {"-3e9", fmt(BUF, "%f", -3e9), "-3000000000", 1},
        {"1e20", fmt(BUF, "%f", 1e20), "100000002004087734272", 1},
        {"2^64", fmt(BUF, "%f", 18446744073709551616.0), "18446744073709551616", 1},
        {"largest float", fmt(BUF, "%f", (double)FLT_MAX),
         "340282346638528859811704183484516925440", 1},
        {"lowest float", fmt(BUF, "%.3f", (double)-FLT_MAX),
         "-340282346638528859811704183484516925440", 1},
        {"inf", fmt(BUF, "%f", (double)INFINITY), "inf", 1},
        {"-inf", fmt(BUF, "%f", -(double)INFINITY), "-inf", 1},
        {"a double too large for a float is inf", fmt(BUF, "%f", 1e300), "inf", 1},
        {"nan", fmt(BUF, "%f", (double)NAN), "nan", 1},
        {"inf cut", fmt(3, "%f", (double)INFINITY), "in", 0},
    });
}

// The refused letter is consumed, the error text takes its place, and formatting goes on behind
// it. "%ld" stops at the l, so the d comes out as plain text. A refused conversion takes no
// argument: in "%q%d" the 4 still reaches %d. None of these errors counts in the result.
TEST(Formatter, FormatErrors) {
    check_rows({
        {"%ld", fmt(BUF, "%ld", 5), "ERROR IN FORMATd", 0},
        {"%X", fmt(BUF, "[%X]"), "[ERROR IN FORMAT]", 0},
        {"space", fmt(BUF, "% d"), "ERROR IN FORMATd", 0},
        {"#", fmt(BUF, "%#x"), "ERROR IN FORMATx", 0},
        {"*", fmt(BUF, "%*d"), "ERROR IN FORMATd", 0},
        {"%e", fmt(BUF, "%e|"), "ERROR IN FORMAT|", 0},
        {"%h", fmt(BUF, "%hd"), "ERROR IN FORMATd", 0},
        {"goes on after the error", fmt(BUF, "%q%d", 4), "ERROR IN FORMAT4", 1},
        {"% at the end", fmt(BUF, "ab%"), "abERROR IN FORMAT", 0},
        {"% with flags at the end", fmt(BUF, "ab%+05.3"), "abERROR IN FORMAT", 0},
        {"huge width saturates", fmt(12, "%99999999999999999999d", 1), "           ", 0},
    });
}

// The compile-time check of the console functions' formats says what the
// formatter does: a format it passes formats without error, one it refuses
// prints the error text. Each format takes integer arguments only.
TEST(Formatter, FormatCheckAgreesWithTheFormatter) {
    // These two run the check during compilation, as the console functions need it; the loop below
    // runs the same function on many more formats.
    static_assert(!Vex_format_ok("%lu|%u"));
    static_assert(Vex_format_ok("%u|%x %%"));
    // Keep %f and %s out of this list: the call below passes integers for every format, so such a
    // conversion would read an argument of the wrong type.
    const char *formats[] = {
        "plain",  "%d",  "%+05d", "%-3i", "%u|%x",  "%.3d", "%10.2x", "100%%", "%c",
        "%lu|%u", "%ld", "%hd",   "%zu",  "%lld",   "%X",   "% d",    "%#x",   "%*d",
        "%e",     "%g",  "%o",    "ab%",  "%+05.3", "%q%d", "%jd",    "%n",    "%%%",
    };
    for (const char *f : formats) {
        SCOPED_TRACE(f);
        char buf[BUF];
        // Three integers are more than any listed format uses, and surplus arguments are ignored.
        // The first must not be 0, because %c would then write a zero byte and end the strstr
        // search early.
        Vex_snprintf(buf, sizeof buf, f, 5, 7, 9);
        bool failed = strstr(buf, "ERROR IN FORMAT") != nullptr;
        EXPECT_EQ(Vex_format_ok(f), !failed) << buf;
    }
}

// A width or precision of any length reads without overflow: widths fill the
// room to its end, precisions show every digit the float holds. The numbers
// stand around the old 32-bit limits and around the last digit a 64-bit
// value takes (9223372036854775799 is taken whole, one more digit is not).
TEST(Formatter, WidthAndPrecisionNearTheCap) {
    // With the bracket in front this makes 39 characters, all that a size of 40 holds beside the
    // NUL.
    const std::string spaces38(38, ' ');
    // The numeric widths overrun the room, so their result is 0 and the closing bracket never
    // appears. On a text the width is only an upper limit, so "abc" stays whole and counts. In
    // "%21474836+50d" the digits on both sides of the flag join to 2147483650.
    check_rows({
        {"width below the 32-bit limit", fmt(40, "[%214748364d]", 42), "[" + spaces38, 0},
        {"width past the 32-bit limit", fmt(40, "[%2147483650d]", 42), "[" + spaces38, 0},
        {"width 2684354559", fmt(40, "[%2684354559d]", 42), "[" + spaces38, 0},
        {"zero-filled width past the 32-bit limit", fmt(12, "%02147483650d", 42),
         std::string(11, '0'), 0},
        {"last width taken whole", fmt(40, "[%9223372036854775799d]", 42), "[" + spaces38, 0},
        {"one digit past it", fmt(40, "[%9223372036854775807d]", 42), "[" + spaces38, 0},
        {"width past 64 bits", fmt(40, "[%18446744073709551616x]", 42), "[" + spaces38, 0},
        {"width digits after a flag", fmt(40, "[%21474836+50d]", 42), "[" + spaces38, 0},
        {"width past the limit on a text", fmt(BUF, "[%2147483650s]", "abc"), "[abc]", 1},
        {"width of a text past 64 bits", fmt(BUF, "[%99999999999999999999s]", "abc"), "[abc]", 1},
        {"precision below the 32-bit limit", fmt(BUF, "[%.214748364f]", (double)THIRD),
         "[0.33333338]", 1},
        {"precision past the 32-bit limit", fmt(BUF, "[%.2500000000f]", (double)THIRD),
         "[0.33333338]", 1},
        {"last precision taken whole", fmt(BUF, "[%.9223372036854775799f]", (double)THIRD),
         "[0.33333338]", 1},
        {"precision past 64 bits", fmt(BUF, "[%.99999999999999999999f]", (double)THIRD),
         "[0.33333338]", 1},
        {"precision past the limit, cut by the room", fmt(6, "%.2500000000f", (double)THIRD),
         "0.333", 0},
        {"a long precision gone, a short one counts", fmt(BUF, "[%.2500000000.2f]", (double)THIRD),
         "[0.33]", 1},
    });
}

// At most size - 1 characters are copied and then a NUL, with no zero fill after it: in the
// fitting row the eighth byte keeps its guard. The size is signed, so a negative one must not turn
// into a huge unsigned length.
TEST(Strlcpy, CopiesWithinSize) {
    struct Case {
        const char *label;
        int size;
        std::string want; // buffer contents afterwards, over 8 bytes
    };
    // Serves both as the starting buffer and as the untouched tail in the expected contents.
    const std::string fill(8, GUARD);
    const Case cases[] = {
        {"fits", 8, std::string("abcdef\0", 7) + GUARD},
        {"cut", 4, std::string("abc\0", 4) + fill.substr(4)},
        {"size 1 writes only the NUL", 1, std::string(1, '\0') + fill.substr(1)},
        {"size 0 writes nothing", 0, fill},
        {"negative size writes nothing", -3, fill},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string buf = fill;
        Vex_strlcpy(buf.data(), "abcdef", c.size);
        EXPECT_EQ(buf, c.want);
    }
}

TEST(Strlcat, AppendsWithinSize) {
    struct Case {
        const char *label;
        const char *dest;
        int size;
        std::string want; // 12 bytes afterwards
    };
    // Pads with guard bytes. The size 10 row cannot use it, because its second NUL, at index 9,
    // lies between guard bytes.
    auto after = [](std::string s) {
        s.resize(12, GUARD);
        return s;
    };
    const Case cases[] = {
        // The last byte of the buffer is set too, not only the NUL after the text.
        {"size 10", "ab", 10,
         std::string("abcde\0", 6) + std::string(3, GUARD) + '\0' + std::string(2, GUARD)},
        {"size 5", "ab", 5, after(std::string("abcd\0", 5))},
        {"size 3", "ab", 3, after(std::string("ab\0", 3))},
        {"size 0", "ab", 0, after(std::string("ab\0", 3))},
        {"negative size", "ab", -1, after(std::string("ab\0", 3))},
        {"destination of size - 1 characters", "abc", 4, after(std::string("abc\0", 4))},
        // Already over-full: nothing is appended and the text is cut to
        // size - 1 characters; nothing past size bytes changes.
        {"destination longer than size", "abcdef", 4, after(std::string("abc\0ef\0", 7))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string buf(12, GUARD);
        // Copies the text with its NUL and leaves guard bytes behind it. In the over-full row the
        // d at index 3 then becomes a NUL, while "ef" and the old NUL stay in place.
        memcpy(buf.data(), c.dest, strlen(c.dest) + 1);
        Vex_strlcat(buf.data(), "cde", c.size);
        EXPECT_EQ(buf, c.want);
    }
}

TEST(Strlcat, OverFullDestinationWithoutNulInSize) {
    // The text's length is measured within the buffer only.
    char buf[4] = {'w', 'x', 'y', 'z'};
    // There is no NUL to find in these 4 bytes, so an unbounded length search would read past the
    // array. The last byte is given up to make a valid text.
    Vex_strlcat(buf, "abc", 4);
    EXPECT_EQ(std::string(buf, 4), std::string("wxy\0", 4));
}

// A key that is not found gives an empty text, never a null pointer. Keys are compared as they
// stand in the string, doubled backslashes included, whereas in a value each pair is reduced to
// one backslash.
TEST(InfoString, ValueForKey) {
    const char *info = "\\name\\bob\\team\\red";
    // Without the C escapes this reads \path\a\\b\x\y\a\\k\v, so its keys are path, x and a\\k.
    const char *escaped = "\\path\\a\\\\b\\x\\y\\a\\\\k\\v";
    struct Case {
        const char *label;
        const char *info;
        const char *key;
        size_t outsize;
        std::string want;
    };
    const Case cases[] = {
        {"key team", info, "team", 16, "red"},
        {"first key", info, "name", 16, "bob"},
        {"a value is not a key", info, "bob", 16, ""},
        {"a prefix is not a key", info, "nam", 16, ""},
        {"case counts", info, "Team", 16, ""},
        {"doubled backslash in a value", escaped, "path", 16, "a\\b"},
        {"doubled backslash does not separate", escaped, "x", 16, "y"},
        {"raw key with the doubled backslash", escaped, "a\\\\k", 16, "v"},
        {"key with one backslash does not match", escaped, "a\\k", 16, ""},
        {"not starting with a backslash", "name\\bob", "name", 16, ""},
        {"key at the end has an empty value", "\\name\\bob\\last", "last", 16, ""},
        {"value cut to outsize - 1", info, "name", 3, "bo"},
        {"outsize 1", info, "name", 1, ""},
        {"outsize 0 still clears the first byte", info, "name", 0, ""},
        {"empty info", "", "name", 16, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string out(16, GUARD);
        // The real buffer is 16 bytes whatever outsize says, so a write past the claimed size
        // still lands in guard bytes.
        char *r = Plug_Info_ValueForKey(c.info, c.key, out.data(), c.outsize);
        EXPECT_EQ(r, out.data());
        std::string want = c.want + '\0';
        // outsize 0: only the first byte is set.
        if (c.outsize == 0) want = std::string(1, '\0');
        want.resize(16, GUARD);
        EXPECT_EQ(out, want);
    }
}

} // namespace
