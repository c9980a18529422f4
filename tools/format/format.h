// SPDX-License-Identifier: Zlib
// The MPQ format on the host's side: what the tools, the archive writer,
// the test support and the fuzz targets share. It is written apart from
// the plugin's reader (mpq/) and includes nothing of it, so that the two
// check each other (tests/placement_diff_test.cpp runs both).
//
// Header (32 bytes, little-endian): "MPQ\x1A", header size, archive size,
// format version and sector shift (16 bits each; sector size = 512 <<
// shift), hash-table position, block-table position, hash-table count,
// block-table count. A version other than 0 adds a 16-byte extension: at
// 32 the 64-bit position of the table of high block-position words (one
// 16-bit word per block entry, not encrypted; only in a header of 44 bytes
// or more), at 40 and 42 bits 32 to 47 of the two table positions.
//
// Hash entry (16 bytes): check A and check B hashes of the name, locale and
// platform (16 bits each), block index (0xFFFFFFFF empty, 0xFFFFFFFE
// deleted). Block entry (16 bytes): position (from the archive header),
// stored size, file size, flags. Both tables are encrypted whole under the
// HASH_KEY hash of "(hash table)" and "(block table)".
//
// A file that is not a single unit opens with its sector-offset table:
// n + 1 offsets from the block's start (n + 2 with sector checksums, the
// last pair bounding the checksum block), encrypted with the file key - 1;
// unit i is encrypted with key + i. A packed unit opens with its method
// byte (the units of an imploded file have none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mpqf {

// Block flags.
enum : uint32_t {
    F_IMPLODED = 0x00000100,
    F_COMPRESSED = 0x00000200,
    F_ENCRYPTED = 0x00010000,
    F_KEY_ADJUSTED = 0x00020000,
    F_PATCH_FILE = 0x00100000,
    F_SINGLE_UNIT = 0x01000000,
    F_SECTOR_CRC = 0x04000000,
    F_EXISTS = 0x80000000,
};

// Block indexes of hash entries that lead to no block.
enum : uint32_t {
    H_EMPTY = 0xFFFFFFFF,
    H_DELETED = 0xFFFFFFFE,
};

// The method byte of a packed unit: a mask of methods applied in the order
// sparse, ADPCM, Huffman, zlib, DCL, bzip2 (undone in reverse), or the
// whole byte LZMA.
enum : uint8_t {
    M_HUFFMAN = 0x01,
    M_ZLIB = 0x02,
    M_UNUSED = 0x04, // names no method
    M_DCL = 0x08,
    M_BZIP2 = 0x10,
    M_LZMA = 0x12, // the whole byte: LZMA alone
    M_SPARSE = 0x20,
    M_ADPCM_MONO = 0x40,
    M_ADPCM_STEREO = 0x80,
};

// The four name hashes.
enum : uint32_t { HASH_SLOT = 0, HASH_CHECK_A = 1, HASH_CHECK_B = 2, HASH_KEY = 3 };

// ---------------------------------------------------------------- cipher and name hash

uint32_t hash_string(const std::string &name, uint32_t type); // types 0..3
// The 1280 words behind both: rows 0..3 for the hash types, row 4 for the cipher.
const uint32_t *crypt_table();
void encrypt(uint8_t *data, size_t length, uint32_t key);
void decrypt(uint8_t *data, size_t length, uint32_t key);
// The key of a file named `name`: the HASH_KEY hash of its plain name,
// then (key + file_pos) ^ file_size when adjusted.
uint32_t file_key(const std::string &name, uint32_t file_pos, uint32_t file_size, bool adjusted);
std::string plain_name(const std::string &name); // the part after the last '\' or '/'

// ---------------------------------------------------------------- records

struct Header {
    uint8_t magic[4];
    uint32_t header_size;
    uint32_t archive_size;
    uint16_t format_version;
    uint16_t sector_shift;
    uint32_t hash_table_pos;
    uint32_t block_table_pos;
    uint32_t hash_table_count;
    uint32_t block_table_count;
    // The extension; zero where there is none.
    uint64_t hi_block_table_pos;
    uint16_t hash_table_pos_hi;
    uint16_t block_table_pos_hi;
    uint8_t ext_tail[4];
};
static_assert(sizeof(Header) == 48);
static_assert(offsetof(Header, hi_block_table_pos) == 32);
static_assert(offsetof(Header, hash_table_pos_hi) == 40);

struct HashEntry {
    uint32_t check_a, check_b;
    uint16_t locale, platform;
    uint32_t block_index;
};
static_assert(sizeof(HashEntry) == 16);

struct BlockEntry {
    uint32_t file_pos, stored_size, file_size, flags;
};
static_assert(sizeof(BlockEntry) == 16);

enum : uint32_t {
    HEADER_BASE_SIZE = 32,     // what every header holds
    HEADER_EXT_SIZE = 16,      // the extension behind it
    HEADER_HI_TABLE_SIZE = 44, // a header this long holds the high-word table's position
};
// A shift from here on gives a sector size that does not fit 32 bits.
inline constexpr uint16_t SECTOR_SHIFT_LIMIT = 23;
// A table of this many entries or more does not fit one read.
inline constexpr uint32_t TABLE_ENTRY_LIMIT = 1u << 27;
// The header search of the extended reading: every 512 bytes, below 128 MiB.
inline constexpr uint64_t SEARCH_LIMIT = 128u << 20;
inline constexpr uint32_t SEARCH_STEP = 512;
// Bits 28 to 31 of a table count or of a block index, which protected
// archives fill with junk that readers drop.
inline constexpr uint32_t PROTECTION_BITS = 0xF0000000u;

// ---------------------------------------------------------------- opening

// Reads up to `len` bytes at stream position `pos` into `dst`; returns how
// many arrived.
using ReadAt = std::function<uint64_t(uint64_t pos, void *dst, uint64_t len)>;
// A reader over `len` bytes in memory, which must outlive it.
ReadAt read_memory(const uint8_t *data, uint64_t len);

// The plain reading takes the header at position 0 and the tables as they
// stand; the extended reading searches for the header and reads the table
// tricks of protected archives.
enum class Reading { Plain, Extended };

// How a name's hash-table slot is found. Plain: the slot hash modulo the
// size, a probe ending at an empty entry. Masked (extended reading, a size
// that is not a power of two): the slot under the mask size - 1. PastEmpty
// (extended reading, a hash table cut short): masked, and no empty entry
// ends a probe.
enum class ProbeRule { Plain, Masked, PastEmpty };

// A table trick of a protected archive: `field` held `stored`, taken as `used`.
struct Trick {
    const char *field; // "hash table size", "block table size", "block table cut short,
                       // size", "hash table cut short, size", "block index"
    uint32_t stored, used;
};

enum class FindResult {
    Found,
    NoArchive, // no archive of this kind
    Truncated, // a table lies past the stream's end or cannot be read whole
};

// What the opening found, filled as far as it got.
struct Found {
    bool header_found = false;   // the header was located and read; the fields below hold it
    Header header{};             // as taken (the extended reading drops the shift's high byte)
    uint64_t base = 0;           // stream position of the header; positions count from it
    int64_t user_data = -1;      // position of the user-data header that led to it, or -1
    bool map_block = false;      // behind a Warcraft III map block: the 32-byte layout
    bool extension = false;      // the extension was read
    bool positions_wrap = false; // positions are 32-bit and wrap at 4 GiB
    uint32_t sector_size = 0;
    uint64_t hash_pos = 0, block_pos = 0;     // stream positions of the tables
    uint64_t hi_pos = 0;                      // of the high position words; 0 for none
    uint32_t hash_count = 0, block_count = 0; // the entries read
    ProbeRule probe_rule = ProbeRule::Plain;
    std::vector<HashEntry> hash;    // decrypted; block indexes cleared of junk
    std::vector<BlockEntry> blocks; // decrypted
    std::vector<uint16_t> pos_hi;   // block_count words, or empty
    std::vector<Trick> tricks;      // in the order found
    const char *why = "";           // why it was refused, for a user
};

// Finds the archive in a stream of `length` bytes and reads its tables,
// by the rules of the plugin's reading of the same name.
FindResult find_archive(const ReadAt &read, uint64_t length, Reading reading, Found &found);
// The same opening up to the tables, which it does not read: the header,
// where the tables lie and how many entries of each are taken (the count
// tricks applied), as find_archive refuses or finds them up to there; the
// tables, the high words, the block-index tricks and the probe rule of a
// table that is not a power of two stay empty. For a writer that rewrites
// the tables in place (they lie whole inside the stream when it returns
// Found).
FindResult locate_archive(const ReadAt &read, uint64_t length, Reading reading, Found &found);
// The stream position of a position stored in the header or a block entry.
uint64_t found_pos(const Found &found, uint64_t stored);
// The stream position of block `index`'s data, its high word included.
uint64_t block_pos(const Found &found, uint32_t index);

// ---------------------------------------------------------------- units

// One unit of a file: where it lies, how many bytes are stored and how
// many it unpacks to.
struct Unit {
    uint64_t at;
    uint32_t stored, plain;
};
// Units of a file of `file_size` bytes in sectors of `sector_size` bytes.
uint32_t unit_count(uint32_t file_size, uint32_t sector_size);
// The units of the file at stream position `pos` with entry `b` (`key`: its
// file key, for an encrypted one): the single unit, or those its
// sector-offset table gives. False when the table cannot be read or an
// entry runs backwards or past the stored size.
bool read_units(const ReadAt &read, uint64_t pos, const BlockEntry &b, uint32_t sector_size,
                uint32_t key, std::vector<Unit> &units);

// ---------------------------------------------------------------- names

// The name of a method byte: "zlib", "Huffman + ADPCM stereo", "LZMA" (the
// whole byte 0x12); bits without a method are named as such.
std::string method_name(uint8_t mask);
// "encrypted, key adjusted, single unit, checksums, patch" for the flags
// present, "-" for none of them.
std::string flag_names(uint32_t flags);
// "hash table size 0x10000400 read as 0x400".
std::string trick_text(const Trick &trick);

} // namespace mpqf
