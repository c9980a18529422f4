// SPDX-License-Identifier: Zlib
// Writes the seed corpus of fuzz_large, whose input bytes fuzz_large.cpp
// describes.
//
// Usage: fuzz_large_seeds OUTDIR
#include "fuzz/archive_walk.h"
#include "fuzz/seed_dir.h"

#include <cstdint>
#include <vector>

int main(int argc, char **argv) {
    SeedDir out;
    if (!open_seed_dir(argc, argv, "large", &out)) return 2;
    // Each file of fuzz_large.cpp with its true size claimed, and a few
    // claims that are off.
    std::vector<std::vector<uint8_t>> seeds;
    for (uint8_t choice = 0; choice < 16; choice++)
        seeds.push_back({choice, 0});
    // LZMA, sectored and single, of both contents.
    for (uint8_t choice : {0x10, 0x11, 0x18, 0x19})
        seeds.push_back({choice, 0});
    for (uint8_t claim : {1, 127, 129, 254, 255})
        seeds.push_back({0, claim});
    for (std::vector<uint8_t> &in : seeds) {
        in.resize(10, 0);
        in[2] = (uint8_t)out.written; // the host's seed
        // bzip2 and LZMA in the extended reading, which reads them.
        if ((in[0] >> 1 & 3) == 3 || in[0] >> 4 & 1) in[9] = archive_walk::kExtendedBit;
        if (!out.put(in)) return 1;
    }
    return out.done();
}
