// SPDX-License-Identifier: Zlib
// libFuzzer target comparing the plugin's bzip2 decoder (codec_bzip2) with
// libbz2's (codec_bzip2_libbz2).
//
// Input: bytes 0-2 the output capacity (little-endian, at most 2 MiB), the
// rest one bzip2 stream. Input and output are fresh allocations of their
// exact length, so the address sanitizer catches any access outside them.
//
// What must hold: the two decoders agree on whether the stream decodes
// into the room and, where it does, on the bytes, their count and the
// whole bytes left after the stream's end. The one difference allowed: a
// stream with a block of the old randomised kind (a block magic followed,
// after the block's CRC, by a set bit), which libbz2 undoes and the
// plugin's decoder refuses. Counting with no room to write to gives the
// same result and count as writing; nothing is written past the count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/bzip2.h"

namespace {

const uint8_t kFill = 0xA5;

[[noreturn]] void fail(const char *what, int ours, int theirs, size_t cap) {
    fprintf(stderr, "broken rule: %s (ours %d, libbz2 %d, capacity %zu)\n", what, ours, theirs,
            cap);
    abort();
}

// Whether a block magic anywhere in the stream, at any bit, has its
// randomised bit set.
bool has_randomised_block(const uint8_t *p, size_t len) {
    const uint64_t magic = 0x314159265359ull, mask = (1ull << 48) - 1;
    uint64_t w = 0;
    for (size_t bit = 0; bit < 8 * len; bit++) {
        w = (w << 1 | (p[bit / 8] >> (7 - bit % 8) & 1)) & mask;
        if (bit >= 47 && w == magic) {
            size_t flag = bit + 1 + 32;
            if (flag < 8 * len && (p[flag / 8] >> (7 - flag % 8) & 1)) return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const size_t cap = (data[0] | (size_t)data[1] << 8 | (size_t)data[2] << 16) & 0x1FFFFF;
    const size_t len = size - 3;
    uint8_t *src = (uint8_t *)malloc(len ? len : 1);
    uint8_t *ours = (uint8_t *)malloc(cap ? cap : 1);
    uint8_t *theirs = (uint8_t *)malloc(cap ? cap : 1);
    if (!src || !ours || !theirs) abort();
    memcpy(src, data + 3, len);
    memset(ours, kFill, cap);

    CodecOutput o{}, t{}, c{};
    const CodecResult r = codec_bzip2(ours, cap, src, len, &o);
    const CodecResult q = codec_bzip2_libbz2(theirs, cap, src, len, &t);
    const bool ok = r == CODEC_SUCCESS, ref_ok = q == CODEC_SUCCESS;
    if (ok) {
        if (o.produced > cap || o.unused > len) fail("counts out of range", r, q, cap);
        for (size_t i = o.produced; i < cap; i++)
            if (ours[i] != kFill) fail("wrote past the count", r, q, cap);
    }
    if (ok && !ref_ok) fail("decoded a stream libbz2 refuses", r, q, cap);
    if (!ok && ref_ok && !has_randomised_block(src, len))
        fail("refused a stream libbz2 decodes", r, q, cap);
    if (ok && ref_ok &&
        (o.produced != t.produced || o.unused != t.unused || memcmp(ours, theirs, o.produced) != 0))
        fail("gave other bytes than libbz2", r, q, cap);
    const CodecResult counted = codec_bzip2(nullptr, cap, src, len, &c);
    if ((counted == CODEC_SUCCESS) != ok || (ok && c.produced != o.produced))
        fail("counting differs from writing", counted, r, cap);
    free(src);
    free(ours);
    free(theirs);
    return 0;
}
