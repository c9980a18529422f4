// SPDX-License-Identifier: Zlib
// Writes the seed corpus of fuzz_bzip2: streams libbz2 writes at block
// sizes 1, 5 and 9 of builder content (text, records, random bytes, runs
// at the edges of the last stage's counts, nothing, one byte), each with
// the capacity of its data, and some with a capacity a byte short, a byte
// long, or bytes after the stream.
//
// Usage: fuzz_bzip2_seeds OUTDIR
#include "tools/format/content.h"
#include "fuzz/seed_dir.h"

#include <bzlib.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes &data, int level) {
    unsigned n = (unsigned)(data.size() + data.size() / 100 + 600);
    Bytes out(n);
    char none = 0;
    if (BZ2_bzBuffToBuffCompress((char *)out.data(), &n, data.empty() ? &none : (char *)data.data(),
                                 (unsigned)data.size(), level, 0, 0) != BZ_OK)
        return {};
    out.resize(n);
    return out;
}

Bytes seed(size_t cap, const Bytes &stream) {
    Bytes b = {uint8_t(cap), uint8_t(cap >> 8), uint8_t(cap >> 16)};
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

} // namespace

int main(int argc, char **argv) {
    SeedDir out;
    if (!open_seed_dir(argc, argv, "bzip2-", &out)) return 2;
    Bytes runs;
    for (size_t n : {1, 4, 5, 255, 256, 259, 260, 3, 520})
        runs.insert(runs.end(), n, (uint8_t)(n * 13));
    const Bytes inputs[] = {
        mpqf::game_text_bytes(4096, 1),
        mpqf::game_record_bytes(4096, 2),
        mpqf::random_bytes(2000, 3),
        mpqf::game_text_bytes(30000, 4),
        runs,
        Bytes{},
        Bytes{0x42},
    };
    for (const Bytes &data : inputs)
        for (int level : {1, 5, 9}) {
            const Bytes z = compress(data, level);
            if (!out.put(seed(data.size(), z))) return 1;
            if (level != 9) continue;
            Bytes tail = z;
            tail.push_back(0);
            if (!out.put(seed(data.size() + 1, z)) || !out.put(seed(data.size(), tail))) return 1;
            if (!data.empty() && !out.put(seed(data.size() - 1, z))) return 1;
        }
    // Two blocks at block size 1.
    if (!out.put(seed(150000, compress(mpqf::game_text_bytes(150000, 5), 1)))) return 1;
    return out.done();
}
