// SPDX-License-Identifier: Zlib
// Reference DCL implode decoder: slow on purpose. Every bit is taken on its
// own, codes are decoded by the canonical walk one bit per step, and matches
// are copied one byte at a time in window pieces. Running out of input
// throws, which unwinds to the top like the plugin's escape does.
#include "tests/support/ref_blast.h"

#include <cstring>

namespace ref {
namespace {

// Code lengths, one run per byte: (byte >> 4) + 1 symbols of length byte & 15.
const uint8_t kLiteralLengths[98] = {
    0x0B, 0x7C, 0x08, 0x07, 0x1C, 0x07, 0xBC, 0x0D, 0x4C, 0x04, 0x0A, 0x08, 0x0C, 0x0A,
    0x0C, 0x0A, 0x08, 0x17, 0x08, 0x09, 0x07, 0x06, 0x07, 0x08, 0x07, 0x06, 0x37, 0x08,
    0x17, 0x18, 0x0C, 0x0B, 0x07, 0x09, 0x0B, 0x0C, 0x06, 0x07, 0x16, 0x05, 0x07, 0x18,
    0x06, 0x0B, 0x09, 0x06, 0x07, 0x16, 0x07, 0x0B, 0x26, 0x07, 0x09, 0x08, 0x19, 0x0B,
    0x08, 0x0B, 0x09, 0x0C, 0x08, 0x0C, 0x05, 0x26, 0x05, 0x26, 0x05, 0x0B, 0x07, 0x05,
    0x06, 0x15, 0x06, 0x0A, 0x35, 0x08, 0x07, 0x18, 0x0A, 0x1B, 0x2C, 0xFD, 0xFD, 0xFD,
    0xFC, 0xFC, 0xFC, 0x0D, 0x0C, 0x2D, 0x0C, 0x2D, 0x0C, 0x3D, 0x0C, 0x2D, 0x2C, 0xAD,
};
// Both tables below use the same run coding as the literal table. They hold lengths alone; build
// derives the codes, so changing one byte renumbers the codes after it.
const uint8_t kLengthLengths[6] = {0x02, 0x23, 0x24, 0x35, 0x26, 0x17};
const uint8_t kDistanceLengths[7] = {0x02, 0x14, 0x35, 0xE6, 0xF7, 0x97, 0xF8};

// A match length is kBase[s] plus kExtra[s] further bits read by plain. Symbol 9 with extra bits
// worth 3 gives 12 + 3 = 15, just below the 16 where symbol 10 starts. Symbol 1 gives 2, the
// shortest length, which tokens treats apart.
const int kBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const int kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Expands the runs into one length per symbol, then counts and sorts the symbols for walk. A byte
// 0x23 would append three symbols of length 3. The runs must not add up to more than 256 symbols,
// the size of the local array.
Code build(const uint8_t *table, int bytes) {
    Code c{};
    int length[256];
    int n = 0;
    for (int i = 0; i < bytes; i++)
        for (int r = 0; r <= table[i] >> 4; r++)
            length[n++] = table[i] & 0x0F;
    c.nsym = n;
    for (int s = 0; s < n; s++)
        c.cnt[length[s]]++;
    // Each further bit doubles the codes still free, and the codes of that length are then taken
    // off. One 1-bit and one 2-bit code leave 1 free at length 2, which grows to 2048 at 13 bits.
    int spare = 1;
    for (int len = 1; len <= DCL_MAX_CODE_LEN; len++)
        spare = spare * 2 - c.cnt[len];
    c.spare = spare;
    // walk indexes sym by the rank of a code, so this order by length, then by value, has to match
    // the order in which codes are counted up. Symbols of length 0 are left out.
    int k = 0;
    for (int len = 1; len <= DCL_MAX_CODE_LEN; len++)
        for (int s = 0; s < n; s++)
            if (length[s] == len) c.sym[k++] = (int16_t)s;
    return c;
}

struct EndOfInput {};

// Between tokens wpos stays below DCL_WINDOW_SIZE, because whoever fills the window flushes it at
// once. The window starts uninitialised; while first_pass holds, just the bytes below wpos have
// been written.
struct State {
    blast_reader reader;
    void *reader_ctx;
    const uint8_t *in = nullptr;
    uint32_t left = 0;
    uint32_t byte = 0; // current input byte, its unused bits from bit 0 up
    int bits = 0;      // unused bits in `byte`
    blast_writer writer;
    void *writer_ctx;
    uint8_t window[DCL_WINDOW_SIZE];
    uint32_t wpos = 0;
    bool first_pass = true;
};

// The reader is asked for more just when a bit is needed and no byte is left, so a stream that
// ends exactly on its last token does not throw.
int bit(State &st) {
    if (st.bits == 0) {
        if (st.left == 0) {
            st.left = st.reader(st.reader_ctx, &st.in);
            if (st.left == 0) throw EndOfInput{};
        }
        st.byte = *st.in++;
        st.left--;
        st.bits = 8;
    }
    int b = st.byte & 1;
    st.byte >>= 1;
    st.bits--;
    return b;
}

// The first bit read becomes bit 0: the bits 1, 0, 1 give 5. With n = 0 it reads nothing and
// returns 0.
int plain(State &st, int n) {
    int v = 0;
    for (int i = 0; i < n; i++)
        v |= bit(st) << i;
    return v;
}

// At each length, first is the lowest code of that length and index the place of its symbol in
// sym. With cnt[2] = 1 and cnt[3] = 3, the bits 1, 0, 1 make v = 2 at length 3, where first = 2
// and index = 1, so the result is sym[1].
template <class NextBit> int walk(const Code &c, NextBit next, int *used) {
    int v = 0, first = 0, index = 0;
    for (int len = 1; len <= DCL_MAX_CODE_LEN; len++) {
        // Code bits are sent inverted, unlike the bits that plain reads.
        v += 1 - next();
        int count = c.cnt[len];
        if (v < first + count) {
            *used = len;
            return c.sym[index + (v - first)];
        }
        index += count;
        first = (first + count) * 2;
        v *= 2;
    }
    *used = DCL_MAX_CODE_LEN;
    // A complete code (spare 0) does not get here, since one of its codes matches before the bits
    // run out.
    return -9;
}

int code(State &st, const Code &c) {
    int used;
    return walk(
        c, [&] { return bit(st); }, &used);
}

// false when the writer refused.
bool full_window(State &st) {
    if (st.writer(st.writer_ctx, st.window, DCL_WINDOW_SIZE) != 0) return false;
    // Reset after the writer has accepted the window. From now on the bytes past wpos hold the
    // previous pass, so a distance may reach back over the start.
    st.wpos = 0;
    st.first_pass = false;
    return true;
}

enum Outcome { kGoOn, kRefused };

// Copies in pieces that end where the source or the target reaches the window's end. With wpos 10,
// dist 30 and len 50, the first piece takes the last 20 bytes of the window; then wpos is 30 and
// the second takes 30 bytes from position 0.
Outcome copy(State &st, uint32_t dist, uint32_t len) {
    while (len > 0) {
        uint32_t src, room;
        if (dist > st.wpos) {
            src = st.wpos + DCL_WINDOW_SIZE - dist;
            room = dist - st.wpos;
        } else {
            src = st.wpos - dist;
            room = DCL_WINDOW_SIZE - st.wpos;
        }
        uint32_t n = room < len ? room : len;
        len -= n;
        // Has to go upward byte by byte: source and target may overlap, and a distance of 1
        // repeats the last byte len times.
        for (uint32_t i = 0; i < n; i++)
            st.window[st.wpos + i] = st.window[src + i];
        st.wpos += n;
        if (st.wpos == DCL_WINDOW_SIZE && !full_window(st)) return kRefused;
    }
    return kGoOn;
}

// Returns the result, or 100 when the writer refused a full window.
int tokens(State &st) {
    const Code &lit = literal_code(), &lens = length_code(), &dists = distance_code();
    // The stream opens with two bytes: whether literals are coded (1) or plain (0), then the
    // number of low distance bits, 4 to 6.
    int mode = plain(st, 8);
    if (mode > 1) return -1;
    int d = plain(st, 8);
    if (d < 4 || d > 6) return -2;
    for (;;) {
        if (bit(st) == 0) {
            int b = mode == 1 ? code(st, lit) : plain(st, 8);
            st.window[st.wpos++] = (uint8_t)b;
            if (st.wpos == DCL_WINDOW_SIZE && !full_window(st)) return 100;
        } else {
            int s = code(st, lens);
            int len = kBase[s] + plain(st, kExtra[s]);
            // Tested before the distance is read, because the end mark has none.
            if (len == DCL_END_LENGTH) return 0;
            int k = len == 2 ? 2 : d;
            int q = code(st, dists);
            int r = plain(st, k);
            // The code gives the high part of the distance and k plain bits the low part: q = 5, k
            // = 6, r = 9 make 5 * 64 + 9 + 1 = 330. The added 1 makes the smallest distance 1.
            uint32_t dist = (uint32_t)(q * (1 << k) + r + 1);
            if (st.first_pass && dist > st.wpos) return -3;
            if (copy(st, dist, (uint32_t)len) == kRefused) return 100;
        }
    }
}

} // namespace

const Code &literal_code() {
    static const Code c = build(kLiteralLengths, sizeof kLiteralLengths);
    return c;
}
const Code &length_code() {
    static const Code c = build(kLengthLengths, sizeof kLengthLengths);
    return c;
}
const Code &distance_code() {
    static const Code c = build(kDistanceLengths, sizeof kDistanceLengths);
    return c;
}

int decode_bits(const Code &code, uint32_t bits, int *len) {
    return walk(
        code,
        [&] {
            int b = bits & 1;
            bits >>= 1;
            return b;
        },
        len);
}

int blast(blast_reader reader, void *reader_ctx, blast_writer writer, void *writer_ctx) {
    State st;
    st.reader = reader;
    st.reader_ctx = reader_ctx;
    st.writer = writer;
    st.writer_ctx = writer_ctx;
    int result;
    // Input that ends early still falls through to the last write below, so the bytes decoded up
    // to then reach the writer.
    try {
        result = tokens(st);
    } catch (const EndOfInput &) {
        result = 2;
    }
    // A refused full window is not offered to the writer again, hence the return before the last
    // write.
    if (result == 100) return 1;
    // A refusal here replaces success alone; an error found in the stream keeps its own code.
    if (st.wpos > 0 && st.writer(st.writer_ctx, st.window, st.wpos) != 0 && result == 0) result = 1;
    return result;
}

} // namespace ref
