// SPDX-License-Identifier: Zlib
// Writing files from an archive under a target folder without ever touching
// anything outside it. Names come from the archive and may be hostile, so a
// name is taken apart into components first ('/' and '\' both separate
// folders) and refused when it is absolute or has an empty, "." or ".."
// component. The accepted components are then walked from a descriptor of
// the target folder with openat/mkdirat, never following a symbolic link,
// so a link planted inside the target (by the archive or anyone else)
// cannot lead out of it.
//
// A file is written under a temporary name beside its own (the name, cut
// to leave room, then ".mpqhost-" and six random characters) and takes its
// name by a rename only when it is complete and checked, so that its name
// never holds a partial file: a failure, or a signal (tools/interrupt.h),
// removes the temporary file and leaves whatever had the name as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpqhost {

// Splits `name` into its components. Returns an empty text when the name
// is safe to write below a folder, else why it is refused.
std::string check_name(const std::string &name, std::vector<std::string> &parts);

// The target folder, created with its parents when missing.
struct Target {
    int dirfd = -1;
    std::string path;
};
bool open_target(const std::string &path, Target &target, std::string &why);
void close_target(Target &target);

// A file being written below the target.
struct OutFile {
    int parent = -1; // descriptor of the folder holding it
    int fd = -1;
    std::string leaf;
    std::string temp; // the name it is written under, beside `leaf`
    bool keep_existing = false;
    bool existed = false; // not made: something of that name was kept
};
// Creates the folders on the way and the file under its temporary name,
// which a signal removes from then on. An existing file of that name
// inside the target is replaced when the new one is finished (the name
// moves to the new file, so a hard or symbolic link there is never written
// through), unless `keep_existing` is set: then whatever has that name
// stays as it is, and `existed` says so.
bool create_file(const Target &target, const std::vector<std::string> &parts, bool keep_existing,
                 OutFile &out, std::string &why);
// Writes all of `size` bytes, or returns why not.
std::string write_all(const OutFile &out, const void *data, size_t size);
// Gives the file a modification (and access) time, in seconds and
// nanoseconds since 1970-01-01 UTC.
std::string set_file_time(const OutFile &out, int64_t seconds, long nanoseconds);
// Closes the file; with `keep` it takes its name, else its temporary file
// is removed.
std::string finish_file(OutFile &out, bool keep);

} // namespace mpqhost
