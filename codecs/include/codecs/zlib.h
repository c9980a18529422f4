// SPDX-License-Identifier: Zlib
// zlib streams (RFC 1950: a 2-byte header, deflate data, the Adler-32 of
// the output), decoded by libdeflate in one call, with zlib's inflate as
// the exact path for every other outcome and for counting.
#pragma once

#include "codecs/result.h"

// A CodecFn. With a room, libdeflate decodes the stream whole when it ends
// within the room, its Adler-32 right; every other outcome (a stream going
// on past the room, cut short, or damaged) is left to zlib, which tells
// them apart: CODEC_INSUFFICIENT_SPACE, CODEC_SHORT_INPUT, CODEC_BAD_DATA
// (data, header or Adler-32 rejected). With no room the output is counted
// through a small window, up to one byte past `cap`.
CodecResult codec_zlib(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out);
// Test hook: whether the libdeflate decompressor, made at the first stream
// and kept, is there (a failed allocation of it is tried again later).
int codec_zlib_has_fast_decoder(void);
