// Writes the seed corpus of fuzz_large, whose input bytes fuzz_large.cpp
// describes.
//
// Usage: fuzz_large_seeds OUTDIR
#include "builder/mpq_builder.h"
#include "fuzz/archive_walk.h"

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
    std::filesystem::remove_all(argv[1]); // and the seeds of an earlier build with it
    std::filesystem::create_directories(argv[1]);
    int written = 0;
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
        in[2] = (uint8_t)written; // the host's seed
        // bzip2 and LZMA in the extended reading, which reads them.
        if ((in[0] >> 1 & 3) == 3 || in[0] >> 4 & 1) in[9] = archive_walk::kExtendedBit;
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
