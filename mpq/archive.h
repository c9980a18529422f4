// SPDX-License-Identifier: Zlib
// One open MPQ archive: its record, shared by the parts of the archive code,
// and the routines of archive.cpp that open it, count its references and
// read from its host stream.
#pragma once

#include "mpq/crypt.h"
#include "mpq/format.h"
#include "mpq/host_records.h"
#include "mpq/result.h"

#include <cstddef>
#include <cstdint>

// A name's key remembered for a block index once a lookup by name found it.
struct MPQKnownKey {
    uint32_t key;
    uint32_t known;
};

// One name of the list file, split out at opening, as a word: its length
// (bits 0 to 6), how far the next name starts after its end (bits 7 and 8:
// 0 to 2 bytes, or LIST_GAP_SCAN: found by skipping separators and names
// no walk offers), and the block a lookup of it found once a walk has
// looked (bits 9 to 31: LIST_BLOCK_UNKNOWN, LIST_BLOCK_NONE, or the block
// index + 2; a block past what they hold is looked up at every walk). A
// name of more than 127 bytes, which no walk offers, has no entry. The
// walks step from name to name through the text, so an entry costs 4 bytes
// and the entries at most twice the text's bytes.
typedef uint32_t MPQListEntry;
enum : uint32_t {
    LIST_LENGTH_BITS = 7,
    LIST_GAP_SHIFT = 7,
    LIST_GAP_SCAN = 3,
    LIST_BLOCK_SHIFT = 9,
    LIST_BLOCK_UNKNOWN = 0, // not looked up yet
    LIST_BLOCK_NONE = 1,    // the lookup finds no block
    LIST_BLOCK_FIRST = 2,   // block index 0
    LIST_BLOCK_LIMIT = 1u << (32 - LIST_BLOCK_SHIFT),
};

// Which reading an archive was opened in (the host's "mpq_extended" at
// opening): the plain reading, or the extended one with every method,
// placement and table trick.
enum MPQReading : int32_t { MPQ_READING_PLAIN, MPQ_READING_EXTENDED };

// Index of a crowded hash table (lookup.cpp).
struct MPQHashIndex;

// How a lookup probes the hash table (lookup.cpp). The plain rule takes a
// name's start slot as its slot hash modulo the table size (a mask for a
// power of two) and ends the probe at an empty entry. The extended reading
// takes the slot under the mask size - 1 whatever the size, and a hash
// table cut by the end of the stream lets no empty entry end a probe: the
// name's first entry from its start slot on, going round, is found.
enum MPQProbeRule : uint32_t {
    MPQ_PROBE_PLAIN = 0,
    MPQ_PROBE_MASKED,     // extended reading, a size that is not a power of two
    MPQ_PROBE_PAST_EMPTY, // extended reading, a table cut short; masked as well
};

// A buffer that one archive's unpacking reuses from unit to unit.
struct MPQStageBuffer {
    uint8_t *buf; // owned
    uint64_t cap; // bytes allocated at `buf`
};

// The archive record's parts, each with one owner.
//
// The hash and block tables, as the opening found them (placement.cpp),
// and what the lookup makes of them (lookup.cpp, which owns the index).
struct MPQTables {
    MPQHashEntry *hash_table; // owned
    uint32_t hash_count;
    uint32_t probe_rule;        // MPQProbeRule: how a name's slot is taken and where its probe ends
    MPQBlockEntry *block_table; // owned
    uint32_t block_count;
    uint16_t *block_pos_hi;   // owned; block_count high position words, null without them
    MPQHashIndex *hash_index; // owned; null unless the hash table is crowded
};

// The buffers reading grows and keeps between calls (memory.cpp).
struct MPQBuffers {
    uint8_t *scratch;     // owned; stored bytes of the unit or run being read
    uint64_t scratch_cap; // bytes allocated at `scratch`
    MPQStageBuffer stage; // the middle stage of a unit packed by several methods
    uint8_t *kept_room;   // owned; a large unit's room a stream gave back, kept for the next
    uint64_t kept_room_len;
    uint32_t streams; // file streams open on the archive; the kept room outlives none
};

// The list file and its names, split at opening (listfile.cpp).
struct MPQList {
    char *text;            // owned; null without a list file
    MPQListEntry *entries; // owned; the list file's names in their order
    uint32_t count;
};

// The keys of encrypted files, remembered by block (file_key.cpp).
struct MPQKeys {
    MPQKnownKey *known; // owned; block_count entries, made at the first need
};

struct MPQArchive {
    ArchiveFuncs funcs; // first: the archive's address is the table's
    char name[1024];
    VFSStream *stream; // owned from a successful opening on
    uint64_t file_length;
    int32_t refcount; // host handle + one per open file stream
    uint32_t sector_size;
    MPQHeader header;
    MPQReading reading;      // the reading it was opened in
    uint64_t unit_limit;     // bytes a unit may unpack to (host's "mpq_unit_limit"); 0: any
    uint32_t positions_wrap; // format version 0: positions are 32-bit, taken modulo 2^32
    uint64_t base;           // stream position of the archive header; positions count from it
    MPQTables tables;
    MPQBuffers mem;
    MPQList list;
    MPQKeys keys;
    MPQFailure failure; // of the operation under way, recorded where found, until told
};
static_assert(offsetof(MPQArchive, funcs) == 0);
static_assert(offsetof(MPQArchive, name) == 104);

ArchiveFuncs *MPQ_OpenArchive(VFSStream *stream, const char *desc, const char *prefix);
void MPQ_ClosePath(ArchiveFuncs *archive);
int32_t MPQ_GeneratePureCRC(ArchiveFuncs *archive, int32_t seed, int32_t mode);
int32_t MPQ_PollChanges(ArchiveFuncs *archive);
void mpq_release(MPQArchive *archive); // gives back one reference
// The stream position of a position stored in the header or the block
// table, counted from the archive header at `base`. In the 32-bit layout
// (`wrap`) the sum wraps at 4 GiB, so a table may lie before the header.
inline uint64_t mpq_stream_pos(uint64_t base, uint32_t wrap, uint64_t stored) {
    uint64_t pos = base + stored;
    return wrap ? (uint32_t)pos : pos;
}

// Stream position of block `index`'s stored data, with the high word when
// the archive has them; every read of a block's data starts from it. (The
// key adjustment takes the entry's own 32-bit file_pos.)
uint64_t mpq_block_pos(const MPQArchive *archive, uint32_t index);
