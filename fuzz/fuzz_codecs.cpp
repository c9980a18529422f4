// SPDX-License-Identifier: Zlib
// libFuzzer target for one of the sector codecs, chosen when it is built:
// FUZZ_CODEC 1 Huffman, 2 IMA ADPCM, 3 sparse (fuzz_huffman, fuzz_adpcm,
// fuzz_sparse).
//
// Input: bytes 0-1 the output capacity (little-endian), byte 2 (ADPCM only)
// the channel count in bit 0; the rest is the stage's input. Input and
// output are fresh allocations of their exact length, so the address
// sanitizer catches any access outside them.
//
// What must hold: the result is -1 or at most the capacity, and nothing
// past it is written. Huffman and ADPCM end where their input ends: decoded
// again into half the room, a stream whose output fits there gives the same
// output, and a longer one fails (Huffman: or gives the start of the first
// output, when what is left of it lies in the padding of the last byte).
// ADPCM raise codes (0x81) after the last sample write nothing, so they are
// left over only where the output is full: such a stream may fail in the
// half room that its output fills. A sparse stream delivers exactly the
// length it declares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/adpcm.h"
#include "codecs/huffman.h"
#include "codecs/sparse.h"

namespace {

const uint8_t kFill = 0xA5;

[[noreturn]] void fail(const char *what, long result, size_t cap) {
    fprintf(stderr, "broken rule: %s (result %ld, capacity %zu)\n", what, result, cap);
    abort();
}

// The decoder's answer as the number of bytes it wrote, or -1 when it failed.
long run(const uint8_t *src, size_t len, uint8_t *dst, size_t cap, int channels) {
    memset(dst, kFill, cap);
    CodecOutput o;
#if FUZZ_CODEC == 1
    (void)channels;
    CodecResult r = mpq_huffman_decode(dst, cap, src, len, &o);
#elif FUZZ_CODEC == 2
    CodecResult r = mpq_adpcm_decode(dst, cap, src, len, channels, &o);
#elif FUZZ_CODEC == 3
    (void)channels;
    CodecResult r = mpq_sparse_decode(dst, cap, src, len, &o);
#else
#error "FUZZ_CODEC must be 1, 2 or 3"
#endif
    return r == CODEC_SUCCESS ? (long)o.produced : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const size_t head = FUZZ_CODEC == 2 ? 3 : 2;
    if (size < head) return 0;
    const size_t cap = data[0] | (size_t)data[1] << 8;
    const int channels = FUZZ_CODEC == 2 ? 1 + (data[2] & 1) : 1;
    const size_t len = size - head;
    uint8_t *src = (uint8_t *)malloc(len ? len : 1);
    uint8_t *dst = (uint8_t *)malloc(cap ? cap : 1);
    uint8_t *half = (uint8_t *)malloc(cap / 2 ? cap / 2 : 1);
    if (!src || !dst || !half) abort();
    memcpy(src, data + head, len);

    long r = run(src, len, dst, cap, channels);
    if (r < -1 || r > (long)cap) fail("result out of range", r, cap);
    for (size_t i = r < 0 ? cap : (size_t)r; i < cap; i++)
        if (dst[i] != kFill) fail("wrote past the result", r, cap);
    if (FUZZ_CODEC == 3 && r >= 0 &&
        (len < 4 ||
         (size_t)r != ((size_t)src[0] << 24 | (size_t)src[1] << 16 | (size_t)src[2] << 8 | src[3])))
        fail("sparse output is not the declared length", r, cap);
    if (FUZZ_CODEC != 3 && r >= 0) {
        long h = run(src, len, half, cap / 2, channels);
        const bool raise_last = FUZZ_CODEC == 2 && len && src[len - 1] == 0x81;
        if ((size_t)r <= cap / 2) {
            if (h == -1 && raise_last && (size_t)r + 2 > cap / 2) {
                // the raise codes are left over in a room the samples fill
            } else if (h != r || memcmp(half, dst, (size_t)r) != 0)
                fail("a stream that fits a smaller output decodes differently", h, cap / 2);
        } else if (h >= 0 &&
                   (FUZZ_CODEC == 2 || (size_t)h != cap / 2 || memcmp(half, dst, (size_t)h) != 0)) {
            fail("a stream longer than its output is not refused", h, cap / 2);
        }
    }
    free(half);
    free(dst);
    free(src);
    return 0;
}
