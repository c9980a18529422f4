// SPDX-License-Identifier: Zlib
// Round trip of the builder's DCL encoder through the product decoder.
#include "codecs/blast.h"
#include "tools/format/writer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// State shared by both callbacks. The input is borrowed, so the stream must outlive the call, and
// given is the read position in it.
struct Memory {
    const Bytes *in;
    size_t chunk; // bytes handed per reader call
    size_t given = 0;
    Bytes out;
};

uint32_t reader(void *ctx, const uint8_t **buf) {
    Memory *m = static_cast<Memory *>(ctx);
    // The last piece may be short. Once given reaches the end of the input, the result is 0, which
    // tells the decoder there is no more.
    size_t n = std::min(m->chunk, m->in->size() - m->given);
    *buf = m->in->data() + m->given;
    m->given += n;
    return uint32_t(n);
}

int writer(void *ctx, uint8_t *buf, uint32_t len) {
    Memory *m = static_cast<Memory *>(ctx);
    m->out.insert(m->out.end(), buf, buf + len);
    // A nonzero return would make blast stop with an output error.
    return 0;
}

Bytes sample(int kind, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        switch (kind) {
        case 0: // noise
            b[i] = uint8_t(rng());
            break;
        case 1: // runs and short repeats
            // From i = 5 the index i - 1 - 4 is at worst 0, so the lookback stays in the buffer.
            b[i] = i >= 5 && rng() % 4 ? b[i - 1 - rng() % 5] : uint8_t(rng() % 16 + 'a');
            break;
        default: // far repeats
            // Distances of 2998 to 3000 fit only the 4096-byte window of dict 6.
            b[i] = i >= 3000 && rng() % 8 ? b[i - 3000 + rng() % 3] : uint8_t(rng() % 64);
            break;
        }
    }
    return b;
}

TEST(BuilderBlast, EncoderOutputDecodes) {
    for (int kind = 0; kind < 3; kind++)
        for (size_t n :
             {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(20000)})
            for (int mode = 0; mode < 2; mode++)
                for (int dict = 4; dict <= 6; dict++) {
                    Bytes data = sample(kind, n, uint32_t(n * 7 + kind));
                    Bytes stream = mpqf::dcl_implode(data, mode, dict);
                    // Whole stream, single bytes and pieces of 7 make codes straddle reader calls.
                    for (size_t chunk : {stream.size() + 1, size_t(1), size_t(7)}) {
                        Memory m{&stream, std::max<size_t>(chunk, 1), 0, {}};
                        ASSERT_EQ(blast(reader, &m, writer, &m), 0)
                            << kind << " " << n << " " << mode << " " << dict;
                        ASSERT_EQ(m.out, data);
                    }
                }
}

} // namespace
