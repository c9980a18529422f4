// Decoder for the sparse (zero-run) coding of MPQ sector units (mask bit
// 0x20). It only decodes, one unit per call.
#pragma once

#include <cstddef>

// Decodes the sparse stage src[0..src_len) into dst. Writes at most dst_cap
// bytes. Returns the number of bytes written, or -1 for a damaged stream (a
// stage shorter than a header and one run, a declared length larger than
// dst_cap, runs that end before the declared length or go on after it).
// Never reads or writes outside the given buffers.
long mpq_sparse_decode(unsigned char *dst, size_t dst_cap, const unsigned char *src,
                       size_t src_len);
