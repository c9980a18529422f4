// SPDX-License-Identifier: Zlib
// The records exchanged with the host's virtual file system: its streams,
// a file's location, the table of one open archive's operations and the
// callbacks of the walks.
//
// Every record here has a byte-exact layout for 64-bit Linux; the
// static_asserts below are part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>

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
