// SPDX-License-Identifier: Zlib
// What mpqhost knows of an archive beyond single lookups: the names it can
// offer (the archive's list file as the plugin enumerates it, and names
// from list files given on the command line, each looked up), the folders
// those names make, and the "(attributes)" records.
//
// Names are shown with '/' between folders. Two names are one archive file
// when they differ only in letter case or in '/' versus '\'; the first
// spelling met is kept.
#pragma once

#include "tools/mpqhost/host.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mpqhost {

// Longest name the plugin's enumeration hands out.
constexpr size_t longest_listed_name = 126;

// A pattern as the user gave it, with '\' taken as '/'; a trailing '/'
// stands for everything in that folder.
std::string normal_pattern(const std::string &pattern);
// '*' matches any run of characters but '/', '?' any one character, and
// the letters A to Z match a to z.
bool wildcard_match(const std::string &pattern, const std::string &name);

struct Name {
    std::string name;
    Found found;
    // Where a name no list file gives came from ("named from the content
    // of staredit/scenario.chk"; a placeholder's type), for list -v and info.
    std::string origin;
    // A placeholder is read by its handle (tools/mpqhost/hidden_names.h),
    // not by its name; 0 for every other name.
    uintptr_t handle = 0;
    // Why a placeholder's file cannot be read without its real name.
    std::string unreadable;
};

struct Catalog {
    bool has_listfile = false;
    std::vector<std::string> long_names; // list-file entries the plugin does not list
    // Names from the user's list files that the archive lacks; they are
    // skipped, not shown as missing (nor are built-in names it lacks).
    size_t skipped = 0;
    // Every name the archive's own list file gives, the built-in names and
    // those of the user's list files that the archive holds, sorted by name
    // with letter case ignored. A name of the archive's own list file that
    // the archive lacks is here too (not found). Folders are spelled the
    // way their first name spells them, so "Data/a" and "DATA/b" lie in
    // one folder.
    std::vector<Name> names;
    // Block indexes of the format's own files found ("(listfile)",
    // "(attributes)", ...): named, but not listed as files.
    std::vector<int32_t> special;
};
// `extra` holds the texts of list files given by the user.
Catalog build_catalog(Archive *a, const std::vector<std::string> &extra);

// Block indexes that a name of the catalog reaches, its special files included.
std::vector<int32_t> named_blocks(const Catalog &c);

// The names matching `pattern` and, with `below`, also every name inside a
// folder that matches it; with `any_folder`, a pattern without a '/' also
// matches the last part of a name in any folder.
std::vector<const Name *> select_names(const Catalog &c, const std::string &pattern, bool below,
                                       bool any_folder = false);

struct Folder {
    std::string path;
    size_t files; // names inside it, at any depth
};
// The folders matching `pattern`, in the order their first name comes.
std::vector<Folder> select_folders(const Catalog &c, const std::string &pattern);

// "(attributes)": version and flags, then per flag (in this order) one
// record per block entry: CRC32 (4 bytes), file time (8), MD5 (16), and
// last one patch bit per entry. A CRC32 of 0, an MD5 of zeros: none.
enum : uint32_t { ATTR_CRC32 = 1, ATTR_FILE_TIME = 2, ATTR_MD5 = 4, ATTR_PATCH_BITS = 8 };
struct Attributes {
    bool present = false;
    std::string fault; // why it cannot be used, when present
    uint32_t version = 0, flags = 0;
    std::vector<uint32_t> crc;
    std::vector<uint64_t> time; // 100 ns units since 1601-01-01 UTC
    std::vector<std::array<uint8_t, 16>> md5;
};
Attributes load_attributes(Archive *a, uint32_t block_count);
// "CRC32, file times, MD5" for the flags present.
std::string attribute_names(uint32_t flags);

} // namespace mpqhost
