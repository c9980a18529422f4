// SPDX-License-Identifier: Zlib
// Why the plain reading refuses an archive; see plain_why.h.
#include "tools/mpqhost/plain_why.h"

#include "tools/mpqhost/host.h"
#include "tools/mpqhost/tables.h"

#include <algorithm>
#include <vector>

namespace mpqhost {

namespace {

// The files looked at for their methods, at most.
constexpr size_t methods_looked_at = 4096;

// The method bytes beyond the plain reading's (zlib, DCL) that the units
// of the first files use, as names. Encrypted files, whose keys come from
// names, are not looked at.
std::string other_methods(const std::string &path, const Tables &t) {
    std::vector<uint8_t> seen;
    size_t looked = 0;
    for (size_t i = 0; i < t.blocks.size() && looked < methods_looked_at; i++) {
        const Block &b = t.blocks[i];
        if (!(b.flags & mpqf::F_EXISTS) || !(b.flags & mpqf::F_COMPRESSED) ||
            (b.flags & mpqf::F_ENCRYPTED) || !b.file_size)
            continue;
        looked++;
        std::vector<int> masks;
        if (!unit_methods(path, t, int32_t(i), "", masks)) continue;
        for (int m : masks)
            if (m >= 0 && m != mpqf::M_ZLIB && m != mpqf::M_DCL &&
                std::find(seen.begin(), seen.end(), uint8_t(m)) == seen.end())
                seen.push_back(uint8_t(m));
    }
    std::sort(seen.begin(), seen.end());
    std::string out;
    for (uint8_t m : seen)
        out += (out.empty() ? "" : ", ") + mpqf::method_name(m);
    return out;
}

} // namespace

std::string plain_refusal(const std::string &path) {
    Tables t;
    if (!read_tables(path, true, t).empty() || !opens_in_extended_reading(path)) return "";
    const mpqf::Found &f = t.found;
    std::vector<std::string> why;
    if (f.base) {
        const std::string at = std::to_string(f.base) + " bytes into the file";
        why.push_back(f.user_data >= 0 ? "it lies behind a user-data header at " +
                                             std::to_string(f.user_data) + ", " + at
                      : f.map_block ? "it lies behind a Warcraft III map header, " + at
                                    : "it lies behind other data, " + at);
    }
    if (!f.tricks.empty()) {
        std::string tricks;
        for (const mpqf::Trick &trick : f.tricks)
            tricks += (tricks.empty() ? "" : "; ") + mpqf::trick_text(trick);
        why.push_back("its tables are protected (" + tricks + ")");
    }
    const std::string methods = other_methods(path, t);
    if (!methods.empty())
        why.push_back("its files are packed with methods it does not unpack (" + methods + ")");
    std::string text = "the plain reading does not open it";
    for (size_t i = 0; i < why.size(); i++)
        text += (i ? "; " : ": ") + why[i];
    return text + "; the default reading (without --plain) opens it";
}

} // namespace mpqhost
