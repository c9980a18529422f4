// What mpqhost reads of an archive beside the plugin: the hash and block
// tables, so that it can tell how many files no name reaches, and what a
// verbose listing shows of each file (packed size, flags, the packing
// methods of its units).
//
// The tables are read from the header at the start of the file only; for
// an archive placed anywhere else the plugin still serves the files, and
// the tool only loses what the tables would add.
#pragma once

#include "tools/mpqhost/catalog.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mpqhost {

struct Block {
    uint64_t pos; // in the file, high words of format 1 included
    uint32_t stored_size, file_size, flags;
    bool hashed; // a live hash-table entry leads to it
};

struct Tables {
    bool read = false; // false: nothing below is known
    Header header;
    std::vector<Block> blocks;
};
// Reads and decrypts both tables; returns an empty text, or why they
// cannot be used (`read` stays false then).
std::string read_tables(const std::string &path, Tables &t);

// The blocks that hold a file, that a hash entry leads to, and that none
// of `named` (block indexes the names reached) is.
struct Hidden {
    uint64_t files = 0, bytes = 0;
};
Hidden hidden_files(const Tables &t, const std::vector<int32_t> &named);

// The name of a compression mask byte: "zlib", "Huffman + ADPCM stereo",
// "LZMA" (0x12 as a whole byte); bits without a method are named as such.
std::string method_name(uint8_t mask);

// How the file in `block` is packed: "stored", "DCL (imploded)", or the
// methods its units' mask bytes name ("zlib", "zlib, kept"), read from the
// archive file. `name` gives the key of an encrypted file; without it such
// a file's methods are "?".
std::string methods_of(const std::string &path, const Tables &t, int32_t block,
                       const std::string &name);

// "encrypted, key adjusted, single unit, checksums" for the flags present.
std::string flag_names(uint32_t flags);

} // namespace mpqhost
