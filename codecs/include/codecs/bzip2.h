// bzip2 streams ("BZh" and a block size digit, then blocks of Burrows-Wheeler
// transformed, Huffman-coded data, each with its CRC, and the stream's CRC),
// decoded by libbz2.
#pragma once

#include "codecs/result.h"

// A CodecFn: one stream, which must end within the room; the whole bytes
// after it are unused. Damaged data or a CRC that does not match are
// CODEC_BAD_DATA. Counts through a small window with a null `dst`, up to
// one window past `cap`.
CodecResult codec_bzip2(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out);
