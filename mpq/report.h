// SPDX-License-Identifier: Zlib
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
// Developer: a read of the host stream named `name` failed while its
// header was looked for or read (the stream's length said the bytes were
// there): an engine tells its own stream's failure from "not an archive".
void mpq_report_header_read_failed(const char *name);
// Developer: the archive named `name` starts at stream position `base`.
void mpq_report_archive_base(const char *name, uint64_t base);
// Developer: a table trick of the protected archive named `name`, read the
// way the game reads it: `field` held `stored`, taken as `used`.
void mpq_report_protected(const char *name, const char *field, uint32_t stored, uint32_t used);
// Developer: the plain reading refused the archive named `name`, which
// lies behind other data, or whose table counts are those of a protected
// archive: the extended reading opens it.
void mpq_report_behind_other_data(const char *name);
void mpq_report_protected_tables(const char *name);

// Who sees a message: every user, or developers only.
enum MPQAudience { MPQ_TO_USER, MPQ_TO_DEVELOPER };
// A patch file was asked for by a lookup: developers learn it there (a
// read or a stream of one fails with MPQ_PATCH_FILE, told to every user).
void mpq_report_patch_file(MPQAudience audience);

// The failure channel of the reading. A failure is recorded where it is
// found (mpq_fail, mpq_fail_unpack), one for each operation, and the
// operation the host called tells it once at its end (mpq_tell_failure):
// each result has its message. Memory that the archive asks for (a size it
// chose: a unit, a sector, a table, the list file) and cannot have is such
// a failure, MPQ_NO_MEMORY; exhausted memory for a record or buffer of a
// fixed size is the host's fatal "out of memory" at once
// (mpq_out_of_memory).
void mpq_fail(MPQArchive *a, MPQResult r);
void mpq_fail_unpack(MPQArchive *a, const MPQFailure *f);
// Takes the failure recorded, leaving none: a unit tried again under a
// second key starts clean, and the first key's failure is put back with
// mpq_put_failure when the second fails too.
MPQFailure mpq_take_failure(MPQArchive *a);
void mpq_put_failure(MPQArchive *a, const MPQFailure *f);
// Tells the failure recorded, if any, and clears it.
void mpq_tell_failure(MPQArchive *a);
// Tells a unit's failure to unpack (from mpq_unpack) where there is no
// archive: the failures the decoders leave unsaid stay unsaid.
void mpq_report_unpack(const MPQFailure *f);
// The archive named `name` asked for more memory than there is: the
// operation fails with this message, the engine goes on.
void mpq_report_no_memory(const char *name);
// A unit of the archive named `name` unpacks to more than the host's
// "mpq_unit_limit" allows.
void mpq_report_unit_limit(const char *name);
// Exhausted memory: the host's fatal "out of memory", which does not return
// (a test host's may; callers then fail what they were doing).
void mpq_out_of_memory(void);
