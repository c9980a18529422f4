// Decoder for the Huffman coding of MPQ sector units (mask bit 0x01).
// It only decodes, one unit per call, into a buffer of the caller's.
#pragma once

#include <cstddef>

// Decodes the Huffman stage src[0..src_len) (the type byte, then the bit
// stream) into dst. Writes at most dst_cap bytes: decoding stops when dst is
// full or at the end symbol. Returns the number of bytes written, or -1 for
// a damaged stream (no type byte, an undefined weight table, input ending
// inside a code, an escape naming a byte the tree has, a whole byte of input
// left after the stream's end). Never reads or
// writes outside the given buffers. Not reentrant: the initial trees and the
// lookup table are kept between calls (the plugin decodes one unit at a time).
long mpq_huffman_decode(unsigned char *dst, size_t dst_cap, const unsigned char *src,
                        size_t src_len);
