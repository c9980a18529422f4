// SPDX-License-Identifier: Zlib
// Decoder for the sparse (zero-run) coding of MPQ sector units (mask bit
// 0x20). It only decodes, one unit per call.
#pragma once

#include "codecs/result.h"

// Decodes the sparse stage src[0..len) into dst (never null), a CodecFn
// that cannot count. Writes at most cap bytes. CODEC_BAD_DATA for a damaged
// stream: a stage shorter than a header and one run, a declared length
// larger than cap, runs that end before the declared length or go on after
// it. Never reads or writes outside the given buffers.
CodecResult mpq_sparse_decode(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                              CodecOutput *out);
