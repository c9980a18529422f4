// SPDX-License-Identifier: Zlib
// Names of what the format stores, for listings and messages: the methods
// of a unit's method byte, the block flags, a protected archive's table
// trick (worded as the plugin's developer message).
#include "tools/format/format.h"

#include <cstdio>
#include <utility>

namespace mpqf {

std::string method_name(uint8_t mask) {
    if (mask == M_LZMA) return "LZMA";
    // In the order the methods are undone on reading.
    static const std::pair<uint8_t, const char *> bits[] = {{M_BZIP2, "bzip2"},
                                                            {M_DCL, "PKWARE DCL"},
                                                            {M_ZLIB, "zlib"},
                                                            {M_HUFFMAN, "Huffman"},
                                                            {M_ADPCM_STEREO, "ADPCM stereo"},
                                                            {M_ADPCM_MONO, "ADPCM mono"},
                                                            {M_SPARSE, "sparse"}};
    std::string out;
    uint8_t left = mask;
    for (const auto &[bit, name] : bits)
        if (mask & bit) {
            out += (out.empty() ? "" : " + ") + std::string(name);
            left &= uint8_t(~bit);
        }
    if (left) out += (out.empty() ? "" : " + ") + std::string("no method (bit 0x04)");
    return out.empty() ? "no method" : out;
}

std::string flag_names(uint32_t flags) {
    static const std::pair<uint32_t, const char *> names[] = {{F_ENCRYPTED, "encrypted"},
                                                              {F_KEY_ADJUSTED, "key adjusted"},
                                                              {F_SINGLE_UNIT, "single unit"},
                                                              {F_SECTOR_CRC, "checksums"},
                                                              {F_PATCH_FILE, "patch"}};
    std::string out;
    for (const auto &[bit, name] : names)
        if (flags & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out.empty() ? "-" : out;
}

std::string trick_text(const Trick &t) {
    char text[96];
    snprintf(text, sizeof text, "%s 0x%x read as 0x%x", t.field, t.stored, t.used);
    return text;
}

} // namespace mpqf
