// SPDX-License-Identifier: Zlib
// Decoder for the PKWARE Data Compression Library "implode" format.
//
// Stream layout:
//   byte 0   literal mode: 0 = literals are 8 plain bits, 1 = literals are
//            codes of the literal code
//   byte 1   dictionary code d (4, 5 or 6): low distance bits of a match
//            longer than 2 bytes (a length-2 match always has 2)
//   byte 2.. bit stream, each byte least significant bit first. Plain fields
//            come least significant bit first; Huffman codes come most
//            significant bit first with every bit inverted.
// Tokens:
//   0, literal                      one output byte
//   1, length code, extra bits,     length = base[s] + extra bits (2..518),
//      distance code, low bits      distance = (q << k) + low bits + 1
//   1, length 519                   end of stream; nothing after it is read
//
// The three Huffman codes are fixed, canonical and complete (every bit
// sequence starts with exactly one code), so decoding never fails. They are
// built once, on the first call, from compact tables of code lengths.
//
// Output collects in a 4096-byte window, which is both the history for
// matches and the output block: every time it fills it goes to the writer.
// Until the first window has gone out a match may not reach before the
// first byte.
//
// Two loops decode tokens on the same state. The exact loop takes one field
// at a time and fetches input only when a field needs another byte, calling
// the reader when the current block is used up. The fast loop runs only while
// the current block holds enough input for a whole token; it decodes through
// lookup tables and a 64-bit accumulator and never calls the reader. Both
// consume the same bits and produce output at the same points, so the reader
// and writer see the same calls whichever loop ran.
#include "codecs/blast.h"

#include <cassert>
#include <csetjmp>
#include <cstddef>
#include <cstring>

namespace {

// A canonical Huffman code: cnt[L] codes of L bits (cnt[0]: symbols without
// a code), sym the symbols in code order (by length, then by value).
struct huff_table {
    int16_t *cnt;
    int16_t *sym;
};

// Per-call state. bitacc holds the bitfill (0..7 between fields) bits of the
// current input byte not used yet, the next one in bit 0.
struct blast_ctx {
    blast_reader reader;
    void *reader_ctx;
    const uint8_t *inptr;
    uint32_t inleft;
    int32_t bitacc;
    int32_t bitfill;
    std::jmp_buf escape; // taken when the reader runs dry
    blast_writer writer;
    void *writer_ctx;
    uint32_t wpos;
    int first_pass;
    uint8_t window[DCL_WINDOW_SIZE + 8]; // 8 bytes of slack for word copies
};

// Results inside the decoder besides the public ones.
enum {
    RUN_ON = 100,  // the fast loop ran out of block input: go on exactly
    REFUSED = 101, // the writer refused a full window: return 1 at once
};

// Code lengths: each byte is a run of (byte >> 4) + 1 symbols with code
// length byte & 15, starting at symbol 0.
const uint8_t litlen[98] = {
    0x0B, 0x7C, 0x08, 0x07, 0x1C, 0x07, 0xBC, 0x0D, 0x4C, 0x04, 0x0A, 0x08, 0x0C, 0x0A,
    0x0C, 0x0A, 0x08, 0x17, 0x08, 0x09, 0x07, 0x06, 0x07, 0x08, 0x07, 0x06, 0x37, 0x08,
    0x17, 0x18, 0x0C, 0x0B, 0x07, 0x09, 0x0B, 0x0C, 0x06, 0x07, 0x16, 0x05, 0x07, 0x18,
    0x06, 0x0B, 0x09, 0x06, 0x07, 0x16, 0x07, 0x0B, 0x26, 0x07, 0x09, 0x08, 0x19, 0x0B,
    0x08, 0x0B, 0x09, 0x0C, 0x08, 0x0C, 0x05, 0x26, 0x05, 0x26, 0x05, 0x0B, 0x07, 0x05,
    0x06, 0x15, 0x06, 0x0A, 0x35, 0x08, 0x07, 0x18, 0x0A, 0x1B, 0x2C, 0xFD, 0xFD, 0xFD,
    0xFC, 0xFC, 0xFC, 0x0D, 0x0C, 0x2D, 0x0C, 0x2D, 0x0C, 0x3D, 0x0C, 0x2D, 0x2C, 0xAD,
};
const uint8_t lenlen[6] = {0x02, 0x23, 0x24, 0x35, 0x26, 0x17};
const uint8_t distlen[7] = {0x02, 0x14, 0x35, 0xE6, 0xF7, 0x97, 0xF8};

// Length symbol s stands for base[s] plus extra[s] plain bits. Symbol 0 is
// length 3 and symbol 1 length 2.
const int16_t base[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

int16_t litcnt[DCL_MAX_CODE_LEN + 1], litsym[256];
int16_t lencnt[DCL_MAX_CODE_LEN + 1], lensym[16];
int16_t distcnt[DCL_MAX_CODE_LEN + 1], distsym[64];
huff_table litcode = {litcnt, litsym};
huff_table lencode = {lencnt, lensym};
huff_table distcode = {distcnt, distsym};
int virgin = 1;

// Lookup tables for the fast loop, indexed by the next stream bits (the
// first one in bit 0), as wide as the longest code of each code.
enum {
    LIT_BITS = 13,
    LEN_BITS = 7,
    DIST_BITS = 8,
    // The longest token: flag, length code, 8 extra bits, distance code and
    // 6 low bits. A literal takes at most 1 + 13 bits, the end token 16.
    MAX_TOKEN_BITS = 1 + LEN_BITS + 8 + DIST_BITS + 6,
};
struct len_entry {
    uint16_t base; // first length of the symbol
    uint16_t mask; // mask of its extra bits
    uint8_t skip;  // flag bit and code: where the extra bits start
    uint8_t total; // flag bit, code and extra bits
};
uint16_t lit_fast[1 << LIT_BITS]; // symbol | code length << 8
len_entry len_fast[1 << LEN_BITS];
uint16_t dist_fast[1 << DIST_BITS]; // symbol | code length << 8

void build_code(huff_table *code, const uint8_t *table, int bytes) {
    int16_t length[256];
    int n = 0;
    for (int i = 0; i < bytes; i++) {
        int len = table[i] & 0x0F;
        for (int run = (table[i] >> 4) + 1; run > 0 && n < 256; run--)
            length[n++] = (int16_t)len;
    }

    for (int len = 0; len <= DCL_MAX_CODE_LEN; len++)
        code->cnt[len] = 0;
    for (int s = 0; s < n; s++)
        code->cnt[length[s]]++;
    if (code->cnt[0] == n) return; // no codes at all

    int spare = 1; // codes of the current length not given out yet
    for (int len = 1; len <= DCL_MAX_CODE_LEN; len++) {
        spare = spare * 2 - code->cnt[len];
        if (spare < 0) return; // more codes than fit
    }
    // Decoding relies on it: every bit sequence starts with a code.
    assert(spare == 0);

    int16_t off[DCL_MAX_CODE_LEN + 1];
    off[1] = 0;
    for (int len = 1; len < DCL_MAX_CODE_LEN; len++)
        off[len + 1] = (int16_t)(off[len] + code->cnt[len]);
    for (int s = 0; s < n; s++)
        if (length[s] != 0) code->sym[off[length[s]]++] = (int16_t)s;
}

// The symbol whose code begins the bit sequence `bits` (first bit in bit 0),
// and its code length in *len; the same walk as decode() below.
int walk_code(const huff_table *code, uint32_t bits, int *len) {
    int v = 0, first = 0, index = 0;
    for (int l = 1; l <= DCL_MAX_CODE_LEN; l++) {
        v |= (int)(bits & 1) ^ 1;
        bits >>= 1;
        int count = code->cnt[l];
        if (v < first + count) {
            *len = l;
            return code->sym[index + (v - first)];
        }
        index += count;
        first = (first + count) << 1;
        v <<= 1;
    }
    *len = 0;
    return 0;
}

void build_tables() {
    build_code(&litcode, litlen, sizeof litlen);
    build_code(&lencode, lenlen, sizeof lenlen);
    build_code(&distcode, distlen, sizeof distlen);
    int len;
    // Each table is as wide as its longest code, so every index starts
    // with a whole code.
    for (uint32_t i = 0; i < (1u << LIT_BITS); i++) {
        int s = walk_code(&litcode, i, &len);
        assert(len >= 1 && len <= LIT_BITS);
        lit_fast[i] = (uint16_t)(s | len << 8);
    }
    for (uint32_t i = 0; i < (1u << LEN_BITS); i++) {
        int s = walk_code(&lencode, i, &len);
        assert(len >= 1 && len <= LEN_BITS && s < 16);
        len_fast[i] = {(uint16_t)base[s], (uint16_t)((1u << extra[s]) - 1), (uint8_t)(1 + len),
                       (uint8_t)(1 + len + extra[s])};
    }
    for (uint32_t i = 0; i < (1u << DIST_BITS); i++) {
        int s = walk_code(&distcode, i, &len);
        assert(len >= 1 && len <= DIST_BITS && s < 64);
        dist_fast[i] = (uint16_t)(s | len << 8);
    }
}

// Makes the next input byte available, calling the reader when the current
// block is used up; escapes when it has no more.
inline uint8_t next_byte(blast_ctx *s) {
    if (s->inleft == 0) {
        s->inleft = s->reader(s->reader_ctx, &s->inptr);
        if (s->inleft == 0) std::longjmp(s->escape, 1);
    }
    s->inleft--;
    return *s->inptr++;
}

// The next n (0..8) plain bits, least significant first.
int pull_bits(blast_ctx *s, int n) {
    assert(n >= 0 && n <= 8 && s->bitfill >= 0 && s->bitfill <= 7);
    int32_t val = s->bitacc;
    while (s->bitfill < n) {
        val |= (int32_t)next_byte(s) << s->bitfill;
        s->bitfill += 8;
    }
    s->bitacc = val >> n;
    s->bitfill -= n;
    return val & ((1 << n) - 1);
}

// Reads one code of `code` and returns its symbol, -9 when no code of up to
// 13 bits matches (impossible with complete codes). Works on a local copy of
// the accumulator and takes of each fresh byte no more bits than keep the
// code within 13 bits.
int decode(blast_ctx *s, const huff_table *code) {
    assert(s->bitfill >= 0 && s->bitfill <= 7);
    int32_t bits = s->bitacc;
    int left = s->bitfill;
    int v = 0, first = 0, index = 0, len = 1;
    const int16_t *next = code->cnt + 1;
    for (;;) {
        while (left--) {
            v |= (bits & 1) ^ 1;
            bits >>= 1;
            int count = *next++;
            if (v < first + count) {
                s->bitacc = bits;
                s->bitfill = (s->bitfill - len) & 7;
                return code->sym[index + (v - first)];
            }
            index += count;
            first = (first + count) << 1;
            v <<= 1;
            len++;
        }
        left = (DCL_MAX_CODE_LEN + 1) - len;
        if (left == 0) return -9;
        bits = next_byte(s);
        if (left > 8) left = 8;
    }
}

// Gives the full window to the writer. Nonzero when it refused.
int hand_out(blast_ctx *s) {
    assert(s->wpos == DCL_WINDOW_SIZE);
    if (s->writer(s->writer_ctx, s->window, DCL_WINDOW_SIZE) != 0) return 1;
    s->wpos = 0;
    s->first_pass = 0;
    return 0;
}

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v; // little-endian host
}

inline void store64(uint8_t *p, uint64_t v) {
    memcpy(p, &v, 8);
}

// Copies n bytes within the window with the result of the ascending byte
// loop dst[i] = src[i]: a source less than n bytes behind the destination
// repeats its pattern, a source ahead of it is read before it is written.
//
// It works in 8-byte words and so may write up to 7 bytes past dst + n and
// read up to 7 past src + n; the window's slack takes what runs past its
// end. The bytes just after the piece can be history that a later match
// still reads (a distance of 4096 reads the byte it overwrites), so they
// are kept and put back.
inline void copy_piece(uint8_t *dst, const uint8_t *src, uint32_t n) {
    const uint64_t keep = load64(dst + n);
    const ptrdiff_t gap = dst - src;
    if (gap >= 8 || gap < 0) {
        // Every word read is final: it lies at least 8 bytes behind the
        // word being written, or ahead of everything written so far.
        for (uint32_t i = 0; i < n; i += 8)
            store64(dst + i, load64(src + i));
    } else if (gap == 0) {
        return; // a distance of 4096 with no newer bytes in between
    } else if (8 % gap == 0) {
        // A pattern of 1, 2 or 4 bytes fills whole words.
        uint64_t word;
        if (gap == 1) {
            word = src[0] * 0x0101010101010101u;
        } else if (gap == 2) {
            uint16_t v;
            memcpy(&v, src, 2);
            word = v * 0x0001000100010001u;
        } else {
            uint32_t v;
            memcpy(&v, src, 4);
            word = v * 0x0000000100000001u;
        }
        for (uint32_t i = 0; i < n; i += 8)
            store64(dst + i, word);
    } else {
        // The last `gap` bytes repeat. Widen the pattern to a multiple of
        // gap of at least 8 bytes with single bytes, then go on in words
        // from that far back.
        const uint32_t span = (uint32_t)gap * ((8 + (uint32_t)gap - 1) / (uint32_t)gap);
        uint32_t i = 0;
        for (; i < n && i < span; i++)
            dst[i] = src[i];
        for (; i < n; i += 8)
            store64(dst + i, load64(dst + i - span));
    }
    store64(dst + n, keep);
}

// Copies a match in pieces that end at the end of the window, handing out
// the window each time it fills. Nonzero when the writer refused.
int copy_match(blast_ctx *s, uint32_t dist, uint32_t len) {
    assert(dist >= 1 && dist <= DCL_WINDOW_SIZE && len >= 2 && len < DCL_END_LENGTH);
    assert(s->wpos < DCL_WINDOW_SIZE);
    while (len != 0) {
        uint32_t src, room;
        if (dist > s->wpos) { // the source lies in the older part of the window
            src = s->wpos + DCL_WINDOW_SIZE - dist;
            room = dist - s->wpos;
        } else {
            src = s->wpos - dist;
            room = DCL_WINDOW_SIZE - s->wpos;
        }
        uint32_t n = room < len ? room : len;
        assert(s->wpos + n <= DCL_WINDOW_SIZE && src + n <= DCL_WINDOW_SIZE);
        len -= n;
        copy_piece(s->window + s->wpos, s->window + src, n);
        s->wpos += n;
        if (s->wpos == DCL_WINDOW_SIZE && hand_out(s)) return 1;
    }
    return 0;
}

// Fills the fast loop's accumulator from the current block: 8 bytes at a
// time (one unaligned load) while at least 8 are left, then byte by byte.
// False when it then holds fewer than MAX_TOKEN_BITS bits: the block is
// used up, and the exact loop takes over.
__attribute__((always_inline)) inline bool refill(const uint8_t *&in, uint32_t &left, uint64_t &acc,
                                                  uint32_t &cnt) {
    if (left >= 8) {
        // Bits above cnt are either zero or already the next bits of the
        // block, so OR-ing the load in is exact.
        acc |= load64(in) << cnt;
        uint32_t take = (63 - cnt) >> 3;
        in += take;
        left -= take;
        cnt |= 56;
        return true;
    }
    while (cnt <= 56 && left != 0) {
        acc |= (uint64_t)*in++ << cnt;
        cnt += 8;
        left--;
    }
    return cnt >= MAX_TOKEN_BITS;
}

// Decodes literal tokens into the window at `wpos`, as many as the
// accumulator holds whole ones, stopping at a match or a full window;
// returns the new `wpos`. Entry: a literal token starts the accumulator
// and it holds at least `lit_bits` bits, the longest literal token.
__attribute__((always_inline)) inline uint32_t literal_run(uint64_t &acc, uint32_t &cnt,
                                                           uint8_t *win, uint32_t wpos, int mode,
                                                           uint32_t lit_bits) {
    assert((acc & 1) == 0 && cnt >= lit_bits && wpos < DCL_WINDOW_SIZE);
    do {
        uint32_t lit, n;
        if (mode != 0) {
            uint32_t e = lit_fast[(acc >> 1) & ((1u << LIT_BITS) - 1)];
            lit = e & 0xFF;
            n = 1 + (e >> 8);
        } else {
            lit = (uint32_t)(acc >> 1) & 0xFF;
            n = 9;
        }
        acc >>= n;
        cnt -= n;
        win[wpos++] = (uint8_t)lit;
    } while (cnt >= lit_bits && (acc & 1) == 0 && wpos != DCL_WINDOW_SIZE);
    return wpos;
}

// Decodes tokens while the current block still holds a whole token.
//
// Entry: bitacc holds bitfill (0..7) bits and nothing above them.
// Before each token the accumulator is refilled from the current block only:
// 8 bytes at a time (one unaligned load) while at least 8 are left, then
// byte by byte. A token starts only with at least MAX_TOKEN_BITS bits in the
// accumulator, so it never needs the reader; with fewer the loop hands over
// to the exact loop, which calls the reader at the field that needs it.
// Output goes through the window as in the exact loop, so the writer is
// called after the same tokens.
// Exit: the whole bytes still in the accumulator go back to the block, which
// leaves bitacc/bitfill in the exact loop's form.
int fast_tokens(blast_ctx *s, int mode, int dict) {
    const uint8_t *in = s->inptr;
    uint32_t left = s->inleft;
    uint64_t acc = (uint32_t)s->bitacc;
    uint32_t cnt = (uint32_t)s->bitfill;
    uint8_t *const win = s->window;
    uint32_t wpos = s->wpos;
    int first_pass = s->first_pass;
    const uint32_t lowmask = (1u << dict) - 1;
    const uint32_t lit_bits = mode != 0 ? 1 + LIT_BITS : 9; // the longest literal token
    int ret;
    assert(cnt <= 7 && acc >> cnt == 0);
    assert(wpos < DCL_WINDOW_SIZE);
    // The block as the loop found it, for the assertions: all it may read.
    [[maybe_unused]] const uint8_t *const entry_in = in;
    [[maybe_unused]] const uint8_t *const block_end = in + left;

    for (;;) {
        if (!refill(in, left, acc, cnt)) {
            ret = RUN_ON;
            break;
        }
        assert(cnt >= MAX_TOKEN_BITS && cnt <= 64 && in + left == block_end);
        assert(wpos < DCL_WINDOW_SIZE);

        if ((acc & 1) == 0) {
            wpos = literal_run(acc, cnt, win, wpos, mode, lit_bits);
            if (wpos == DCL_WINDOW_SIZE) {
                s->wpos = wpos;
                if (hand_out(s)) {
                    ret = REFUSED;
                    break;
                }
                wpos = 0;
                first_pass = 0;
            }
            continue;
        }

        // match
        const len_entry le = len_fast[(acc >> 1) & ((1u << LEN_BITS) - 1)];
        const uint32_t len = le.base + ((uint32_t)(acc >> le.skip) & le.mask);
        acc >>= le.total;
        cnt -= le.total;
        if (len == DCL_END_LENGTH) {
            ret = 0;
            break;
        }
        const uint32_t de = dist_fast[acc & ((1u << DIST_BITS) - 1)];
        const uint32_t dbits = de >> 8;
        const uint32_t k = len == 2 ? 2 : (uint32_t)dict;
        const uint32_t low = (uint32_t)(acc >> dbits) & (len == 2 ? 3u : lowmask);
        acc >>= dbits + k;
        cnt -= dbits + k;
        const uint32_t dist = ((de & 0xFF) << k) + low + 1;
        assert(cnt <= 64); // the token was in the accumulator: no wrap below 0
        assert(dist >= 1 && dist <= DCL_WINDOW_SIZE && len >= 2 && len < DCL_END_LENGTH);

        if (first_pass && dist > wpos) {
            ret = -3;
            break;
        }
        // One piece that stays short of the window's end: copy it here.
        // Anything else (a source in the older part that runs out, or a
        // piece that fills the window) goes through the piecewise copy.
        if (dist <= wpos) {
            if (wpos + len < DCL_WINDOW_SIZE) {
                copy_piece(win + wpos, win + wpos - dist, len);
                wpos += len;
                continue;
            }
        } else if (len < dist - wpos) {
            copy_piece(win + wpos, win + wpos + DCL_WINDOW_SIZE - dist, len);
            wpos += len;
            continue;
        }
        s->wpos = wpos;
        int refused = copy_match(s, dist, len);
        wpos = s->wpos;
        first_pass = s->first_pass;
        if (refused) {
            ret = REFUSED;
            break;
        }
    }

    s->wpos = wpos;
    uint32_t back = cnt >> 3;
    s->inptr = in - back;
    s->inleft = left + back;
    cnt &= 7;
    s->bitacc = (int32_t)(acc & ((1u << cnt) - 1));
    s->bitfill = (int32_t)cnt;
    // Only bytes this call took go back, and the block's end stays put.
    assert(s->inptr >= entry_in && s->inptr + s->inleft == block_end);
    assert(s->wpos < DCL_WINDOW_SIZE || (ret == REFUSED && s->wpos == DCL_WINDOW_SIZE));
    assert(ret == RUN_ON || ret == REFUSED || ret == 0 || ret == -3);
    return ret;
}

// Decodes the stream from its header to the end token. Returns 0 on the end
// token, -1/-2 for a bad header, -3 for a distance too far back, REFUSED.
int decode_stream(blast_ctx *s) {
    if (virgin != 0) {
        build_tables();
        virgin = 0;
    }

    int mode = pull_bits(s, 8);
    if (mode > 1) return -1;
    int dict = pull_bits(s, 8);
    if (dict < 4 || dict > 6) return -2;

    for (;;) {
        // Enough input left in the block for the longest token.
        if (s->inleft >= 4) {
            int r = fast_tokens(s, mode, dict);
            if (r != RUN_ON) return r;
        }

        if (pull_bits(s, 1) == 0) {
            int lit = mode != 0 ? decode(s, &litcode) : pull_bits(s, 8);
            assert(lit >= 0 && lit <= 0xFF);
            s->window[s->wpos++] = (uint8_t)lit;
            if (s->wpos == DCL_WINDOW_SIZE && hand_out(s)) return REFUSED;
            continue;
        }

        int sym = decode(s, &lencode);
        assert(sym >= 0 && sym < 16); // complete codes always decode
        int len = base[sym] + pull_bits(s, extra[sym]);
        if (len == DCL_END_LENGTH) return 0;
        int k = len == 2 ? 2 : dict;
        int dsym = decode(s, &distcode);
        assert(dsym >= 0 && dsym < 64);
        uint32_t dist = (uint32_t)dsym << k; // the code before the low bits
        dist += (uint32_t)pull_bits(s, k) + 1;
        if (s->first_pass && dist > s->wpos) return -3;
        if (copy_match(s, dist, (uint32_t)len)) return REFUSED;
    }
}

// Sets the escape point: when the reader runs dry, decoding resumes here
// with result 2. The state lives in the caller, so nothing it needs
// afterwards is a local of this frame.
int run(blast_ctx *s) {
    if (setjmp(s->escape) != 0) return 2;
    return decode_stream(s);
}

} // namespace

int blast_unused(blast_reader reader, void *reader_ctx, blast_writer writer, void *writer_ctx,
                 uint32_t *unused) {
    assert(reader && writer && unused);
    blast_ctx s;
    s.reader = reader;
    s.reader_ctx = reader_ctx;
    s.inptr = nullptr;
    s.inleft = 0;
    s.bitacc = 0;
    s.bitfill = 0;
    s.writer = writer;
    s.writer_ctx = writer_ctx;
    s.wpos = 0;
    s.first_pass = 1;
    // Word copies read the bytes after a piece before the first pass has
    // written them; give them a value.
    memset(s.window, 0, sizeof s.window);

    int ret = run(&s);
    assert(ret == REFUSED || (ret >= -3 && ret <= 2 && ret != 1));
    assert(s.bitfill >= 0 && s.bitfill <= 7 && s.wpos <= DCL_WINDOW_SIZE);
    // Both loops leave in bitacc only bits of bytes already taken.
    *unused = ret == 0 ? s.inleft : 0;
    if (ret == REFUSED) return 1;
    // The rest of the window; after the end token a refusal counts, after an
    // error it is ignored.
    if (s.wpos > 0 && s.writer(s.writer_ctx, s.window, s.wpos) != 0 && ret == 0) ret = 1;
    return ret;
}

int blast(blast_reader reader, void *reader_ctx, blast_writer writer, void *writer_ctx) {
    uint32_t unused;
    return blast_unused(reader, reader_ctx, writer, writer_ctx, &unused);
}
