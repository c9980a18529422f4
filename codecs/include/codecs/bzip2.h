// SPDX-License-Identifier: Zlib
// bzip2 streams ("BZh" and a block size digit, then blocks of Burrows-Wheeler
// transformed, Huffman-coded data, each with its CRC, and the stream's CRC).
// The plugin's decoder is its own (bzip2.cpp); libbz2's, through the same
// shape, is kept beside it for the tests, benchmarks and fuzz targets that
// hold the two against each other (bzip2_libbz2.cpp, target mpq_bzip2_libbz2).
#pragma once

#include "codecs/result.h"

// A CodecFn: one stream, which must end within the room; the whole bytes
// after it are unused. Damaged data, a CRC that does not match (a block's or
// the stream's) and a block of the old randomised kind are CODEC_BAD_DATA;
// input that ends inside the stream is CODEC_SHORT_INPUT. Counts its output
// up to `cap` with a null `dst`.
CodecResult codec_bzip2(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out);

// The same through libbz2 (with its state and work area kept from one
// stream to the next). Counts through a small window with a null `dst`, up
// to one window past `cap`. Not part of the plugin.
CodecResult codec_bzip2_libbz2(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                               CodecOutput *out);
