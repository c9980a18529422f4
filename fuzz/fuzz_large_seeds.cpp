// Writes the seed corpus of fuzz_large: one input for each storage and
// packing, with the true size claimed, plus a few claims that are off.
// The bytes are those fuzz_large.cpp describes.
//
// Usage: fuzz_large_seeds OUTDIR
#include "builder/mpq_builder.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    int written = 0;
    // size, extra, contents kind, content byte, storage/packing, claim
    const uint8_t seeds[][7] = {
        {1, 100, 0, 0, 'a', 0, 0},  {0, 0, 0, 1, 7, 1, 0},    {2, 1, 0, 0, 0, 2, 0},
        {0, 0, 1, 1, 20, 3, 0},     {1, 0, 0, 0, 'x', 4, 0},  {0, 9, 0, 1, 3, 5, 0},
        {1, 100, 0, 0, 'a', 0, 129}, {1, 100, 0, 0, 'a', 0, 127}, {0, 0, 0, 1, 7, 1, 255},
    };
    for (const auto &s : seeds) {
        std::vector<uint8_t> in(s, s + sizeof s);
        in.resize(15, 0);
        in[7 + 4] = (uint8_t)written; // a seed of the host's walk
        std::string path = std::string(argv[1]) + "/large" + std::to_string(written) + ".bin";
        if (!mpqb::write_file(path, in)) {
            fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
        written++;
    }
    printf("%d seed inputs in %s\n", written, argv[1]);
    return 0;
}
