// What mpqhost reads of an archive beside the plugin: the header and the
// hash and block tables, so that it can tell how many files no name
// reaches, match "(attributes)" records to blocks, and show in a verbose
// listing what each file is (packed size, flags, the packing methods of
// its units).
//
// The tables are found the way the plugin finds them in the reading it
// was loaded with. In the plain reading the header is at the start of the
// file. In the extended reading it may lie behind other data (a user-data
// header, a Warcraft III map block, any prefix on a 512-byte boundary), and
// the table tricks of protected archives are read as the plugin reads
// them; the tool keeps its own copy of those rules on purpose, so that it
// and the plugin check each other.
#pragma once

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

// The header fields as stored, and where the archive starts.
struct Header {
    bool found = false;     // false: nothing below but `file_size` is known
    uint64_t start = 0;     // position of "MPQ\x1A" in the file
    int64_t user_data = -1; // position of the user-data header that led there, or -1
    bool map_block = false; // behind a Warcraft III map block: read in the 32-byte layout
    bool extension = false; // the 12 bytes after the 32-byte header were read as its extension
    uint32_t header_size = 0, archive_size = 0;
    uint16_t format_version = 0, sector_shift = 0;
    uint64_t hash_pos = 0, block_pos = 0; // from the archive start, high words of the extension in
    uint32_t hash_count = 0, block_count = 0;
    uint64_t file_size = 0;
};
// Finds and reads the header; returns an empty text, or why the file has
// none (`extended`: the search of the extended reading).
std::string read_header(const std::string &path, bool extended, Header &h);

struct Tables {
    bool read = false; // false: `blocks` is not known
    Header header;
    // Where the tables lie in the file and how many entries are read: the
    // stored counts, or what the extended reading makes of a protected
    // archive's (each such trick told in `tricks`, as "hash table size
    // 0x10000400 read as 0x400").
    uint64_t hash_at = 0, block_at = 0;
    uint32_t hash_count = 0, block_count = 0;
    std::vector<std::string> tricks;
    std::vector<Block> blocks;
};
// Reads the header and then decrypts both tables; returns an empty text,
// or why they cannot be used (`read` stays false then; `header` and the
// positions are filled as far as the header was found).
std::string read_tables(const std::string &path, bool extended, Tables &t);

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
