// SPDX-License-Identifier: Zlib
// What mpqhost reads of an archive beside the plugin: the header and the
// hash and block tables, so that it can tell how many files no name
// reaches (and name them: tools/mpqhost/hidden_names.h), match
// "(attributes)" records to blocks, and show in a verbose listing what
// each file is (packed size, flags, the packing methods of its units).
//
// The tables are found by the format library (tools/format/format.h) in
// the reading the plugin was loaded with, by the plugin's rules: the
// header at the start of the file in the plain reading; in the extended
// reading behind other data too (a user-data header, a Warcraft III map
// block, any prefix on a 512-byte boundary), with the table tricks of
// protected archives. A test holds the library's reading to the plugin's.
#pragma once

#include "tools/format/format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mpqhost {

struct Block {
    uint64_t pos;     // in the file, high words of format 1 included
    uint32_t key_pos; // the position as the entry stores it, which an adjusted key takes
    uint32_t stored_size, file_size, flags;
    bool hashed; // a live hash-table entry leads to it
};

struct Tables {
    bool read = false; // false: `blocks` is not known
    uint64_t file_size = 0;
    // The header, where it and the tables lie, the entries read and the
    // tricks of a protected archive, as far as they were found.
    mpqf::Found found;
    std::vector<Block> blocks;
};
// Finds the header and reads both tables; returns an empty text, or why
// they cannot be used (`read` stays false then; `found` is filled as far
// as the header was found).
std::string read_tables(const std::string &path, bool extended, Tables &t);

// The blocks that hold a file, that a hash entry leads to, and that none
// of `named` (block indexes the names reached) is.
struct Hidden {
    uint64_t files = 0, bytes = 0;
};
Hidden hidden_files(const Tables &t, const std::vector<int32_t> &named);

// Whether a live hash entry (neither empty nor deleted) carries the two
// check hashes of `name`, in any locale and wherever its block index
// points. A name without one is not in the archive by any rule of probing;
// one with it is there, though the plugin may not reach it (a patch file,
// an entry a protected archive hides from the plain reading).
bool hash_entry_for(const Tables &t, const std::string &name);

// How the file in `block` is packed: "stored", "DCL (imploded)", or the
// methods its units' mask bytes name ("zlib", "zlib, kept"), read from the
// archive file. `name` gives the key of an encrypted file; without it such
// a file's methods are "?".
std::string methods_of(const std::string &path, const Tables &t, int32_t block,
                       const std::string &name);

// The method bytes of the units of the file in `block`, -1 for a unit kept
// as it is; false when they cannot be read (no such block, an encrypted
// file without its name, a unit table that does not read). Only for a file
// packed by method bytes (the compressed flag, a size above 0).
bool unit_methods(const std::string &path, const Tables &t, int32_t block, const std::string &name,
                  std::vector<int> &masks);

// Whether a unit of the file in `block` was packed with IMA ADPCM, which
// is lossy: what it unpacks to is not the original, whose checksums
// "(attributes)" records. False also when the units cannot be read.
bool lossy_file(const std::string &path, const Tables &t, int32_t block, const std::string &name);

} // namespace mpqhost
