// SPDX-License-Identifier: Zlib
/* The host's side of the mpq_plugin interface: the records and callbacks an
 * engine exchanges with the plugin, and the types of its two entry points.
 * C (C11) and C++; in C++ everything is in namespace mpq_plugin.
 *
 * Binding: dlopen mpq_plugin.so, resolve "dllEntry" and "vmMain", call
 * dllEntry(gate) once, then vmMain(0, h, 0, ..., 0) with h the gate's
 * handle of Plug_GetEngineFunction. The plugin registers its ArchiveOpener
 * through Plug_ExportNative as "FS_RegisterArchiveType_mpq" and
 * "FS_RegisterArchiveType_MPQ"; vmMain returns 1 when it did.
 *
 * The gate: a builtin's handle, then its arguments, each in a 64-bit slot
 * (pointers and 64-bit integers as they are, 32-bit integers and floats in
 * the low half, a float as its IEEE-754 bit pattern); a float result comes
 * back as its bit pattern in the low 32 bits.
 *
 * One call at a time: the plugin keeps no locks and starts no threads. A call
 * into it (vmMain, the opener, an operation of an archive or of a stream it
 * handed out) must return before the next one starts, from whatever thread.
 * The streams of one archive share its buffer of stored bytes, and every
 * archive shares the decoders' state (the zlib decompressor and the DCL
 * decoder's code tables, built on first use) and the plugin's message
 * buffers. An engine that reads from several threads holds one lock around
 * every call into the plugin. The callbacks of BuildHash and EnumerateFiles
 * run inside that call and must not close the archive they were given.
 *
 * The layout of every record is fixed to the byte for 64-bit Linux; the
 * assertions below pin it. The plugin declares the same records on its own
 * side, so a mistake in either copy shows as a failure on the other.
 */
#ifndef MPQ_PLUGIN_HOST_H
#define MPQ_PLUGIN_HOST_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define MPQ_PLUGIN_LAYOUT(expr) static_assert(expr, #expr)
namespace mpq_plugin {
#else
#include <stddef.h>
#include <stdint.h>
#define MPQ_PLUGIN_LAYOUT(expr) _Static_assert(expr, #expr)
#endif

/* The call gate the host hands to dllEntry. */
typedef intptr_t (*SyscallFunc)(intptr_t handle, ...);
/* dllEntry(gate) and vmMain(slot, twelve argument words). */
typedef void (*DllEntryFunc)(SyscallFunc gate);
typedef intptr_t (*VmMainFunc)(intptr_t command, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                               intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8,
                               intptr_t a9, intptr_t a10, intptr_t a11);

#ifdef __cplusplus
struct VFSStream; /* declared here, whatever records of these names exist elsewhere */
struct FileLocation;
struct ArchiveFuncs;
struct Archive;
#else
typedef struct VFSStream VFSStream;
typedef struct FileLocation FileLocation;
typedef struct ArchiveFuncs ArchiveFuncs;
typedef struct Archive Archive;
#endif

/* A stream of bytes: seven operations, each taking the stream first, then
 * 8 bytes of the host's own. The host's archive files are such streams, and
 * so are the file streams the plugin hands out; a record that implements a
 * stream begins with this one. Reading advances the position by the bytes
 * delivered. */
struct VFSStream {
    int32_t (*readbytes)(VFSStream *s, void *buffer, int32_t count);
    int32_t (*writebytes)(VFSStream *s, const void *buffer, int32_t count);
    int32_t (*seek)(VFSStream *s, uint64_t pos); /* nonzero: done */
    uint64_t (*tell)(VFSStream *s);
    uint64_t (*getlen)(VFSStream *s);
    int32_t (*close)(VFSStream *s);
    void (*flush)(VFSStream *s);
    uint64_t host_word; /* the host's; the plugin's streams may clear it */
};
MPQ_PLUGIN_LAYOUT(sizeof(VFSStream) == 64);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, readbytes) == 0);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, writebytes) == 8);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, seek) == 16);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, tell) == 24);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, getlen) == 32);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, close) == 40);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, flush) == 48);
MPQ_PLUGIN_LAYOUT(offsetof(VFSStream, host_word) == 56);

/* Where a file lies: filled by FindFile, handed back to ReadFile and OpenVFS.
 * The host owns it; the plugin writes index, rawname[0] (0), offset (0) and
 * len (the unpacked size), and never touches host_word. */
struct FileLocation {
    uint64_t host_word;
    int32_t index;
    char rawname[1024];
    uint64_t offset;
    uint64_t len;
};
MPQ_PLUGIN_LAYOUT(sizeof(FileLocation) == 1056);
MPQ_PLUGIN_LAYOUT(offsetof(FileLocation, host_word) == 0);
MPQ_PLUGIN_LAYOUT(offsetof(FileLocation, index) == 8);
MPQ_PLUGIN_LAYOUT(offsetof(FileLocation, rawname) == 12);
MPQ_PLUGIN_LAYOUT(offsetof(FileLocation, offset) == 1040);
MPQ_PLUGIN_LAYOUT(offsetof(FileLocation, len) == 1048);

/* BuildHash calls it once for each listed name the archive holds, with the
 * tag BuildHash was given; hashedresult may later be given to FindFile of
 * the same archive instead of the name. The name is valid during the call. */
typedef int32_t (*AddFileCallback)(int32_t tag, const char *name, void *always_null,
                                   void *hashedresult);
/* EnumerateFiles calls it for each listed name matching its wildcard, with
 * the unpacked size (0 when the name is not found); nonzero goes on. */
typedef int32_t (*EnumerateCallback)(const char *name, uint64_t size, int64_t always_zero,
                                     void *context, Archive *archive);

/* The operations of one open archive, each taking the archive first. The
 * unused slots are null. */
struct ArchiveFuncs {
    int32_t version; /* 2 */
    void (*ClosePath)(Archive *a);
    void *unused16;
    void (*BuildHash)(Archive *a, int32_t tag, AddFileCallback cb);
    /* 1: found (loc, when not null, filled); 0: not found. name may be null
     * when hashedresult is given. */
    int32_t (*FindFile)(Archive *a, FileLocation *loc, const char *name, void *hashedresult);
    /* Reads the whole file into buffer, at least loc->len bytes. */
    void (*ReadFile)(Archive *a, FileLocation *loc, void *buffer);
    int32_t (*EnumerateFiles)(Archive *a, const char *pattern, EnumerateCallback cb, void *context);
    int32_t (*GeneratePureCRC)(Archive *a, int32_t seed, int32_t mode);
    /* A stream of the file, the caller's until it calls its close; null when
     * the file cannot be opened. */
    VFSStream *(*OpenVFS)(Archive *a, FileLocation *loc, const char *mode);
    int32_t (*PollChanges)(Archive *a);
    void *unused80, *unused88, *unused96;
};
MPQ_PLUGIN_LAYOUT(sizeof(ArchiveFuncs) == 104);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, version) == 0);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, ClosePath) == 8);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, unused16) == 16);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, BuildHash) == 24);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, FindFile) == 32);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, ReadFile) == 40);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, EnumerateFiles) == 48);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, GeneratePureCRC) == 56);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, OpenVFS) == 64);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, PollChanges) == 72);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, unused80) == 80);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, unused88) == 88);
MPQ_PLUGIN_LAYOUT(offsetof(ArchiveFuncs, unused96) == 96);

/* An open archive as the host sees it: its address is that of its table. */
struct Archive {
    ArchiveFuncs funcs;
};
MPQ_PLUGIN_LAYOUT(offsetof(Archive, funcs) == 0);

/* The opener the plugin registers: the stream of an archive file, the
 * archive's name, a prefix or null. Returns null, with the stream still the
 * caller's, when the stream holds no archive the plugin reads; otherwise the
 * archive, which owns the stream from then on and closes it when ClosePath
 * and the close of every stream it handed out have released it. */
typedef Archive *(*ArchiveOpener)(VFSStream *stream, const char *desc, const char *prefix);

#undef MPQ_PLUGIN_LAYOUT
#ifdef __cplusplus
} /* namespace mpq_plugin */
#endif

#endif /* MPQ_PLUGIN_HOST_H */
