// SPDX-License-Identifier: Zlib
// Names for the files of an archive that no list file names: the blocks a
// hash-table entry leads to that no name of the catalog reaches.
//
// First from the archive's own files: a game's data names its other files
// (a StarCraft scenario's string table holds "staredit\wav\PRescue.wav", a
// Warcraft III script "Sound\Music\x.mp3"), so every path-like string in
// the files that can be read, text or binary, is hashed as a name and
// tried against the hash table; one whose check hashes meet the entry of
// an unnamed block is looked up through the plugin, and a lookup that
// lands on that block names it. Path-like: 3 to 255 printable characters
// with a folder separator ('\' or '/') or an extension (a '.' and 1 to 4
// letters or digits, one a letter, at the end). The scan is bounded: at
// most `scan_file_bytes` of one file, `scan_bytes` in all and
// `scan_candidates` distinct strings tried.
//
// The rest get a placeholder name of their block index and a type found in
// their first bytes, the form the common tools use: "File00000002.wav".
// They are read through the plugin by handle (see block_table_start in
// host.h), which needs a list file whose names the plugin hands out. An
// encrypted file's key comes from its name; the plugin recovers the key of
// a sectored file from its sector-offset table, but an encrypted single
// unit and an encrypted file stored without packing (no sector table)
// cannot be read without the name: their placeholders say so.
#pragma once

#include "tools/mpqhost/catalog.h"
#include "tools/mpqhost/tables.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mpqhost {

inline constexpr uint64_t scan_file_bytes = uint64_t(8) << 20;
inline constexpr uint64_t scan_bytes = uint64_t(64) << 20;
inline constexpr uint64_t scan_candidates = 200000;

struct HiddenNames {
    uint64_t hidden = 0; // unnamed blocks before naming
    // The scan of the archive's own files.
    uint64_t files_scanned = 0, bytes_scanned = 0, candidates = 0, named = 0;
    bool bytes_capped = false, candidates_capped = false;
    // Placeholders given, of them those that cannot be read without a name.
    uint64_t placeholders = 0, unreadable = 0;
    // Why no placeholder could be given (no handle to reach the blocks by).
    std::string no_placeholders;
};

// Names what `t` shows unnamed in `c`: adds the names found in content and
// the placeholders to `c.names` (sorted as build_catalog sorts them).
HiddenNames name_hidden(Archive *a, const Tables &t, Catalog &c);

// The extension for a file whose first bytes are `head` (as many as there
// are, up to 4096) of `size` bytes: ".wav" (RIFF....WAVE), ".mpq" (MPQ\x1A
// or MPQ\x1B), ".chk" (a StarCraft scenario: its first section named "VER ",
// "TYPE" and the like, its length inside the file), ".blp" (BLP1, BLP2),
// ".mdx" (MDLX), ".ogg" (OggS), ".mp3" (ID3), ".txt" (printable text: no
// control byte but tab, line ends and form feed), else ".xxx".
std::string content_type(const std::vector<uint8_t> &head, uint64_t size);

// Whether `name` has the form of a placeholder: "File", 8 digits and
// anything after them.
bool placeholder_form(const std::string &name);

// "named from ..." lines of `info`: one summary line, empty when nothing
// was hidden.
std::string scan_summary(const HiddenNames &h);

} // namespace mpqhost
