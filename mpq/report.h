// Every message that reading an archive prints (report.cpp), each a
// function of the archive it concerns. User messages go to the console;
// developer messages only when the host's "developer" is set.
#pragma once

#include "mpq/archive.h"
#include "mpq/result.h"

#include <cstdint>

// The host lacks the exports that register an archive type.
void mpq_report_no_archive_support(void);
// A table of the archive named `name` (as the host gave it) lies past the
// end of its stream.
void mpq_report_truncated(const char *name);
// Developer: the archive named `name` starts at stream position `base`.
void mpq_report_archive_base(const char *name, uint64_t base);
// Developer: a table trick of the protected archive named `name`, read the
// way the game reads it: `field` held `stored`, taken as `used`.
void mpq_report_protected(const char *name, const char *field, uint32_t stored, uint32_t used);

// Who sees a message: every user, or developers only.
enum MPQAudience { MPQ_TO_USER, MPQ_TO_DEVELOPER };
// A patch file was asked for: it holds differences, not the file's bytes.
void mpq_report_patch_file(const MPQArchive *a, MPQAudience audience);

void mpq_report_corrupt(const MPQArchive *a);
void mpq_report_short_read(const MPQArchive *a);
void mpq_report_checksum(const MPQArchive *a);
// A failed unpacking (from mpq_unpack); `a` names the archive for the
// failures the decoders leave unsaid, null to leave them unsaid.
void mpq_report_unpack(const MPQArchive *a, const MPQUnpackFailure *f);
// Exhausted memory: the host's fatal "out of memory", which does not return
// (a test host's may; callers then fail what they were doing).
void mpq_out_of_memory(void);
