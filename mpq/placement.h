// SPDX-License-Identifier: Zlib
// Where an archive lies in its stream and what its tables hold
// (placement.cpp): the header search, the header and its extension, the
// positions and sizes of the hash and block tables, the tables read and
// decrypted, and the table tricks of protected archives. This is the one
// place where the extended reading changes the opening, and it works over
// a read callback only: it knows nothing of the host.
#pragma once

#include "mpq/archive.h"

#include <cstdint>

// What the opening reads through: a stream and its length. Each read
// returns how many bytes arrived. `read_at` reads at a position;
// `read_on` reads on from where the stream is, which at the start of an
// opening is position 0, and after a read where that read ended. `length`
// is asked once, when the opening first needs it.
struct MPQReader {
    void *ctx;
    uint64_t (*read_at)(void *ctx, uint64_t pos, void *dst, uint64_t len);
    uint64_t (*read_on)(void *ctx, void *dst, uint64_t len);
    uint64_t (*length)(void *ctx);
};

// A table trick of a protected archive, read the way the game reads it:
// `field` (a fixed text, the message's) held `stored`, taken as `used`.
struct MPQTrick {
    const char *field;
    uint32_t stored;
    uint32_t used;
};
enum { MPQ_MAX_TRICKS = 6 };

// Why the plain reading refused an archive that the extended reading would
// open, as far as the bytes it read show: the first 32 bytes hold a
// user-data header ("MPQ\x1B") or a map block ("HM3W") rather than the
// archive header, or a table count has junk in bits 28 to 31.
enum MPQPlainRefusal { MPQ_PLAIN_NO_HINT, MPQ_PLAIN_BEHIND_OTHER_DATA, MPQ_PLAIN_PROTECTED_TABLES };

// What the opening found. The tables are owned by whoever takes them
// (MPQ_OpenArchive hands them to the archive record); mpq_free_found
// frees what is left.
struct MPQFound {
    MPQHeader header;        // as stored; the extension zero where there is none
    uint64_t stream_length;  // the reader's length
    uint64_t base;           // stream position of the header; positions count from it
    uint32_t positions_wrap; // positions are 32-bit and wrap at 4 GiB
    uint32_t sector_size;    // 512 << the shift taken
    uint64_t hash_pos;       // stream positions of the tables
    uint64_t block_pos;
    uint64_t hi_pos;          // of the high position words; 0 for none
    MPQHashEntry *hash_table; // decrypted; block indexes cleared of junk
    uint32_t hash_count;
    MPQProbeRule probe_rule;
    MPQBlockEntry *block_table; // decrypted
    uint32_t block_count;
    uint16_t *block_pos_hi;          // block_count words, or null
    MPQTrick tricks[MPQ_MAX_TRICKS]; // in the order found
    uint32_t trick_count;
    MPQPlainRefusal plain_refusal; // set only when the plain reading refused it
};

// Finds the archive in the stream `reader` reads, in `reading`, and reads
// its tables. MPQ_OK: `found` holds the archive; MPQ_NO_ARCHIVE: no MPQ
// archive of this kind, refused with nothing told but, for the plain
// reading, `found.plain_refusal`; MPQ_TRUNCATED: a table lies past the
// stream's end or cannot be read; MPQ_SHORT_READ: a read of the header (or
// of its search) delivered less than the stream's length says it holds;
// MPQ_NO_MEMORY: no memory for a table.
MPQResult mpq_find_archive(const MPQReader *reader, MPQReading reading, MPQFound *found);
void mpq_free_found(MPQFound *found);
// The stream position of a position stored in the header or the block
// table of what was found (counted from the header, wrapping as found says).
uint64_t mpq_found_pos(const MPQFound *found, uint64_t stored);
