// SPDX-License-Identifier: Zlib
// libFuzzer target: the DCL implode decoder against the reference decoder.
//
// Input: byte 0 chooses how the stream is cut into reader blocks (bits 0-1:
// one block, one byte each, 1..8 bytes, 1..600 bytes) and whether a valid
// header is put in front of the rest (bit 2; literal mode bit 3, dictionary
// code 4 + (bits 4-7) % 3), so that the fuzzer spends its time past the
// header. Byte 1 names the writer call that refuses (bits 0-2, 0 none) and
// bytes 2-3 seed the block lengths. The rest is the stream.
//
// Both decoders must give the same result, the same output in the same
// writer calls with the same answers, and the same number of reader calls.
// Every block is a fresh allocation of its exact length, scribbled over and
// freed at the next reader call, so reading past a block or holding on to
// one is caught by the address sanitizer (tests/support/dcl_recorder.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codecs/blast.h"
#include "tests/support/ref_blast.h"
#include "tests/support/dcl_recorder.h"

namespace {

using namespace dcl_recorder;

Schedule schedule_for(int block_mode, uint32_t seed) {
    switch (block_mode) {
    case 0:
        return kWhole;
    case 1:
        return kBytewise;
    case 2:
        return random_blocks(seed, 8);
    default:
        return random_blocks(seed, 600);
    }
}

[[noreturn]] void mismatch(const char *what, const Log &a, const Log &b) {
    fprintf(stderr, "decoders differ in %s: result %d/%d, reads %d/%d, writes %zu/%zu\n", what,
            a.result, b.result, a.reader_calls(), b.reader_calls(), a.writes().size(),
            b.writes().size());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const int flags = data[0];
    const Schedule schedule = schedule_for(flags & 3, (uint32_t)data[2] | (uint32_t)data[3] << 8);
    const int refuse_at = data[1] & 7;

    Bytes stream;
    if (flags & 4) {
        stream.push_back((uint8_t)((flags >> 3) & 1));
        stream.push_back((uint8_t)(4 + (flags >> 4) % 3));
    }
    stream.insert(stream.end(), data + 4, data + size);

    Log a = decode(blast, stream, schedule, refuse_at);
    Log b = decode(ref::blast, stream, schedule, refuse_at);
    if (a.result != b.result) mismatch("result", a, b);
    if (a.events != b.events) mismatch("reader and writer calls", a, b);
    if (a.output != b.output) mismatch("output", a, b);
    return 0;
}
