// SPDX-License-Identifier: Zlib
// Writes the seed corpus of one codec fuzz target (fuzz_huffman,
// fuzz_adpcm or fuzz_sparse, told apart by the name of OUTDIR): the worked
// examples of each format at their own length and at a cut capacity, and
// streams of builder content for each Huffman weight table, each ADPCM
// shift and both channel counts, and sparse runs of each kind.
//
// Usage: fuzz_codecs_seeds OUTDIR
#include "tools/format/content.h"
#include "tests/support/codec_examples.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace codec_examples;

struct Writer {
    std::filesystem::path dir;
    bool adpcm;
    int count = 0;
    bool ok = true;

    void put(size_t cap, const Bytes &stream, int channels = 1) {
        Bytes file = {uint8_t(cap), uint8_t(cap >> 8)};
        if (adpcm) file.push_back(uint8_t(channels - 1));
        file.insert(file.end(), stream.begin(), stream.end());
        char name[32];
        snprintf(name, sizeof name, "seed-%04d", count++);
        FILE *f = fopen((dir / name).c_str(), "wb");
        if (!f) {
            ok = false;
            return;
        }
        ok &= fwrite(file.data(), 1, file.size(), f) == file.size();
        ok &= fclose(f) == 0;
    }
};

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string kind = dir.filename().string();
    std::filesystem::create_directories(dir);
    Writer w{dir, kind == "fuzz_adpcm"};
    if (kind == "fuzz_huffman") {
        w.put(24, kHuffman0);
        w.put(10, kHuffman0);
        w.put(48, kHuffman7);
        w.put(4096, kHuffman7);
        for (unsigned type : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x10, 0x27})
            for (size_t cap : {64, 4096}) {
                w.put(cap, cat({uint8_t(type)}, mpqf::random_bytes(cap / 2, type + cap)));
                w.put(cap, cat({uint8_t(type)}, mpqf::game_record_bytes(cap / 4, type)));
            }
    } else if (kind == "fuzz_adpcm") {
        w.put(20, kAdpcmMono);
        w.put(19, kAdpcmMono);
        w.put(18, kAdpcmStereo, 2);
        w.put(17, kAdpcmStereo, 2);
        for (int channels = 1; channels <= 2; channels++)
            for (unsigned shift = 0; shift <= 16; shift += 4) {
                Bytes s = {0x00, uint8_t(shift)};
                w.put(4096, cat(s, mpqf::random_bytes(1500, shift + 10 * channels)), channels);
                w.put(4096, cat(s, mpqf::game_record_bytes(1500, shift)), channels);
            }
    } else if (kind == "fuzz_sparse") {
        w.put(20, kSparse);
        w.put(4, {0x00, 0x00, 0x00, 0x04, 0x81, 0x07, 0x08, 0x7F});
        w.put(300, {0x00, 0x00, 0x01, 0x04, 0x7F, 0x7F});
        Bytes runs = {0x00, 0x00, 0x10, 0x00};
        for (int i = 0; runs.size() < 2000; i++) {
            runs.push_back(uint8_t(i % 2 ? 0x80 + i % 128 : i % 128));
            if (i % 2) runs = cat(runs, mpqf::text_bytes(1 + i % 128, i));
        }
        w.put(4096, runs);
    } else {
        fprintf(stderr, "%s: no seeds for %s\n", argv[0], kind.c_str());
        return 2;
    }
    if (!w.ok) {
        fprintf(stderr, "%s: cannot write the corpus\n", argv[0]);
        return 1;
    }
    return 0;
}
