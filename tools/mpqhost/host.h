// SPDX-License-Identifier: Zlib
// The host engine side of mpqhost: loads the plugin the way an engine does
// (dlopen, dllEntry with the call gate, vmMain slot 0 with the handle of
// Plug_GetEngineFunction), serves the builtins the plugin calls, and offers
// archive files to the registered opener as host streams over a file
// descriptor.
#pragma once

#include "mpq_plugin/host.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mpqhost {

// The interface records, as every host sees them.
using mpq_plugin::AddFileCallback;
using mpq_plugin::Archive;
using mpq_plugin::ArchiveFuncs;
using mpq_plugin::ArchiveOpener;
using mpq_plugin::EnumerateCallback;
using mpq_plugin::FileLocation;
using mpq_plugin::VFSStream;

// Exit statuses of the tool.
enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_FATAL = 3 };

// What the plugin is working on, for the messages it prints: every message
// names the archive and, while one is being read, the file.
void set_context(const std::string &archive, const std::string &file);

// Prints "mpqhost: " and the formatted text to standard error, on a line of
// its own even while the progress bar is drawn.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Loads and initialises the plugin; on failure prints why and returns false.
// `developer` is the value of the host variable "developer"; `extended`
// sets "mpq_extended", the plugin's reading of everything real archives
// hold beyond the plain format.
bool load_plugin(const std::string &path, float developer, bool extended);
// Sets the host variable "mpq_unit_limit": the most MiB one unit of a file
// may unpack to, read by the plugin whenever it opens an archive; 0, as
// before any call: no limit.
void set_unit_limit(float mib);
// Whether the plugin was loaded in the extended reading.
bool extended_reading();

// Opens an archive file through the registered opener. Returns null after
// printing why (the file cannot be opened, or the plugin refused it).
Archive *open_archive(const std::string &path);
void close_archive(Archive *a);
// Whether the plugin opens the archive in its extended reading, whichever
// reading it was loaded with; it says nothing while it tries.
bool opens_in_extended_reading(const std::string &path);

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

// A file without a name is reached by its handle: the address of its entry
// in the plugin's block table, which FindFile takes in place of a name.
// The handles BuildHash hands out for listed names locate that table: the
// start lies the handle's block index times 16 bytes before the handle.
// Returns the start, or 0 when BuildHash offers no name (no list file, or
// none it names is there).
uintptr_t block_table_start(Archive *a);
// FindFile and a read as above, of the file whose handle is `handle`;
// `shown` names it in the plugin's messages.
Found find_handle(Archive *a, uintptr_t handle, const std::string &shown);
std::string read_handle(Archive *a, uintptr_t handle, const std::string &shown,
                        const ChunkSink &sink);

} // namespace mpqhost
