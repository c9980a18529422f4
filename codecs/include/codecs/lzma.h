// SPDX-License-Identifier: Zlib
// LZMA stages of MPQ units: a filter byte 0, the five properties bytes of
// LZMA1 (lc/lp/pb, dictionary size), the unpacked size as 64 bits, then the
// range-coder data without an end marker. One common writer puts the
// properties one byte early, over the filter byte (a nonzero byte 0); both
// layouts are read. Decoded by liblzma.
#pragma once

#include "codecs/result.h"

// A CodecFn: the stage after the unit's method byte. The size it declares
// is what it gives, CODEC_INSUFFICIENT_SPACE when that is more than `cap`;
// the whole bytes of input after the range coder's end are unused. Counts
// through a small window with a null `dst`.
CodecResult codec_lzma(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out);
