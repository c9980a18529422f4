// SPDX-License-Identifier: Zlib
// Writes the seed corpus of fuzz_plugin. Its inputs are read from both ends
// (fuzz_plugin.cpp): texts from the front, operation choices and numbers
// from the back. Each seed puts texts of interest (format strings with every
// conversion, flag, width and precision, info strings with doubled
// backslashes) in front of pseudo-random bytes, so that every operation
// meets a meaningful text from the first run on.
//
// Usage: fuzz_plugin_seeds OUTDIR
#include "fuzz/seed_dir.h"

#include <cstdint>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    SeedDir out;
    if (!open_seed_dir(argc, argv, "plugin", &out)) return 2;
    const char *const texts[] = {
        "mpq: %s at %d of %u (%x)\n",
        "%+05d|%-3i|%010u|%8x|%08p|%c|%.3s|%4s|%%|%5%",
        "%f %.0f %.3f %12.9f",
        "%ld %q %#x % d %*d %",
        "%1s %2x %5+d %0+7d %.2.4d %00012x %99999999999999999999d",
        "\\name\\player\\team\\red\\a\\\\b\\c\\\\\\\\\\\\",
        "\\key\\\\value\\\\\\\\key\\second",
        "no backslash first\\k\\v",
    };
    uint32_t state = 0x2545F491;
    for (const char *text : texts) {
        for (int variant = 0; variant < 6; variant++) {
            std::vector<uint8_t> in;
            // Every text once for each string the operations take.
            for (int copy = 0; copy < 3; copy++) {
                std::string t = text;
                in.insert(in.end(), t.begin(), t.end());
                in.push_back('\\'); // ends a random-length string
                in.push_back('x');
            }
            for (int i = 0; i < 48 + 24 * variant; i++) {
                state = state * 1103515245u + 12345u;
                in.push_back((uint8_t)(state >> 16));
            }
            // The last bytes choose the first operations: a bind first.
            in.push_back((uint8_t)(9 * variant + 4)); // then variant's pick
            in.push_back(0);                          // the bind's mode: every builtin
            in.push_back(9);                          // bind
            if (!out.put(in)) return 1;
        }
    }
    return out.done();
}
