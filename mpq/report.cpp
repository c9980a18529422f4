// SPDX-License-Identifier: Zlib
// Every message that reading an archive prints. The texts are the system's
// own: hosts and their users see them, and those the tests pin are marked
// "pinned" (change them and the hosts' logs and the tests change with them).
#include "mpq/report.h"

#include "mpq/format.h"
#include "plugin/plugin.h"

#include <assert.h>

// pinned
void mpq_report_no_archive_support(void) {
    Con_Printf("mpq: Engine doesn't support filesystem plugins\n");
}

// pinned
void mpq_report_truncated(const char *name) {
    Con_Printf("\"%s\" appears truncated\n", name);
}

// pinned
void mpq_report_header_read_failed(const char *name) {
    Con_DPrintf("mpq: \"%s\": the host's read failed while the header was read\n", name);
}

void mpq_report_archive_base(const char *name, uint64_t base) {
    // The header search ends below 4 GiB.
    Con_DPrintf("mpq: \"%s\": the archive starts at %u\n", name, (unsigned)base);
}

// pinned
void mpq_report_protected(const char *name, const char *field, uint32_t stored, uint32_t used) {
    Con_DPrintf("mpq: \"%s\" is protected: %s 0x%x read as 0x%x\n", name, field, stored, used);
}

// pinned
void mpq_report_behind_other_data(const char *name) {
    Con_DPrintf("mpq: \"%s\" lies behind other data; the extended reading opens it\n", name);
}

// pinned
void mpq_report_protected_tables(const char *name) {
    Con_DPrintf("mpq: \"%s\" has protected tables; the extended reading opens it\n", name);
}

// pinned: a lookup tells developers, a read tells every user.
void mpq_report_patch_file(MPQAudience audience) {
    if (audience == MPQ_TO_USER)
        Con_Printf("Cannot cope with patch files\n");
    else
        Con_DPrintf("Cannot cope with patch files\n");
}

// pinned: the message of each failure. `a` names the archive where there
// is one; without it the failures the decoders leave unsaid stay unsaid.
static void tell(const MPQArchive *a, const MPQFailure *f) {
    switch (f->result) {
    case MPQ_OK:
        return;
    case MPQ_CORRUPT:
        Con_Printf("mpq: corrupt file data in \"%s\"\n", a->name);
        return;
    case MPQ_SHORT_READ:
        Con_Printf("mpq: short read in \"%s\"\n", a->name);
        return;
    case MPQ_CHECKSUM:
        Con_Printf("mpq: checksum mismatch in \"%s\"\n", a->name);
        return;
    case MPQ_PATCH_FILE:
        mpq_report_patch_file(MPQ_TO_USER);
        return;
    case MPQ_TOO_LARGE:
        mpq_report_unit_limit(a->name);
        return;
    case MPQ_UNSUPPORTED:
        Con_Printf("mpq: unsupported decompression method - %x\n", (unsigned)f->method);
        return;
    case MPQ_NO_MEMORY:
        // Memory for what the archive asked for: the archive's failure,
        // unless there is no archive to name.
        if (a)
            mpq_report_no_memory(a->name);
        else
            mpq_out_of_memory();
        return;
    default:
        assert(mpq_unpack_failed(f->result));
        if (f->result == MPQ_BAD_DATA && f->stage == MPQ_METHOD_ZLIB) {
            // zlib rejected the data or its Adler-32. The message names no
            // archive; developers learn which one.
            Con_Printf("Couldn't decompress gz file\n");
            if (a) Con_DPrintf("mpq: broken zlib data in \"%s\"\n", a->name);
        } else if (a) {
            Con_Printf("mpq: couldn't unpack file data in \"%s\"\n", a->name);
        }
    }
}

void mpq_fail(MPQArchive *a, MPQResult r) {
    MPQFailure f = {r, 0, 0};
    mpq_fail_unpack(a, &f);
}

void mpq_fail_unpack(MPQArchive *a, const MPQFailure *f) {
    // One failure ends an operation: none is recorded over another.
    assert(a->failure.result == MPQ_OK && f->result != MPQ_OK);
    a->failure = *f;
}

MPQFailure mpq_take_failure(MPQArchive *a) {
    MPQFailure f = a->failure;
    a->failure = {MPQ_OK, 0, 0};
    return f;
}

void mpq_put_failure(MPQArchive *a, const MPQFailure *f) {
    a->failure = {MPQ_OK, 0, 0};
    mpq_fail_unpack(a, f);
}

void mpq_tell_failure(MPQArchive *a) {
    MPQFailure f = mpq_take_failure(a);
    tell(a, &f);
    assert(a->failure.result == MPQ_OK); // told once
}

void mpq_report_unpack(const MPQFailure *f) {
    tell(nullptr, f);
}

// pinned
void mpq_report_no_memory(const char *name) {
    Con_Printf("mpq: out of memory in \"%s\"\n", name);
}

// pinned
void mpq_report_unit_limit(const char *name) {
    Con_Printf("mpq: file too large for mpq_unit_limit in \"%s\"\n", name);
}

void mpq_out_of_memory(void) {
    pSys_Error((intptr_t) "out of memory");
}
