// MPQ archive file system: the records exchanged with the host's virtual
// file system, the on-disk records of the MPQ format, and the routines the
// parts of the archive code share.
//
// All records shared with the host have a byte-exact layout for 64-bit
// Linux; the static_asserts below are part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- host records

struct VFSStream;
struct ArchiveFuncs;
struct FileLocation;

// A stream of bytes. The host's archive streams and the plugin's file
// streams both begin with this record.
struct VFSStream {
    int32_t (*readbytes)(VFSStream *file, void *buffer, int32_t count);
    int32_t (*writebytes)(VFSStream *file, const void *buffer, int32_t count);
    int32_t (*seek)(VFSStream *file, uint64_t pos);
    uint64_t (*tell)(VFSStream *file);
    uint64_t (*getlen)(VFSStream *file);
    int32_t (*close)(VFSStream *file);
    void (*flush)(VFSStream *file);
    uint64_t host_reserved; // belongs to the host
};
static_assert(sizeof(VFSStream) == 64);
static_assert(offsetof(VFSStream, readbytes) == 0);
static_assert(offsetof(VFSStream, writebytes) == 8);
static_assert(offsetof(VFSStream, seek) == 16);
static_assert(offsetof(VFSStream, tell) == 24);
static_assert(offsetof(VFSStream, getlen) == 32);
static_assert(offsetof(VFSStream, close) == 40);
static_assert(offsetof(VFSStream, flush) == 48);
static_assert(offsetof(VFSStream, host_reserved) == 56);

// Where a file lies: filled by FindFile, handed back to ReadFile and OpenVFS.
struct FileLocation {
    uint64_t host_reserved; // belongs to the host; never touched
    int32_t index;          // block-table index
    char rawname[1024];     // always left empty
    uint64_t offset;        // always 0
    uint64_t len;           // unpacked size
};
static_assert(sizeof(FileLocation) == 1056);
static_assert(offsetof(FileLocation, index) == 8);
static_assert(offsetof(FileLocation, rawname) == 12);
static_assert(offsetof(FileLocation, offset) == 1040);
static_assert(offsetof(FileLocation, len) == 1048);

// Called once per listed name that the archive holds; `hashedresult` is the
// address of the file's block entry.
typedef int32_t (*AddFileCallback)(int32_t tag, const char *name, void *always_null,
                                   void *hashedresult);
// Called per listed name matching a wildcard; nonzero goes on.
typedef int32_t (*EnumerateCallback)(const char *name, uint64_t size, int64_t always_zero,
                                     void *context, ArchiveFuncs *archive);

// The operations of one open archive; the first member of the archive, so
// the table's address is the archive's.
struct ArchiveFuncs {
    int32_t version;
    void (*ClosePath)(ArchiveFuncs *archive);
    void *unused16;
    void (*BuildHash)(ArchiveFuncs *archive, int32_t tag, AddFileCallback callback);
    int32_t (*FindFile)(ArchiveFuncs *archive, FileLocation *loc, const char *name,
                        void *hashedresult);
    void (*ReadFile)(ArchiveFuncs *archive, FileLocation *loc, char *buffer);
    int32_t (*EnumerateFiles)(ArchiveFuncs *archive, const char *pattern,
                              EnumerateCallback callback, void *context);
    int32_t (*GeneratePureCRC)(ArchiveFuncs *archive, int32_t seed, int32_t mode);
    VFSStream *(*OpenVFS)(ArchiveFuncs *archive, FileLocation *loc, const char *mode);
    int32_t (*PollChanges)(ArchiveFuncs *archive);
    void *unused80;
    void *unused88;
    void *unused96;
};
static_assert(sizeof(ArchiveFuncs) == 104);
static_assert(offsetof(ArchiveFuncs, version) == 0);
static_assert(offsetof(ArchiveFuncs, ClosePath) == 8);
static_assert(offsetof(ArchiveFuncs, unused16) == 16);
static_assert(offsetof(ArchiveFuncs, BuildHash) == 24);
static_assert(offsetof(ArchiveFuncs, FindFile) == 32);
static_assert(offsetof(ArchiveFuncs, ReadFile) == 40);
static_assert(offsetof(ArchiveFuncs, EnumerateFiles) == 48);
static_assert(offsetof(ArchiveFuncs, GeneratePureCRC) == 56);
static_assert(offsetof(ArchiveFuncs, OpenVFS) == 64);
static_assert(offsetof(ArchiveFuncs, PollChanges) == 72);
static_assert(offsetof(ArchiveFuncs, unused80) == 80);
static_assert(offsetof(ArchiveFuncs, unused96) == 96);

typedef ArchiveFuncs *(*ArchiveOpener)(VFSStream *stream, const char *desc, const char *prefix);

// ---------------------------------------------------------------- on-disk records

// Archive header at stream position 0; the 16-byte extension follows it
// when format_version is not 0.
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

// ---------------------------------------------------------------- archive

// A name's key remembered for a block index once a lookup by name found it.
struct MPQKnownKey {
    uint32_t key;
    uint32_t known;
};

// One name of the list file, split out at opening: where it lies in the
// text, and the block a lookup of it found once a walk has looked (a name of
// more than 127 bytes, which no walk offers, has no entry).
struct MPQListEntry {
    uint32_t offset;
    uint32_t block; // a block index, LIST_BLOCK_UNKNOWN or LIST_BLOCK_NONE
    uint8_t length;
};
static_assert(sizeof(MPQListEntry) == 12);
enum : uint32_t {
    LIST_BLOCK_UNKNOWN = 0xFFFFFFFFu, // not looked up yet
    LIST_BLOCK_NONE = 0xFFFFFFFEu,    // the lookup finds no block
};

// Index of a crowded hash table (lookup.cpp).
struct MPQHashIndex;

// A buffer that one archive's unpacking reuses from unit to unit.
struct MPQStageBuffer {
    uint8_t *buf; // owned
    uint64_t cap; // bytes allocated at `buf`
};

struct MPQArchive {
    ArchiveFuncs funcs; // first: the archive's address is the table's
    char name[1024];
    VFSStream *stream; // owned from a successful opening on
    uint64_t file_length;
    int32_t refcount; // host handle + one per open file stream
    uint32_t sector_size;
    MPQHashEntry *hash_table; // owned
    uint32_t hash_count;
    MPQBlockEntry *block_table; // owned
    uint32_t block_count;
    char *listfile; // owned; null without a list file
    MPQHeader header;
    MPQKnownKey *known_keys;    // owned; block_count entries, made at the first need
    uint8_t *scratch;           // owned; stored bytes of the unit or run being read
    uint64_t scratch_cap;       // bytes allocated at `scratch`
    uint16_t *block_pos_hi;     // owned; block_count high position words, null without them
    MPQHashIndex *hash_index;   // owned; null unless the hash table is crowded
    MPQListEntry *list_entries; // owned; the list file's names in their order
    uint32_t list_count;
    int32_t extended;        // the host's "mpq_extended" at opening: every method, placement, trick
    uint32_t positions_wrap; // format version 0: positions are 32-bit, taken modulo 2^32
    uint64_t base;           // stream position of the archive header; positions count from it
    MPQStageBuffer stage;    // the middle stage of a unit packed by several methods
};
static_assert(offsetof(MPQArchive, funcs) == 0);
static_assert(offsetof(MPQArchive, name) == 104);

// ---------------------------------------------------------------- cryptography

enum { HASH_SLOT = 0, HASH_CHECK_A = 1, HASH_CHECK_B = 2, HASH_KEY = 3 };

extern uint32_t crypt_table[1280];
extern int32_t crypt_table_initialized;

void build_crypt_table(void);
uint32_t mpq_hash_cstring(const char *string, int type);
// The three lookup hashes (slot, check a, check b) in one pass over the name.
void mpq_hash_lookup(const char *string, uint32_t out[3]);
void mpq_decrypt(void *data, size_t length, uint32_t key);
// Key of a file name: the HASH_KEY hash of its plain name (after the last
// '\' or '/').
uint32_t mpq_name_key(const char *name);

// ---------------------------------------------------------------- archive routines

intptr_t Plug_Init(intptr_t *args);
ArchiveFuncs *MPQ_OpenArchive(VFSStream *stream, const char *desc, const char *prefix);
void MPQ_ClosePath(ArchiveFuncs *archive);
int32_t MPQ_GeneratePureCRC(ArchiveFuncs *archive, int32_t seed, int32_t mode);
int32_t MPQ_PollChanges(ArchiveFuncs *archive);
void mpq_release(MPQArchive *archive); // gives back one reference
// Reads up to `len` bytes from a host stream's position; returns how many
// arrived. A host may deliver less than asked before its end, so it is
// asked again until the count is met or it delivers nothing. Asks nothing
// when `len` is 0.
uint64_t mpq_read_upto(VFSStream *stream, void *dst, uint64_t len);
// Exhausted memory: the host's fatal "out of memory", which does not return
// (a test host's may; callers then fail what they were doing).
void mpq_out_of_memory(void);
// Stream position of block `index`'s stored data, with the high word when
// the archive has them; every read of a block's data starts from it. (The
// key adjustment takes the entry's own 32-bit file_pos.)
uint64_t mpq_block_pos(const MPQArchive *archive, uint32_t index);

int32_t MPQ_FindFile(ArchiveFuncs *archive, FileLocation *loc, const char *name,
                     void *hashedresult);
// The block index the probe finds for `name`, or -1.
int64_t mpq_lookup_block(const MPQArchive *archive, const char *name);
// What FindFile does once it has block `index` (below block_count): fills
// `loc` when given, remembers the key of `name` when given, and refuses a
// patch file; 1 when the file can be read.
int32_t mpq_report_block(MPQArchive *archive, FileLocation *loc, uint32_t index, const char *name);
// Builds the index of a crowded hash table; called once the tables are read.
void mpq_prepare_lookup(MPQArchive *archive);
// The index of any table, and the probe's answer from the index alone.
MPQHashIndex *mpq_make_hash_index(const MPQHashEntry *table, uint32_t count);
int64_t mpq_probe_index(const MPQArchive *archive, const MPQHashIndex *index, const uint32_t h[3]);
void mpq_free_hash_index(MPQHashIndex *index);
// Remembers the key of `name` for block `index` (encrypted blocks only).
void mpq_remember_key(MPQArchive *archive, uint32_t index, const char *name);
// The remembered key of block `index`; 0 when none was seen.
int mpq_known_key(const MPQArchive *archive, uint32_t index, uint32_t *key);

VFSStream *MPQ_OpenVFS(ArchiveFuncs *archive, FileLocation *loc, const char *mode);
void MPQ_ReadFile(ArchiveFuncs *archive, FileLocation *loc, char *buffer);

// Unpacks one unit; returns 1 only when `dest` was filled completely.
int MPQF_decompress(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                    uint32_t src_len);

void mpq_load_listfile(MPQArchive *archive);
void MPQ_BuildHash(ArchiveFuncs *archive, int32_t tag, AddFileCallback callback);
int32_t MPQ_EnumerateFiles(ArchiveFuncs *archive, const char *pattern, EnumerateCallback callback,
                           void *context);
