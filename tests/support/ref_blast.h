// SPDX-License-Identifier: Zlib
// Reference DCL implode decoder for tests: the format's algorithms written
// out as plainly as possible (one bit at a time, the canonical decode loop,
// the byte-by-byte match copy) so that it can serve as the oracle for the
// plugin's decoder. Same interface and return codes as blast().
#pragma once

#include <cstdint>

#include "codecs/blast.h"

namespace ref {

int blast(blast_reader reader, void *reader_ctx, blast_writer writer, void *writer_ctx);

// A canonical code as the reference builds it from its code-length table.
struct Code {
    int16_t cnt[DCL_MAX_CODE_LEN + 1]; // cnt[L]: codes of L bits; cnt[0]: symbols without one
    int16_t sym[256];                  // symbols by code length, then value
    int nsym;                          // symbols in the table
    int spare;                         // codes of 13 bits left over (0: complete)
};
const Code &literal_code();
const Code &length_code();
const Code &distance_code();

// Decodes the code at the start of `bits` (as sent: first bit in bit 0):
// the symbol, or -9 with no code of up to 13 bits; *len gets the bits used.
int decode_bits(const Code &code, uint32_t bits, int *len);

} // namespace ref
