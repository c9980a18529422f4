// SPDX-License-Identifier: Zlib
// Names, folders and "(attributes)" of an archive.
//
// The plugin lists names through EnumerateFiles, whose '*' never crosses a
// '/': the list file is walked with "*", "*/*", "*/*/*" and so on, down to
// the deepest name the list file holds, which the host learns by reading
// "(listfile)" itself.
#include "tools/mpqhost/catalog.h"
#include "tools/archive_name.h"
#include "tools/mpqhost/known_names.h"

#include <algorithm>
#include <map>
#include <set>

namespace mpqhost {

namespace {

// Folds ASCII A to Z alone, whatever the locale; other bytes pass unchanged, so the result has one
// char for each char given.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A ';' ends an entry just as a line end does, so no name that comes through split_list can hold
// one.
bool is_separator(char c) {
    return c == '\r' || c == '\n' || c == ';';
}

// The entries of a list-file text: runs between CR, LF and ';', up to a NUL.
std::vector<std::string> split_list(const std::string &text) {
    std::vector<std::string> out;
    size_t end = text.find('\0');
    if (end == std::string::npos) end = text.size();
    size_t i = 0;
    while (i < end) {
        // Skipping whole runs of separators means CR LF pairs and blank lines give no empty
        // entries: "a.txt\r\n;b.txt" gives two. Spaces are not separators and stay part of a name.
        while (i < end && is_separator(text[i]))
            i++;
        size_t start = i;
        while (i < end && !is_separator(text[i]))
            i++;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Reads a little-endian word byte by byte, so neither the host's byte order nor the alignment of
// `p` matters. The caller makes sure that four bytes are there.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Case-folded form of a folder path, to count "Data/" and "data/" as one.
std::string folder_key(const std::string &path) {
    std::string k = path;
    std::transform(k.begin(), k.end(), k.begin(), fold);
    return k;
}

} // namespace

std::string normal_pattern(const std::string &pattern) {
    std::string p = slashes(pattern);
    if (!p.empty() && p.back() == '/') p += '*';
    return p;
}

bool wildcard_match(const std::string &pattern, const std::string &name) {
    // Iterative match with one back-track point: the latest '*', which may
    // take one more character as long as that is not a '/'.
    size_t p = 0, n = 0, star = std::string::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes nothing; `star_n` marks the character it would take next. For
            // "*b" against "ab", 'b' fails on 'a', the star takes the 'a', and the match resumes
            // at name position 1.
            star = p++;
            star_n = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
            p++;
            n++;
        } else if (star != std::string::npos && name[star_n] != '/') {
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    // With the name used up, stars left in the pattern can still match nothing; anything else left
    // there makes the match fail.
    while (p < pattern.size() && pattern[p] == '*')
        p++;
    return p == pattern.size();
}

Catalog build_catalog(Archive *a, const std::vector<std::string> &extra) {
    Catalog c;
    c.has_listfile = find_file(a, "(listfile)").found;
    size_t depth = 0;
    if (c.has_listfile) {
        std::string text;
        std::string why = read_file(a, "(listfile)", [&](const uint8_t *data, size_t size) {
            text.append(reinterpret_cast<const char *>(data), size);
            return std::string();
        });
        // What was read before the failure is still split below, but it may lack the deepest
        // names. A name of at most longest_listed_name characters cannot hold more separators than
        // that, so this depth covers them all.
        if (!why.empty()) {
            report("(listfile): %s; looking for names at every depth", why.c_str());
            depth = longest_listed_name;
        }
        for (const std::string &e : split_list(text)) {
            if (e.size() > longest_listed_name) {
                c.long_names.push_back(slashes(e));
                continue;
            }
            depth = std::max<size_t>(depth, std::count(e.begin(), e.end(), '/') +
                                                std::count(e.begin(), e.end(), '\\'));
        }
    }
    std::set<std::string> seen;
    std::map<std::string, std::string> folders; // folded folder path -> first spelling
    // The archive's own list file must hold what it names; the user's list
    // files and the built-in one need not.
    enum From { OWN, GIVEN, KNOWN };
    // The first source to give a name decides how it is treated, so the order of calls matters:
    // own, given, then built-in. A name is marked as seen before it is looked up, so one that is
    // missing is counted in `skipped` at most once, and only when it came from the user's lists.
    auto add = [&](const std::string &given, From from) {
        if (given.empty() || !seen.insert(archive_key(given)).second) return;
        Found found = find_file(a, given);
        if (!found.found && from != OWN) {
            c.skipped += from == GIVEN;
            return;
        }
        // Each folder keeps the spelling of the first name inside it.
        std::string name = slashes(given);
        // Works from the outermost folder inwards, so each prefix already has its parents'
        // spelling. After "Data/a", the name "data/Units/b" becomes "Data/Units/b". Folding keeps
        // the length, so `s` still points at the same '/' after the replacement.
        for (size_t s = name.find('/'); s != std::string::npos; s = name.find('/', s + 1)) {
            auto it = folders.insert({folder_key(name.substr(0, s)), name.substr(0, s)}).first;
            name.replace(0, s, it->second);
        }
        c.names.push_back({name, found, {}, 0, {}});
    };
    if (c.has_listfile) {
        std::string p = "*";
        for (size_t level = 0; level <= depth; level++, p += "/*")
            for (const Entry &e : enumerate(a, p))
                add(e.name, OWN);
    }
    for (const std::string &text : extra)
        for (const std::string &e : split_list(text))
            add(e, GIVEN);
    for (const char *name : known_names)
        add(name, KNOWN);
    for (const char *name : special_names) {
        Found f = find_file(a, name);
        if (f.found) c.special.push_back(f.index);
    }
    // Sorting by the folded name brings together names that differ only in case; the stable sort
    // leaves equal ones in the order they were added. The select functions below keep this order.
    std::stable_sort(c.names.begin(), c.names.end(), [](const Name &x, const Name &y) {
        return folder_key(x.name) < folder_key(y.name);
    });
    return c;
}

// Leaves out listed names that the archive does not hold. Indices are not made unique: a block
// reached by two names appears twice.
std::vector<int32_t> named_blocks(const Catalog &c) {
    std::vector<int32_t> out = c.special;
    for (const Name &n : c.names)
        if (n.found.found) out.push_back(n.found.index);
    return out;
}

// `pattern` needs the '/' form of normal_pattern, as the names have it. With `below`, a match on
// any parent folder takes the name too, so "Data" takes "Data/Units/a.txt". The pointers lead into
// `c.names` and last only as long as that vector is unchanged.
std::vector<const Name *> select_names(const Catalog &c, const std::string &pattern, bool below,
                                       bool any_folder) {
    const bool leaf_too = any_folder && pattern.find('/') == std::string::npos;
    std::vector<const Name *> out;
    for (const Name &n : c.names) {
        bool take = wildcard_match(pattern, n.name);
        for (size_t s = n.name.find('/'); below && !take && s != std::string::npos;
             s = n.name.find('/', s + 1))
            take = wildcard_match(pattern, n.name.substr(0, s));
        // For a name without a folder, rfind gives npos and adding 1 wraps to 0, so the whole name
        // is compared.
        if (!take && leaf_too) take = wildcard_match(pattern, n.name.substr(n.name.rfind('/') + 1));
        if (take) out.push_back(&n);
    }
    return out;
}

// A file counts in every matching folder above it, not just the nearest: with "Data/a" and
// "Data/Units/b", the pattern "Data" gives one folder with 2 files. Folders without names in the
// catalog do not appear.
std::vector<Folder> select_folders(const Catalog &c, const std::string &pattern) {
    std::vector<Folder> out;
    std::map<std::string, size_t> at; // folder key -> place in out
    for (const Name &n : c.names) {
        std::set<size_t> counted; // a name counts once in each folder
        for (size_t s = n.name.find('/'); s != std::string::npos; s = n.name.find('/', s + 1)) {
            std::string path = n.name.substr(0, s);
            if (!wildcard_match(pattern, path)) continue;
            auto [it, fresh] = at.insert({folder_key(path), out.size()});
            if (fresh) out.push_back({path, 0});
            if (counted.insert(it->second).second) out[it->second].files++;
        }
    }
    return out;
}

// When `fault` is set, the record vectors are left empty, so callers must look at it before
// indexing them by block.
Attributes load_attributes(Archive *a, uint32_t block_count) {
    Attributes at;
    if (!find_file(a, "(attributes)").found) return at;
    at.present = true;
    std::vector<uint8_t> bytes;
    std::string why = read_file(a, "(attributes)", [&](const uint8_t *data, size_t size) {
        bytes.insert(bytes.end(), data, data + size);
        return std::string();
    });
    if (!why.empty()) {
        at.fault = "cannot be read: " + why;
        return at;
    }
    if (bytes.size() < 8) {
        at.fault = "shorter than its 8-byte head";
        return at;
    }
    at.version = le32(bytes.data());
    at.flags = le32(bytes.data() + 4);
    // Widened to 64 bits so that the sizes cannot wrap: 16 bytes for each of 2^28 entries is
    // already 2^32.
    const uint64_t n = block_count;
    uint64_t expect = 8;
    if (at.flags & ATTR_CRC32) expect += 4 * n;
    if (at.flags & ATTR_FILE_TIME) expect += 8 * n;
    if (at.flags & ATTR_MD5) expect += 16 * n;
    // The patch bits take (n + 7) / 8 bytes; the common tool writes one
    // byte fewer for some block counts (9 and 17, say), which is taken too.
    const uint64_t patch_bytes = (at.flags & ATTR_PATCH_BITS) ? (n + 7) / 8 : 0;
    expect += patch_bytes;
    // With 9 entries, CRC32 and patch bits, 8 + 36 + 2 = 46 bytes are expected and 45 are taken
    // too.
    const bool patch_short = patch_bytes > 0 && bytes.size() + 1 == expect;
    // Version and flags are judged before the size, because `expect` means something only when
    // every flag is known.
    if (at.version != 100)
        at.fault = "version " + std::to_string(at.version) + ", not 100";
    else if (at.flags & ~uint32_t(ATTR_CRC32 | ATTR_FILE_TIME | ATTR_MD5 | ATTR_PATCH_BITS))
        at.fault = "unknown record flags " + std::to_string(at.flags);
    else if (bytes.size() != expect && !patch_short)
        at.fault = std::to_string(bytes.size()) + " bytes where " + std::to_string(n) +
                   " block entries take " + std::to_string(expect);
    if (!at.fault.empty()) return at;
    // The arrays follow one another in this order, and `p` carries on from one to the next. The
    // size check above keeps these reads in bounds; the byte that may be missing belongs to the
    // patch bits, which come last and are not read here.
    const uint8_t *p = bytes.data() + 8;
    if (at.flags & ATTR_CRC32)
        for (uint64_t i = 0; i < n; i++, p += 4)
            at.crc.push_back(le32(p));
    if (at.flags & ATTR_FILE_TIME)
        for (uint64_t i = 0; i < n; i++, p += 8)
            at.time.push_back(le32(p) | uint64_t(le32(p + 4)) << 32);
    if (at.flags & ATTR_MD5)
        for (uint64_t i = 0; i < n; i++, p += 16) {
            std::array<uint8_t, 16> d;
            std::copy(p, p + 16, d.begin());
            at.md5.push_back(d);
        }
    return at;
}

// Bits without a name here are passed over, so flags made up of such bits alone also give
// "nothing".
std::string attribute_names(uint32_t flags) {
    const std::pair<uint32_t, const char *> names[] = {{ATTR_CRC32, "CRC32"},
                                                       {ATTR_FILE_TIME, "file times"},
                                                       {ATTR_MD5, "MD5"},
                                                       {ATTR_PATCH_BITS, "patch bits"}};
    std::string out;
    for (const auto &[bit, name] : names)
        if (flags & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out.empty() ? "nothing" : out;
}

} // namespace mpqhost
