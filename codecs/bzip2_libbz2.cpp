// SPDX-License-Identifier: Zlib
// bzip2 streams through libbz2: the reference that the tests, benchmarks and
// fuzz targets hold the plugin's own decoder (bzip2.cpp) against; not part
// of the plugin. libbz2 allocates its state and a block-sized work area (up
// to 3.6 MB) for every stream and frees them at its end; for a stream of
// one sector that is most of the cost. The blocks it frees are kept and
// handed back when it asks for the same size again, so a run of sectors
// allocates once. A stream holds two blocks at a time (the state and the
// work area); three slots keep those of the last stream and one more, freed
// when the library is unloaded. The slots own their blocks, kept or lent.
#include "codecs/bzip2.h"

#include <assert.h>
#include <bzlib.h>
#include <stdlib.h>
#include <string.h>

struct Bzip2Block {
    void *p;
    size_t size;
    bool lent;
};
static Bzip2Block bzip2_blocks[3];

static void *bzip2_alloc(void *, int items, int size) {
    size_t n = (size_t)items * (size_t)size;
    Bzip2Block *room = nullptr;
    for (Bzip2Block &b : bzip2_blocks) {
        if (b.lent) continue;
        if (b.p && b.size == n) {
            b.lent = true;
            return b.p;
        }
        if (!room || !b.p) room = &b;
    }
    void *p = malloc(n);
    if (!p || !room) return p; // every slot lent: the block is libbz2's alone
    free(room->p);
    *room = {p, n, true};
    return p;
}

static void bzip2_free(void *, void *p) {
    for (Bzip2Block &b : bzip2_blocks)
        if (b.p == p) {
            assert(b.lent);
            b.lent = false;
            return;
        }
    free(p);
}

__attribute__((destructor)) static void free_bzip2_blocks(void) {
    for (Bzip2Block &b : bzip2_blocks) {
        assert(!b.lent);
        free(b.p);
    }
}

CodecResult codec_bzip2_libbz2(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                               CodecOutput *out) {
    bz_stream z;
    memset(&z, 0, sizeof z);
    z.bzalloc = bzip2_alloc;
    z.bzfree = bzip2_free;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return CODEC_NO_MEMORY;
    z.next_in = (char *)src;
    z.avail_in = (unsigned)len;
    uint64_t produced = 0;
    int rc;
    if (dst) {
        z.next_out = (char *)dst;
        z.avail_out = (unsigned)cap;
        rc = BZ2_bzDecompress(&z);
        // The end of a stream whose last block fills the room exactly.
        if (rc == BZ_OK && z.avail_out == 0) rc = BZ2_bzDecompress(&z);
        produced = cap - z.avail_out;
    } else {
        char window[4096];
        do {
            z.next_out = window;
            z.avail_out = sizeof window;
            rc = BZ2_bzDecompress(&z);
            produced += sizeof window - z.avail_out;
        } while (rc == BZ_OK && z.avail_out == 0 && produced <= cap);
    }
    size_t unused = z.avail_in;
    BZ2_bzDecompressEnd(&z);
    if (rc == BZ_MEM_ERROR) return CODEC_NO_MEMORY;
    if (produced > cap || (rc == BZ_OK && z.avail_out == 0)) return CODEC_INSUFFICIENT_SPACE;
    if (rc == BZ_OK) return CODEC_SHORT_INPUT;
    if (rc != BZ_STREAM_END) return CODEC_BAD_DATA;
    *out = {(size_t)produced, unused};
    return CODEC_SUCCESS;
}
