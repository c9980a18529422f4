// The host engine side of mpqhost: loads the plugin the way an engine does
// (dlopen, dllEntry with the call gate, vmMain slot 0 with the handle of
// Plug_GetEngineFunction), serves the builtins the plugin calls, and offers
// archive files to the registered opener as host streams over a file
// descriptor.
//
// The records below are the host's own view of the interface shared with
// the plugin; their byte layout is fixed for 64-bit Linux and pinned by the
// static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mpqhost {

// A stream of bytes: seven function slots, then 8 bytes of the host's own.
struct VFSStream {
    int32_t (*readbytes)(VFSStream *s, void *buffer, int32_t count);
    int32_t (*writebytes)(VFSStream *s, const void *buffer, int32_t count);
    int32_t (*seek)(VFSStream *s, uint64_t pos);
    uint64_t (*tell)(VFSStream *s);
    uint64_t (*getlen)(VFSStream *s);
    int32_t (*close)(VFSStream *s);
    void (*flush)(VFSStream *s);
    uint64_t host_word;
};
static_assert(sizeof(VFSStream) == 64);
static_assert(offsetof(VFSStream, readbytes) == 0);
static_assert(offsetof(VFSStream, seek) == 16);
static_assert(offsetof(VFSStream, getlen) == 32);
static_assert(offsetof(VFSStream, close) == 40);
static_assert(offsetof(VFSStream, flush) == 48);
static_assert(offsetof(VFSStream, host_word) == 56);

// Where a file lies, filled by FindFile and handed back to ReadFile/OpenVFS.
struct FileLocation {
    uint64_t host_word;
    int32_t index;
    char rawname[1024];
    uint64_t offset;
    uint64_t len;
};
static_assert(sizeof(FileLocation) == 1056);
static_assert(offsetof(FileLocation, index) == 8);
static_assert(offsetof(FileLocation, rawname) == 12);
static_assert(offsetof(FileLocation, offset) == 1040);
static_assert(offsetof(FileLocation, len) == 1048);

struct Archive;

typedef int32_t (*AddFileCallback)(int32_t tag, const char *name, void *always_null,
                                   void *hashedresult);
typedef int32_t (*EnumerateCallback)(const char *name, uint64_t size, int64_t always_zero,
                                     void *context, Archive *archive);

// The operations of one open archive; the archive handle is its address.
struct ArchiveFuncs {
    int32_t version;
    void (*ClosePath)(Archive *a);
    void *unused16;
    void (*BuildHash)(Archive *a, int32_t tag, AddFileCallback cb);
    int32_t (*FindFile)(Archive *a, FileLocation *loc, const char *name, void *hashedresult);
    void (*ReadFile)(Archive *a, FileLocation *loc, void *buffer);
    int32_t (*EnumerateFiles)(Archive *a, const char *pattern, EnumerateCallback cb, void *context);
    int32_t (*GeneratePureCRC)(Archive *a, int32_t seed, int32_t mode);
    VFSStream *(*OpenVFS)(Archive *a, FileLocation *loc, const char *mode);
    int32_t (*PollChanges)(Archive *a);
    void *unused80, *unused88, *unused96;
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

struct Archive {
    ArchiveFuncs funcs;
};

typedef Archive *(*ArchiveOpener)(VFSStream *stream, const char *desc, const char *prefix);

// Exit statuses of the tool.
enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_FATAL = 3 };

// What the plugin is working on, for the messages it prints: every message
// names the archive and, while one is being read, the file.
void set_context(const std::string &archive, const std::string &file);

// Prints "mpqhost: " and the formatted text to standard error, on a line of
// its own even while the progress bar is drawn.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Loads and initialises the plugin; on failure prints why and returns false.
// `developer` is the value of the host variable "developer".
bool load_plugin(const std::string &path, float developer);

// Opens an archive file through the registered opener. Returns null after
// printing why (the file cannot be opened, or the plugin refused it).
Archive *open_archive(const std::string &path);
void close_archive(Archive *a);

// One name EnumerateFiles reports, with the size it reports.
struct Entry {
    std::string name;
    uint64_t size;
};
// The names EnumerateFiles reports for `pattern`, in its order.
std::vector<Entry> enumerate(Archive *a, const std::string &pattern);

// What FindFile says of a name. The console messages the plugin printed
// during the lookup (a refused patch file, with "developer" set) are in
// `why`, and the file then counts as not found.
struct Found {
    bool found = false;
    int32_t index = -1; // block index
    uint64_t size = 0;
    std::string why;
};
Found find_file(Archive *a, const std::string &name);

// Reads one file of the archive through a stream, in chunks, handing each
// chunk to `sink`, which returns an empty text to go on or why it cannot.
// Returns an empty text when the whole file was read, else why not, once:
// the plugin's console messages during the read are gathered into that
// text instead of being printed, and any such message fails the read.
typedef std::function<std::string(const uint8_t *data, size_t size)> ChunkSink;
std::string read_file(Archive *a, const std::string &name, const ChunkSink &sink);

} // namespace mpqhost
