// SPDX-License-Identifier: Zlib
// LZMA stages through liblzma's decoder of the .lzma format, whose header
// is the stage's properties and size. One decoder serves every call
// (liblzma keeps its memory between streams); freed when the library is
// unloaded.
#include "codecs/lzma.h"

#include <lzma.h>
#include <string.h>

static lzma_stream lzma_decoder = LZMA_STREAM_INIT;

__attribute__((destructor)) static void free_lzma_decoder(void) {
    lzma_end(&lzma_decoder);
}

// The dictionary need not be larger than the output, whatever the header
// says; below this size the header's dictionary is kept, so that counting
// a large output takes no more than that (an output whose matches reach
// farther then fails its count). liblzma fills its dictionary from the
// start for every stream, so only what a stream writes is ever touched,
// and a dictionary as small as a small output would have the decoder wrap
// round it.
enum : uint32_t { LZMA_DICT_KEPT = 16u << 20 };

CodecResult codec_lzma(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out) {
    enum { PROPS = 5, SIZE_AT = 6, DATA_AT = 14 };
    if (len < DATA_AT) return CODEC_SHORT_INPUT;
    const uint8_t *props = src[0] == 0 ? src + 1 : src;
    uint64_t size;
    memcpy(&size, src + SIZE_AT, 8);
    if (size > cap) return CODEC_INSUFFICIENT_SPACE;
    uint8_t header[PROPS + 8];
    memcpy(header, props, PROPS);
    uint32_t dict;
    memcpy(&dict, props + 1, 4);
    uint32_t enough = dst && cap > LZMA_DICT_KEPT ? (uint32_t)cap : LZMA_DICT_KEPT;
    if (dict > enough) memcpy(header + 1, &enough, 4);
    memcpy(header + PROPS, &size, 8);

    lzma_ret rc = lzma_alone_decoder(&lzma_decoder, UINT64_MAX);
    if (rc != LZMA_OK) return rc == LZMA_MEM_ERROR ? CODEC_NO_MEMORY : CODEC_BAD_DATA;
    uint8_t window[4096];
    lzma_decoder.next_in = header;
    lzma_decoder.avail_in = sizeof header;
    lzma_decoder.next_out = dst ? dst : window;
    lzma_decoder.avail_out = dst ? size : sizeof window;
    rc = lzma_code(&lzma_decoder, LZMA_RUN);
    if (rc == LZMA_OK && lzma_decoder.avail_in == 0) {
        lzma_decoder.next_in = src + DATA_AT;
        lzma_decoder.avail_in = len - DATA_AT;
        // Counting goes round the window; decoding ends in one call.
        do {
            if (!dst && lzma_decoder.avail_out == 0) {
                lzma_decoder.next_out = window;
                lzma_decoder.avail_out = sizeof window;
            }
            rc = lzma_code(&lzma_decoder, LZMA_FINISH);
        } while (!dst && rc == LZMA_OK);
    }
    if (rc == LZMA_MEM_ERROR) return CODEC_NO_MEMORY;
    // The size in the header makes the decoder stop at the output's end.
    if (rc == LZMA_BUF_ERROR) return CODEC_SHORT_INPUT;
    if (rc != LZMA_STREAM_END) return CODEC_BAD_DATA;
    *out = {(size_t)size, lzma_decoder.avail_in};
    return CODEC_SUCCESS;
}
