// SPDX-License-Identifier: Zlib
// What decoding one stream came to, for every decoder of this folder (the
// model is libdeflate's result enum). Each decoder decodes one whole stream
// from its input into a room of `cap` bytes and says how many bytes it gave
// and how many whole bytes of its input lay after the stream's end; the
// caller decides what its format allows of both.
#pragma once

#include <cstddef>
#include <cstdint>

enum CodecResult : int32_t {
    CODEC_SUCCESS = 0,        // the stream ended within the room
    CODEC_BAD_DATA,           // the stream is damaged: a code, a header or a checksum
    CODEC_SHORT_INPUT,        // the input ended inside the stream
    CODEC_INSUFFICIENT_SPACE, // the stream goes on past the room
    CODEC_NO_MEMORY,          // the decoder could not get its working memory
};
enum { CODEC_RESULTS = CODEC_NO_MEMORY + 1 };

// What a decoder gave on success: the bytes written (or, with no room to
// write to, counted), and the whole input bytes after the stream's end.
struct CodecOutput {
    size_t produced;
    size_t unused;
};

// Every decoder's shape: the stream at `src` (`len` bytes) into at most
// `cap` bytes at `dst`. Decoders that can count take a null `dst` and only
// count their output.
typedef CodecResult (*CodecFn)(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                               CodecOutput *out);

// The answer of a decoder that returns the bytes it wrote, or a negative
// number for a damaged stream, which leaves no input after its end.
inline CodecResult codec_written(long written, CodecOutput *out) {
    if (written < 0) return CODEC_BAD_DATA;
    *out = {(size_t)written, 0};
    return CODEC_SUCCESS;
}
