// SPDX-License-Identifier: Zlib
// A progress bar for long jobs, drawn on standard error and only when
// standard error is a terminal, so that standard output (file contents,
// listings, summaries) stays clean whatever it is redirected to. Without a
// terminal every call here does nothing.
#pragma once

#include <cstdint>

namespace mpqhost {

// `verb` names the job ("extracting"); the totals are what the job will do.
void progress_begin(const char *verb, uint64_t total_files, uint64_t total_bytes);
void progress_bytes(uint64_t bytes);
// A file is done; `unread` is what of its size was not passed to
// progress_bytes (a file skipped or failed), so that the bar still ends full.
void progress_file_done(uint64_t unread);
// Draws the finished bar and ends its line.
void progress_end();

// Other output to standard error goes between these two, so that it lands
// on a line of its own and the bar is drawn again below it.
void progress_suspend();
void progress_resume();

} // namespace mpqhost
