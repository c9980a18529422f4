// SPDX-License-Identifier: Zlib
// The archive writer: writes MPQ archives into memory or a file from a
// list of entries, for mpqpack, the tests, the fuzz seeds and the
// benchmarks. It is written independently of the plugin and shares nothing
// with mpq/ but the published constants of the format, so that the two can
// check each other; the format's records and primitives are in format.h.
#pragma once

#include "tools/format/format.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mpqf {

enum class Storage { Stored, SingleUnit, Sectored };
enum class Packing {
    None,      // stored as is (Storage::Stored)
    Zlib,      // method byte 0x02 + zlib stream
    DclMethod, // method byte 0x08 + DCL stream, BLOCK_COMPRESSED
    Imploded,  // DCL stream without method byte, BLOCK_IMPLODED
    Bzip2,     // method byte 0x10 + bzip2 stream (libbz2, block size 9)
    // Method byte 0x12, filter byte 0, LZMA1 properties (lc 3, lp 0, pb 2,
    // 16 MiB dictionary), the size as 64 bits, data without an end marker.
    Lzma,
};

struct FileSpec {
    std::string name;          // name hashed into the hash table
    std::vector<uint8_t> data; // unpacked contents
    Storage storage = Storage::Sectored;
    Packing packing = Packing::Zlib;
    bool encrypted = false;
    bool key_adjusted = false;
    // Name whose HASH_KEY gives the file key; default: the plain name of
    // `name` (the part after its last '\' or '/').
    std::optional<std::string> key_name;
    bool sector_crc = false;        // one more word in the sector-offset table (and a CRC block)
    bool sector_crc_packed = false; // the checksum block as a zlib unit, when that is shorter
    // A unit that packing would not make smaller is stored as it is, at
    // full length with no method byte (what the common tools do). Setting
    // this false forces the packed form even when it is not smaller.
    bool store_incompressible_raw = true;
    uint16_t locale = 0;
    uint32_t extra_flags = 0; // ORed into the block flags (e.g. F_PATCH_FILE)
    uint32_t clear_flags = 0; // removed from the block flags
    int dcl_literal_mode = 0; // 0 plain literals, 1 coded literals
    int dcl_dict = 6;         // 4, 5 or 6
    bool in_listfile = true;
    bool in_hash_table = true;
    uint64_t file_time = 0; // "(attributes)" file time: 100 ns units since 1601-01-01 UTC
    // A hole of this many bytes, never written, before the file's data: an
    // archive of many gigabytes with little in it (see Archive::regions).
    uint64_t gap_before = 0;
    // A streamed build (see Streamed) takes `data` from Streamed::read
    // instead, this many bytes of it.
    uint64_t streamed_size = 0;
    // Units written as given instead of packing `data` (one per sector, or
    // the single unit; method byte first, before encryption), for masks the
    // writer has no encoder for. `data` still gives the file's size and
    // what its checksums cover; a unit as long as its part of `data` is
    // stored at full length. `packing` must not be None or Imploded. Not
    // for streamed builds.
    std::vector<std::vector<uint8_t>> units;
};

// An explicit hash-table entry, for deleted/empty/colliding cases.
struct RawHashEntry {
    uint32_t slot;
    uint32_t check_a, check_b;
    uint16_t locale, platform;
    uint32_t block_index; // 0xFFFFFFFF empty, 0xFFFFFFFE deleted
    // false: written over whatever the files placed in `slot`.
    // true: takes `slot` before the files are placed, so a file whose probe
    // meets it goes on to the next slot (a deleted or foreign-locale entry
    // in front of the file's own).
    bool reserve = false;
};

// What an "(attributes)" file records for every block entry.
enum : uint32_t {
    A_CRC32 = 1,
    A_FILE_TIME = 2,
    A_MD5 = 4,
};

struct ArchiveSpec {
    uint16_t format_version = 0;  // nonzero writes the 16-byte extension
    uint16_t sector_shift = 3;    // sector size = 512 << shift
    int zlib_level = 9;           // of the files' zlib units: 1 (fastest) to 9 (smallest)
    uint32_t hash_table_size = 0; // 0: a power of two with room to spare
    bool listfile = true;         // add "(listfile)" naming every in_listfile file
    std::optional<std::string> listfile_text; // exact list-file text instead of the generated one
    // How the list file is stored (the common tools: packed, encrypted, key-adjusted).
    Storage listfile_storage = Storage::Sectored;
    Packing listfile_packing = Packing::Zlib;
    bool listfile_encrypted = true;
    bool listfile_key_adjusted = true;
    bool attributes = false;             // add an "(attributes)" file that is not in the list file
    uint32_t attributes_flags = A_CRC32; // what it records (A_ flags)
    // Changes the plain bytes of "(attributes)" before they are packed, for
    // tests of damaged records.
    std::function<void(std::vector<uint8_t> &)> edit_attributes;
    std::vector<FileSpec> files;
    std::vector<RawHashEntry> raw_hash_entries;             // written over the generated slots
    uint32_t block_table_padding = 0;                       // extra unused block entries at the end
    uint16_t hash_table_pos_hi = 0, block_table_pos_hi = 0; // written into the extension
    // The `header_size` field; 0 gives 32 for version 0 and 44 otherwise.
    // With a nonzero version the file data starts at 48 whatever this says,
    // so the 16 bytes read as the extension are all header.
    uint32_t header_size = 0;
    bool tables_before_data = false; // hash and block table right after the header
    // The table of high block-position words is written whenever a block
    // lies past 4 GiB (right after the block table, or after the data when
    // the tables come first); this writes it for archives below 4 GiB too.
    bool hi_block_table = false;
};

struct BlockInfo {
    std::string name;
    uint32_t block_index;
    uint32_t file_pos; // low 32 bits of `pos`, as the block entry holds them
    uint64_t pos = 0;  // stream position of the data
    uint32_t stored_size;
    uint32_t file_size;
    uint32_t flags;
    uint32_t key;                         // file key used (0 if not encrypted)
    std::vector<uint32_t> sector_offsets; // plain sector-offset table (sectored files)
    // One entry per unit (sector, or the single unit): 1 when the unit is
    // stored as it is at full length, 0 when packed. Empty for stored files.
    std::vector<uint8_t> unit_raw;
    uint32_t hash_slot = 0xFFFFFFFF; // slot of its hash entry (none: 0xFFFFFFFF)
};

struct Archive {
    // The archive from position 0 up to its first hole (all of it when it
    // has none); each stretch after a hole is a region at its position, and
    // the holes read as zeros. `length` is the whole archive's.
    std::vector<uint8_t> bytes;
    std::map<uint64_t, std::vector<uint8_t>> regions;
    uint64_t length = 0;
    std::vector<BlockInfo> blocks; // one per block entry written, in block order
    uint64_t hash_table_pos = 0, block_table_pos = 0;
    uint32_t hash_table_size = 0, block_table_size = 0;
    uint32_t sector_size = 0;
    uint64_t hi_block_table_pos = 0; // 0 when the archive has none
    // The table positions above include the high words of the extension.
    // High words an ArchiveSpec sets (hash_table_pos_hi, block_table_pos_hi)
    // are only written into the header: those tables' bytes lie at the low
    // 32 bits of their position in `bytes`, so they need a stream that maps
    // them there. Tables that really lie past 4 GiB are where they say.
    const BlockInfo *find(const std::string &name) const;
    // The archive's bytes at [pos, pos + len), when they lie in `bytes` or
    // in one region; null otherwise.
    uint8_t *span(uint64_t pos, size_t len);
};

Archive build(const ArchiveSpec &spec);

// A build straight to the archive's destination, for archives larger than
// memory should hold: each file's contents are read piece by piece (a
// sector, or a whole single unit, at a time, each piece once and in order)
// and the archive's bytes are written at their positions as they are made,
// the header last. `ArchiveSpec::files` give `streamed_size` in place of
// `data`; the Archive returned has empty `bytes` and `regions`. Either
// callback reports a failure by throwing.
struct Streamed {
    std::function<void(size_t file, uint64_t offset, uint8_t *out, size_t len)> read;
    std::function<void(uint64_t pos, const uint8_t *data, size_t len)> write;
};
Archive build(const ArchiveSpec &spec, const Streamed &to);
// Rewrites block entry `index` in the encrypted block table of a built
// archive, for tests that damage an entry: `edit` gets its four words
// (position, stored size, unpacked size, flags) decrypted. `blocks` is left
// as it was built.
void patch_block(Archive &ar, uint32_t index, const std::function<void(uint32_t words[4])> &edit);
// Writes blocks[index] (file_pos, stored_size, file_size, flags) back into
// the block table, after a test changed that record.
void patch_block(Archive &ar, uint32_t index);

// How a file is encrypted: not at all, under its name's key, or under the
// key adjusted by its position and size.
enum class Key { None, Name, NameAdjusted };
// A file stored in the given way (a stored file has no packing).
FileSpec file(const std::string &name, std::vector<uint8_t> data,
              Storage storage = Storage::Sectored, Packing packing = Packing::Zlib,
              Key key = Key::None);
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);

// One packed unit as the writer writes it (method byte included but for
// Imploded). Never falls back to the plain bytes.
std::vector<uint8_t> pack_unit(const std::vector<uint8_t> &data, Packing packing,
                               int dcl_literal_mode = 0, int dcl_dict = 6, int zlib_level = 9);

// A small DCL implode encoder (literals and simple matches).
std::vector<uint8_t> dcl_implode(const std::vector<uint8_t> &data, int literal_mode, int dict);

} // namespace mpqf
