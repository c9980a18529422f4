// SPDX-License-Identifier: Zlib
// The on-disk records of an MPQ archive: its header, a hash-table entry, a
// block-table entry and the block flags. All are little-endian, as is
// x86-64, and read into these records as they lie.
#pragma once

#include <cstddef>
#include <cstdint>

// Archive header at stream position 0; the 16-byte extension follows it
// when format_version is not 0 (in the extended reading, only in a header
// whose header_size is MPQ_HEADER_HI_TABLE_SIZE or more).
//
// The extension's first word is the position of the high block-position
// table, 0 when the archive has none (an archive below 4 GiB): one 16-bit
// word per block entry, not encrypted, word i holding bits 32 to 47 of
// block i's position, whose low 32 bits are the entry's file_pos.
struct MPQHeader {
    uint8_t magic[4]; // 'M' 'P' 'Q' 0x1A
    uint32_t header_size;
    uint32_t archive_size;
    uint16_t format_version;
    uint16_t sector_shift; // sector size = 512 << sector_shift
    uint32_t hash_table_pos;
    uint32_t block_table_pos;
    uint32_t hash_table_count;
    uint32_t block_table_count;
    uint64_t hi_block_table_pos;
    uint16_t hash_table_pos_hi;
    uint16_t block_table_pos_hi;
    uint8_t ext_tail[4];
};
static_assert(sizeof(MPQHeader) == 48);
static_assert(offsetof(MPQHeader, header_size) == 4);
static_assert(offsetof(MPQHeader, archive_size) == 8);
static_assert(offsetof(MPQHeader, format_version) == 12);
static_assert(offsetof(MPQHeader, sector_shift) == 14);
static_assert(offsetof(MPQHeader, hash_table_pos) == 16);
static_assert(offsetof(MPQHeader, block_table_pos) == 20);
static_assert(offsetof(MPQHeader, hash_table_count) == 24);
static_assert(offsetof(MPQHeader, block_table_count) == 28);
static_assert(offsetof(MPQHeader, hi_block_table_pos) == 32);
static_assert(offsetof(MPQHeader, hash_table_pos_hi) == 40);
static_assert(offsetof(MPQHeader, block_table_pos_hi) == 42);
// A header of MPQ_HEADER_HI_TABLE_SIZE bytes or more (its header_size)
// holds the high-word table's position.
enum { MPQ_HEADER_BASE_SIZE = 32, MPQ_HEADER_EXT_SIZE = 16, MPQ_HEADER_HI_TABLE_SIZE = 44 };

struct MPQHashEntry {
    uint32_t check_a;
    uint32_t check_b;
    uint16_t locale;
    uint16_t platform; // not examined
    uint32_t block_index;
};
static_assert(sizeof(MPQHashEntry) == 16);
static_assert(offsetof(MPQHashEntry, check_b) == 4);
static_assert(offsetof(MPQHashEntry, locale) == 8);
static_assert(offsetof(MPQHashEntry, block_index) == 12);

enum : uint32_t {
    HASH_ENTRY_EMPTY = 0xFFFFFFFFu,
    HASH_ENTRY_DELETED = 0xFFFFFFFEu,
};

struct MPQBlockEntry {
    uint32_t file_pos;
    uint32_t stored_size;
    uint32_t file_size;
    uint32_t flags;
};
static_assert(sizeof(MPQBlockEntry) == 16);
static_assert(offsetof(MPQBlockEntry, stored_size) == 4);
static_assert(offsetof(MPQBlockEntry, file_size) == 8);
static_assert(offsetof(MPQBlockEntry, flags) == 12);

enum : uint32_t {
    BLOCK_IMPLODED = 0x00000100u,
    BLOCK_COMPRESSED = 0x00000200u,
    BLOCK_ENCRYPTED = 0x00010000u,
    BLOCK_KEY_ADJUSTED = 0x00020000u,
    BLOCK_PATCH_FILE = 0x00100000u,
    BLOCK_SINGLE_UNIT = 0x01000000u,
    BLOCK_SECTOR_CRC = 0x04000000u, // sector checksums: one more word in the sector-offset table
    BLOCK_EXISTS = 0x80000000u,     // the entry holds a file; others are not read
};

// The first byte of a compressed unit (without BLOCK_IMPLODED) names its
// method: in the plain reading only zlib or DCL alone; in the extended
// reading a mask of methods, applied by the writer in the order sparse,
// ADPCM, Huffman, zlib, DCL, bzip2, or the whole byte LZMA.
enum MPQMethodByte : uint8_t {
    MPQ_METHOD_HUFFMAN = 0x01,
    MPQ_METHOD_ZLIB = 0x02,
    MPQ_METHOD_UNUSED = 0x04, // names no method
    MPQ_METHOD_DCL = 0x08,
    MPQ_METHOD_BZIP2 = 0x10,
    MPQ_METHOD_SPARSE = 0x20,
    MPQ_METHOD_ADPCM_MONO = 0x40,
    MPQ_METHOD_ADPCM_STEREO = 0x80,
    MPQ_METHOD_LZMA = 0x12, // the whole byte: LZMA alone
};
