// SPDX-License-Identifier: Zlib
// bzip2 streams, decoded here. The format, bits most significant first:
//
//   stream   "BZh" and a digit '1'..'9' (a block holds at most digit * 100000
//            bytes before its last stage is undone), blocks, then the 48-bit
//            end magic 0x177245385090, the stream's 32-bit CRC and padding
//            bits up to a byte boundary (not looked at)
//   block    48-bit magic 0x314159265359, the block's 32-bit CRC, 1 bit
//            "randomised" (an old writer's scrambling: refused here, no
//            writer of this century sets it), 24 bits origPtr (the row of the
//            original in the sorted rotations), the symbol map (16 bits, one
//            per group of 16 byte values, the first group in the top bit, and
//            16 bits for each group present: the byte values used, in order),
//            3 bits of Huffman tables (2..6), 15 bits of selectors (at least
//            1), each the unary index (1 bits ended by a 0) of a table in a
//            move-to-front list of the tables; then for each table a 5-bit
//            starting length and for every symbol: while 1, a bit 0 adds one
//            and 1 takes one from the length (which stays in 1..20), then a 0;
//            then the symbols, 50 to a selector, in the canonical code of
//            their table (shorter codes first, in symbol order within a
//            length)
//   symbols  with n byte values used, n + 2 symbols: 0 RUNA and 1 RUNB write
//            the byte at the front of the move-to-front list of the used
//            values a number of times given by the run of them in bijective
//            base 2 (RUNA adds 1, RUNB 2 times the weight, which doubles);
//            2..n move entry s - 1 to the front and write it; n + 1 ends the
//            block
//   BWT      the bytes written are the last column of the sorted rotations;
//            origPtr names the row of the original. Inverted through two
//            vectors that hold, per row, its last byte in the low 8 bits and
//            in the high 24 the row of the rotation one byte later (`tt`) or
//            one byte earlier (`lf`), walked at once: forward from the start,
//            backward from the end, to the middle
//   RLE1     last stage: four equal bytes are followed by a count byte
//            (0..255) of further copies
//   CRC      CRC-32, polynomial 0x04c11db7, most significant bit first,
//            initial value and final xor 0xffffffff, over a block's output;
//            the stream's CRC is (c << 1 | c >> 31) ^ block CRC over its
//            blocks in turn, from 0
//
// Every failure of the stream is a failure of the unit: a bad magic, a
// field out of its range, code lengths that overfill their code, bits that
// are no code of their table (a code may leave room unused), a run past the
// block's size, either CRC, output past the room, input that ends inside
// the stream. The whole bytes after the end are `unused`.
//
// Fast paths. The bit buffer holds up to 64 bits, topmost first; while
// eight input bytes remain it loads eight at a time, near the end one at a
// time, and past the end it reads zero bits and counts them, so a stream
// that needed them is short. A symbol is decoded by a table on the next
// FAST_BITS bits, longer codes by the canonical limits of each length. The
// two walks of the transform are two chains of loads that wait each on the
// one before, run side by side. The last stage writes without checks while
// 255 bytes of room remain (the most one byte gives); the end of the room
// goes byte by byte with the check. The CRC is taken over the bytes
// written, eight at a time (when only counting, byte by byte).
//
// Memory: three arrays of a block's rows, `tt` and `lf` (4 bytes a row, up
// to 3.6 MB each) and the bytes before the last stage (1 a row), kept from
// one stream to the next and grown as blocks need them; they are freed when
// the library is unloaded. The decoder is not reentrant.
#include "codecs/bzip2.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum {
    MAX_GROUPS = 6,
    MAX_ALPHA = 258,
    MAX_CODE = 20,
    GROUP_SIZE = 50,
    MAX_SELECTORS = 18002, // 900000 / 50 and a little: more are read and dropped
    FAST_BITS = 10,
    FIRST_ROWS = 1 << 12,
};

// The CRC by the byte (t[0]) and eight bytes at a time: t[k] is t[0]
// followed by k zero bytes.
struct CrcTable {
    uint32_t t[8][256];
};
constexpr CrcTable make_crc_table() {
    CrcTable c{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; k++)
            r = r & 0x80000000u ? r << 1 ^ 0x04c11db7u : r << 1;
        c.t[0][i] = r;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            c.t[k][i] = c.t[k - 1][i] << 8 ^ c.t[0][c.t[k - 1][i] >> 24];
    return c;
}
constexpr CrcTable CRC = make_crc_table();

inline uint32_t crc_byte(uint32_t crc, uint8_t b) {
    return crc << 8 ^ CRC.t[0][(crc >> 24 ^ b) & 0xff];
}

inline uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

uint32_t crc_bytes(uint32_t crc, const uint8_t *p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a = crc ^ load_be32(p), b = load_be32(p + 4);
        crc = CRC.t[7][a >> 24] ^ CRC.t[6][a >> 16 & 0xff] ^ CRC.t[5][a >> 8 & 0xff] ^
              CRC.t[4][a & 0xff] ^ CRC.t[3][b >> 24] ^ CRC.t[2][b >> 16 & 0xff] ^
              CRC.t[1][b >> 8 & 0xff] ^ CRC.t[0][b & 0xff];
    }
    for (; n; p++, n--)
        crc = crc_byte(crc, *p);
    return crc;
}

// The kept work memory, three arrays of rows, each grown as blocks need
// it (doubling, up to the block size of the stream at hand) and freed when
// the library is unloaded: tt (4 bytes a row), filled as the symbols are
// decoded, which keeps its rows when it grows; lf (4 bytes a row) and the
// bytes before the last stage (1 a row), filled once the block's size is
// known. Each is at most 3.6 MB.
struct Kept {
    void *p;
    size_t rows;
};
Kept kept_tt, kept_lf, kept_pre;

__attribute__((destructor)) void free_kept(void) {
    free(kept_tt.p);
    free(kept_lf.p);
    free(kept_pre.p);
}

// Room in `k` for at least `need` rows of `size` bytes, no more than `most`
// unless `need` is; `keep`: keeping its rows.
bool grow(Kept *k, size_t need, size_t most, size_t size, bool keep) {
    if (need <= k->rows) return true;
    size_t n = k->rows ? k->rows : (size_t)FIRST_ROWS;
    while (n < need)
        n *= 2;
    if (n > most) n = most > need ? most : need;
    void *p;
    if (keep) {
        p = realloc(k->p, n * size);
        if (!p) return false;
    } else {
        free(k->p);
        k->p = nullptr;
        k->rows = 0;
        if (!(p = malloc(n * size))) return false;
    }
    k->p = p;
    k->rows = n;
    return true;
}

// The bit reader. `buf` holds `count` bits at its top; below them may lie
// the bits that follow, which a refill ORs in again unchanged. `padded`
// counts the zero bits taken from past the end of the input.
struct Bits {
    const uint8_t *src;
    size_t len, pos;
    uint64_t buf;
    unsigned count;
    uint64_t padded;
};

inline uint64_t load_be64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// At least 57 bits buffered, some of them padding past the end. Fast path,
// entry: eight input bytes left (one load, no check per byte); the last
// seven bytes and the padding go one byte at a time.
inline void refill(Bits *b) {
    assert(b->count <= 64 && b->pos <= b->len);
    if (__builtin_expect(b->pos + 8 <= b->len, 1)) {
        b->buf |= load_be64(b->src + b->pos) >> b->count;
        b->pos += (63 - b->count) >> 3;
        b->count |= 56;
        return;
    }
    while (b->count <= 56) {
        if (b->pos < b->len)
            b->buf |= (uint64_t)b->src[b->pos++] << (56 - b->count);
        else
            b->padded += 8;
        b->count += 8;
    }
}

inline uint32_t peek(const Bits *b, unsigned n) {
    assert(n >= 1 && n <= 32 && n <= b->count);
    return (uint32_t)(b->buf >> (64 - n));
}
inline void skip(Bits *b, unsigned n) {
    assert(n <= b->count);
    b->buf <<= n;
    b->count -= n;
}
inline uint32_t get(Bits *b, unsigned n) {
    if (b->count < n) refill(b);
    uint32_t v = peek(b, n);
    skip(b, n);
    return v;
}

// Whether bits past the end of the input were consumed, not only buffered.
inline bool overran(const Bits *b) {
    return b->padded > b->count;
}

// A stream that is damaged where it is short is short.
inline CodecResult damaged(const Bits *b) {
    return overran(b) ? CODEC_SHORT_INPUT : CODEC_BAD_DATA;
}

// One Huffman table: `fast` on the next FAST_BITS bits gives symbol << 5 |
// length, or 0 for a longer code (or none); `limit[l]` is one past the
// last code of length l, left-aligned to MAX_CODE bits, and `base[l]` the
// index in `perm` of the first symbol of that length minus its first code.
// A table whose lengths overfill the code space is not `usable`: a block
// fails when a selector names it, not when it is only written.
struct Table {
    bool usable;
    uint16_t fast[1 << FAST_BITS];
    uint32_t limit[MAX_CODE + 2];
    int32_t base[MAX_CODE + 1];
    uint16_t perm[MAX_ALPHA];
};

// Builds `t` from code lengths 1..MAX_CODE; not usable for lengths that
// overfill the code space.
void build_table(Table *t, const uint8_t *lens, int alpha) {
    int count[MAX_CODE + 1] = {};
    for (int s = 0; s < alpha; s++)
        count[lens[s]]++;
    uint32_t space = 0;
    for (int l = 1; l <= MAX_CODE; l++)
        space += (uint32_t)count[l] << (MAX_CODE - l);
    t->usable = space <= 1u << MAX_CODE;
    if (!t->usable) return;
    int first_index[MAX_CODE + 1];
    uint32_t code = 0;
    int index = 0;
    for (int l = 1; l <= MAX_CODE; l++) {
        first_index[l] = index;
        t->base[l] = index - (int32_t)code;
        code += (uint32_t)count[l];
        t->limit[l] = code << (MAX_CODE - l);
        index += count[l];
        code <<= 1;
    }
    t->limit[MAX_CODE + 1] = UINT32_MAX; // stops the scan of the long codes
    int next[MAX_CODE + 1];
    memcpy(next, first_index, sizeof next);
    for (int s = 0; s < alpha; s++)
        t->perm[next[lens[s]]++] = (uint16_t)s;
    memset(t->fast, 0, sizeof t->fast);
    for (int l = 1; l <= FAST_BITS; l++) {
        uint32_t c = (t->limit[l] >> (MAX_CODE - l)) - (uint32_t)count[l];
        for (int i = 0; i < count[l]; i++, c++) {
            uint16_t e = (uint16_t)(t->perm[first_index[l] + i] << 5 | l);
            uint32_t from = c << (FAST_BITS - l), n = 1u << (FAST_BITS - l);
            for (uint32_t k = 0; k < n; k++)
                t->fast[from + k] = e;
        }
    }
}

// The next symbol of `t`, or -1 for bits that are no code of it. Needs
// MAX_CODE bits buffered.
inline int decode_symbol(Bits *b, const Table *t) {
    assert(b->count >= MAX_CODE);
    uint16_t e = t->fast[peek(b, FAST_BITS)];
    if (__builtin_expect(e != 0, 1)) {
        skip(b, e & 31);
        return e >> 5;
    }
    uint32_t v = peek(b, MAX_CODE);
    int l = FAST_BITS + 1;
    while (v >= t->limit[l])
        l++;
    if (l > MAX_CODE) return -1;
    skip(b, (unsigned)l);
    return t->perm[t->base[l] + (int32_t)(v >> (MAX_CODE - l))];
}

// Where the output goes: `dst` (null: counted only) with room up to `end`.
struct Out {
    uint8_t *dst;
    size_t at, cap;
};

// Undoes the last stage, four equal bytes and a count, over the `n` bytes
// at `pre`, into the output; the block's CRC into `crc_out`.
template <bool Write> CodecResult unrle(const uint8_t *pre, uint32_t n, Out *o, uint32_t *crc_out) {
    uint32_t crc = 0xffffffffu;
    int run = 0; // equal bytes so far; at 4 the next byte is a count
    uint8_t prev = 0;
    uint8_t *const start = Write ? o->dst + o->at : nullptr;
    uint8_t *out = start;
    size_t room = o->cap - o->at;
    const uint8_t *p = pre, *const end = pre + n;
    // Fast loop, entry: 255 bytes of room at least, the most one byte
    // writes, so no byte checks the room.
    while (p != end && room >= 255) {
        assert(run >= 0 && run <= 4);
        uint8_t c = *p++;
        if (run == 4) {
            if (Write)
                memset(out, prev, c), out += c;
            else
                for (unsigned k = 0; k < c; k++)
                    crc = crc_byte(crc, prev);
            room -= c;
            run = 0;
            continue;
        }
        run = c == prev ? run + 1 : 1;
        prev = c;
        if (Write)
            *out++ = c;
        else
            crc = crc_byte(crc, c);
        room--;
    }
    // The end of the room: every byte checked.
    while (p != end) {
        uint8_t c = *p++;
        if (run == 4) {
            if (c > room) return CODEC_INSUFFICIENT_SPACE;
            if (Write)
                memset(out, prev, c), out += c;
            else
                for (unsigned k = 0; k < c; k++)
                    crc = crc_byte(crc, prev);
            room -= c;
            run = 0;
            continue;
        }
        if (!room) return CODEC_INSUFFICIENT_SPACE;
        run = c == prev ? run + 1 : 1;
        prev = c;
        if (Write)
            *out++ = c;
        else
            crc = crc_byte(crc, c);
        room--;
    }
    if (Write) crc = crc_bytes(crc, start, (size_t)(out - start));
    o->at = o->cap - room;
    *crc_out = ~crc;
    return CODEC_SUCCESS;
}

// Moves entry k <= 7 of the eight bytes at `p` to the front and gives it:
// the bytes before it move up one within one word (a loop of bytes would be
// a call of memmove).
inline uint8_t to_front8(uint8_t *p, int k) {
    assert(k >= 0 && k < 8);
    uint64_t w;
    memcpy(&w, p, 8);
    const uint8_t v = (uint8_t)(w >> 8 * k);
    const uint64_t moved = k == 7 ? ~0ull : (1ull << 8 * (k + 1)) - 1;
    w = ((w << 8 | v) & moved) | (w & ~moved);
    memcpy(p, &w, 8);
    return v;
}

// Moves entry `at` of the list of 256 to its front and gives it. The front
// eight entries are one word, loaded and stored whole, so that the next
// symbol's load takes it from the store (a byte stored into a word about
// to be loaded would stall the load). Entries 8..at move up from the back,
// storing nothing below entry 8.
inline uint8_t to_front(uint8_t *mtf, int at) {
    assert(at >= 0 && at < 256);
    uint64_t front;
    memcpy(&front, mtf, 8);
    if (at < 8) {
        const uint8_t v = (uint8_t)(front >> 8 * at);
        const uint64_t moved = at == 7 ? ~0ull : (1ull << 8 * (at + 1)) - 1;
        front = ((front << 8 | v) & moved) | (front & ~moved);
        memcpy(mtf, &front, 8);
        return v;
    }
    const uint8_t v = mtf[at];
    int hi = at;
    for (; hi - 8 >= 16; hi -= 16) { // [hi - 16, hi) to [hi - 15, hi + 1)
        uint8_t w[16];
        memcpy(w, mtf + hi - 16, 16);
        memcpy(mtf + hi - 15, w, 16);
    }
    const int left = hi - 8; // entries 8..hi - 1 to move, under 16
    uint64_t low;
    memcpy(&low, mtf + 8, 8);
    if (left >= 8) { // two words that may overlap, both loaded first
        uint64_t high;
        memcpy(&high, mtf + hi - 8, 8);
        memcpy(mtf + hi - 7, &high, 8);
        memcpy(mtf + 9, &low, 8);
        mtf[8] = (uint8_t)(front >> 56);
    } else { // entries 8..hi within one word, entry 7 coming in
        const uint64_t moved = left == 7 ? ~0ull : (1ull << 8 * (left + 1)) - 1;
        low = ((low << 8 | front >> 56) & moved) | (low & ~moved);
        memcpy(mtf + 8, &low, 8);
    }
    front = front << 8 | v;
    memcpy(mtf, &front, 8);
    return v;
}

// The symbols of a block, 50 to a selector, into tt: the runs written out
// and the moves to the front undone; the block's length into `n_out` and
// the count of each byte into `counts`. The bit reader is a local copy
// here, so that it stays in registers. A block larger than the kept
// memory grows it on the way.
CodecResult decode_symbols(Bits *bits, const Table *tables, const uint8_t *selectors, uint32_t nsel,
                           uint8_t *mtf, int eob, uint32_t block_max, uint32_t *counts,
                           uint32_t *n_out) {
    Bits b = *bits;
    CodecResult r = CODEC_BAD_DATA;
    uint32_t n = 0;
    uint32_t *tt = (uint32_t *)kept_tt.p;
    uint32_t room = (uint32_t)(kept_tt.rows < block_max ? kept_tt.rows : block_max);
    uint32_t run = 0, weight = 1;
    for (uint32_t sel = 0; sel < nsel; sel++) {
        const Table *t = &tables[selectors[sel]];
        if (!t->usable) goto out;
        for (int k = 0; k < GROUP_SIZE; k++) {
            if (b.count < MAX_CODE) refill(&b);
            int s = decode_symbol(&b, t);
            if (s < 0) goto out;
            if (s <= 1) {
                // Bijective base 2; a run past the block fails before it
                // could overflow.
                run += weight << s;
                weight <<= 1;
                if (run > block_max - n) goto out;
                continue;
            }
            if (run) {
                if (n + run > room) {
                    if (!grow(&kept_tt, n + run, block_max, 4, true)) {
                        r = CODEC_NO_MEMORY;
                        goto out;
                    }
                    tt = (uint32_t *)kept_tt.p;
                    room = (uint32_t)(kept_tt.rows < block_max ? kept_tt.rows : block_max);
                }
                const uint8_t v = mtf[0];
                counts[v] += run;
                for (uint32_t i = 0; i < run; i++)
                    tt[n + i] = v;
                n += run;
                run = 0;
                weight = 1;
            }
            if (s == eob) {
                r = CODEC_SUCCESS;
                goto out;
            }
            if (n >= room) {
                if (n >= block_max) goto out;
                if (!grow(&kept_tt, n + 1, block_max, 4, true)) {
                    r = CODEC_NO_MEMORY;
                    goto out;
                }
                tt = (uint32_t *)kept_tt.p;
                room = (uint32_t)(kept_tt.rows < block_max ? kept_tt.rows : block_max);
            }
            const uint8_t v = to_front(mtf, s - 1);
            counts[v]++;
            tt[n++] = v;
        }
    }
out:
    *bits = b;
    *n_out = n;
    return r == CODEC_BAD_DATA ? damaged(bits) : r;
}

// One block after its magic: its CRC, header, tables and symbols, into tt
// and on to the output.
CodecResult decode_block(Bits *b, uint32_t block_max, Out *o, uint32_t *combined) {
    uint32_t want_crc = get(b, 16) << 16;
    want_crc |= get(b, 16);
    if (get(b, 1)) return damaged(b); // randomised
    uint32_t orig = get(b, 24);

    // The symbol map.
    uint8_t mtf[256] = {};
    int used = 0;
    uint32_t groups = get(b, 16);
    for (int g = 0; g < 16; g++) {
        if (!(groups & 0x8000u >> g)) continue;
        uint32_t bits = get(b, 16);
        for (int k = 0; k < 16; k++)
            if (bits & 0x8000u >> k) mtf[used++] = (uint8_t)(g * 16 + k);
    }
    if (used == 0) return damaged(b);
    const int alpha = used + 2, eob = used + 1;

    // Tables and selectors.
    int ntables = (int)get(b, 3);
    if (ntables < 2 || ntables > MAX_GROUPS) return damaged(b);
    uint32_t nsel = get(b, 15);
    if (nsel == 0) return damaged(b);
    static uint8_t selectors[MAX_SELECTORS];
    uint8_t order[8] = {0, 1, 2, 3, 4, 5};
    for (uint32_t i = 0; i < nsel; i++) {
        refill(b);
        int j = 0;
        while (peek(b, 1)) {
            skip(b, 1);
            if (++j >= ntables) return damaged(b);
        }
        skip(b, 1);
        uint8_t v = to_front8(order, j);
        if (i < MAX_SELECTORS) selectors[i] = v;
    }
    if (nsel > MAX_SELECTORS) nsel = MAX_SELECTORS;

    static Table tables[MAX_GROUPS];
    for (int t = 0; t < ntables; t++) {
        uint8_t lens[MAX_ALPHA];
        int l = (int)get(b, 5);
        for (int s = 0; s < alpha; s++) {
            for (;;) {
                if (l < 1 || l > MAX_CODE) return damaged(b);
                refill(b);
                if (!peek(b, 1)) {
                    skip(b, 1);
                    break;
                }
                l += peek(b, 2) == 2 ? 1 : -1;
                skip(b, 2);
            }
            lens[s] = (uint8_t)l;
        }
        build_table(&tables[t], lens, alpha);
    }

    uint32_t counts[256] = {};
    uint32_t n = 0;
    CodecResult r = decode_symbols(b, tables, selectors, nsel, mtf, eob, block_max, counts, &n);
    if (r != CODEC_SUCCESS) return r;
    uint32_t *const tt = (uint32_t *)kept_tt.p;
    if (overran(b)) return CODEC_SHORT_INPUT;
    if (orig >= n) return CODEC_BAD_DATA;
    assert(n <= block_max && n <= kept_tt.rows);

    // The links, both ways: row i of the sorted rotations is the rotation
    // that starts one byte after that of row tt[i] >> 8 (the next one out)
    // and one byte before that of lf[i] >> 8; the low byte of both is the
    // row's last byte.
    if (!grow(&kept_lf, n, block_max, 4, false) || !grow(&kept_pre, n, block_max, 1, false))
        return CODEC_NO_MEMORY;
    uint32_t *const lf = (uint32_t *)kept_lf.p;
    uint8_t *const pre = (uint8_t *)kept_pre.p;
    uint32_t next[256];
    uint32_t sum = 0;
    for (int c = 0; c < 256; c++) {
        next[c] = sum;
        sum += counts[c];
    }
    assert(sum == n);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t c = tt[i] & 0xff, j = next[c]++;
        tt[j] |= i << 8;
        lf[i] = j << 8 | c;
    }

    // Two walks at once, each a chain of loads that waits on the one
    // before: forward from the start of the block (tt, from the row after
    // origPtr's), backward from its end (lf, from origPtr's row), meeting
    // in the middle. A real block's rows make one cycle through all n rows,
    // or (a block that repeats itself) cycles of a length dividing n, which
    // read alike from either end; then the walks meet: the forward one
    // stands on the row after the backward one's (n even) or on the same
    // row (n odd). Any other block reads otherwise from its two ends and is
    // refused here, whatever its CRC says.
    uint32_t f = tt[orig] >> 8, g = orig;
    const uint32_t half = n / 2;
    for (uint32_t k = 0; k < half; k++) {
        assert(f < n && g < n); // every link is a row of the block
        uint32_t ef = tt[f], eb = lf[g];
        pre[k] = (uint8_t)ef;
        pre[n - 1 - k] = (uint8_t)eb;
        f = ef >> 8;
        g = eb >> 8;
    }
    if (f != ((n & 1) ? g : tt[g] >> 8)) return CODEC_BAD_DATA;
    if (n & 1) pre[half] = (uint8_t)lf[g];

    uint32_t crc;
    r = o->dst ? unrle<true>(pre, n, o, &crc) : unrle<false>(pre, n, o, &crc);
    if (r != CODEC_SUCCESS) return r;
    if (crc != want_crc) return CODEC_BAD_DATA;
    *combined = (*combined << 1 | *combined >> 31) ^ crc;
    return CODEC_SUCCESS;
}

} // namespace

CodecResult codec_bzip2(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                        CodecOutput *out) {
    static const uint8_t magic[3] = {'B', 'Z', 'h'};
    for (size_t i = 0; i < 4; i++) {
        if (i == len) return CODEC_SHORT_INPUT;
        if (i < 3 ? src[i] != magic[i] : src[i] < '1' || src[i] > '9') return CODEC_BAD_DATA;
    }
    const uint32_t block_max = (uint32_t)(src[3] - '0') * 100000u;
    Bits b = {src, len, 4, 0, 0, 0};
    Out o = {dst, 0, cap};
    uint32_t combined = 0;
    for (;;) {
        uint32_t hi = get(&b, 24), lo = get(&b, 24);
        if (hi == 0x314159 && lo == 0x265359) {
            CodecResult r = decode_block(&b, block_max, &o, &combined);
            if (r != CODEC_SUCCESS) return r;
            continue;
        }
        if (hi != 0x177245 || lo != 0x385090) return damaged(&b);
        uint32_t want = get(&b, 16) << 16;
        want |= get(&b, 16);
        if (overran(&b)) return CODEC_SHORT_INPUT;
        if (want != combined) return CODEC_BAD_DATA;
        break;
    }
    // The bytes consumed, the last one perhaps partly.
    const uint64_t bits = (uint64_t)b.pos * 8 + b.padded - b.count;
    const size_t used = (size_t)((bits + 7) / 8);
    assert(used <= len);
    *out = {o.at, len - used};
    return CODEC_SUCCESS;
}
