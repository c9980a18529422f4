// SPDX-License-Identifier: Zlib
// Writes the seed corpus of fuzz_blast: streams from the test archive
// builder's encoder (text-like, binary and noise data, both literal modes,
// every dictionary code, output around the window's size), each under a
// few block cuttings and writer refusals, and short streams that end in
// each of the decoder's results.
//
// Usage: fuzz_blast_seeds OUTDIR
#include "tools/format/content.h"
#include "tools/format/writer.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes data(int kind, size_t n, uint32_t seed) {
    if (kind == 0) return mpqf::text_bytes(n, seed);
    if (kind == 1) return mpqf::game_record_bytes(n, seed);
    return mpqf::random_bytes(n, seed);
}

bool put(const std::filesystem::path &dir, int &count, uint8_t flags, uint8_t refuse,
         const Bytes &stream) {
    Bytes file = {flags, refuse, (uint8_t)count, (uint8_t)(count >> 8)};
    file.insert(file.end(), stream.begin(), stream.end());
    char name[32];
    snprintf(name, sizeof name, "seed-%04d", count++);
    FILE *f = fopen((dir / name).c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    int count = 0;
    bool ok = true;
    const size_t sizes[] = {0, 1, 300, 4096, 4500, 9000};
    for (int kind = 0; kind < 3; kind++)
        for (size_t n : sizes)
            for (int mode = 0; mode <= 1; mode++)
                for (int dict = 4; dict <= 6; dict++) {
                    Bytes s = mpqf::dcl_implode(data(kind, n, (uint32_t)count), mode, dict);
                    uint8_t cut = (uint8_t)(count % 4);
                    ok &= put(dir, count, cut, 0, s);
                    if (n >= 4096) ok &= put(dir, count, (uint8_t)(3 - cut), 1 + count % 2, s);
                    // The same body behind the synthesized header.
                    Bytes body(s.begin() + 2, s.end());
                    uint8_t header = (uint8_t)(4 | mode << 3 | (dict - 4) << 4);
                    ok &= put(dir, count, header | 2, 0, body);
                }
    // Short streams: each result once.
    const Bytes shorts[] = {
        {0x00, 0x04, 0xC2, 0x88, 0xCD, 0x11, 0xF0, 0x0F},
        {0x01, 0x04, 0xE2, 0x80, 0x7F},
        {0x00, 0x04, 0xC2, 0x7E, 0x04, 0xFC, 0x03},
        {0x02, 0x04},
        {0x00, 0x07},
        {0x00, 0x04, 0xC2, 0x88},
    };
    for (const Bytes &s : shorts)
        ok &= put(dir, count, 1, 0, s);
    if (!ok) {
        fprintf(stderr, "%s: cannot write the corpus\n", argv[0]);
        return 1;
    }
    return 0;
}
