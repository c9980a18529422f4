// SPDX-License-Identifier: Zlib
// The output folder of a seed generator that writes its inputs one file
// each: emptied of an earlier build's seeds when opened, then filled with
// STEM0.bin, STEM1.bin, ...
#pragma once

#include "tools/format/writer.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

struct SeedDir {
    const char *program;
    std::string dir;
    const char *stem;
    int written = 0;

    // Writes the next input; false, told on stderr, when it cannot.
    bool put(const std::vector<uint8_t> &in) {
        std::string path = dir + "/" + stem + std::to_string(written) + ".bin";
        if (!mpqf::write_file(path, in)) {
            fprintf(stderr, "%s: cannot write %s\n", program, path.c_str());
            return false;
        }
        written++;
        return true;
    }

    // The generator's exit status once every input is written.
    int done() const {
        printf("%d seed inputs in %s\n", written, dir.c_str());
        return 0;
    }
};

// The folder named by the generator's one argument, made empty; false,
// with the usage told, when the argument is missing.
inline bool open_seed_dir(int argc, char **argv, const char *stem, SeedDir *out) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return false;
    }
    std::filesystem::remove_all(argv[1]);
    std::filesystem::create_directories(argv[1]);
    *out = SeedDir{argv[0], argv[1], stem};
    return true;
}
