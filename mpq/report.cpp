// Every message that reading an archive prints. The texts are the system's
// own: hosts and their users see them, and those the tests pin are marked
// "pinned" (change them and the hosts' logs and the tests change with them).
#include "mpq/report.h"

#include "mpq/unpack.h"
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

void mpq_report_archive_base(const char *name, uint64_t base) {
    // The header search ends below 4 GiB.
    Con_DPrintf("mpq: \"%s\": the archive starts at %u\n", name, (unsigned)base);
}

// pinned
void mpq_report_protected(const char *name, const char *field, uint32_t stored, uint32_t used) {
    Con_DPrintf("mpq: \"%s\" is protected: %s 0x%x read as 0x%x\n", name, field, stored, used);
}

// pinned: a lookup tells developers, a read tells every user.
void mpq_report_patch_file(const MPQArchive *a, MPQAudience audience) {
    (void)a; // the text names no archive
    if (audience == MPQ_TO_USER)
        Con_Printf("Cannot cope with patch files\n");
    else
        Con_DPrintf("Cannot cope with patch files\n");
}

// pinned
void mpq_report_corrupt(const MPQArchive *a) {
    Con_Printf("mpq: corrupt file data in \"%s\"\n", a->name);
}

// pinned
void mpq_report_short_read(const MPQArchive *a) {
    Con_Printf("mpq: short read in \"%s\"\n", a->name);
}

// pinned
void mpq_report_checksum(const MPQArchive *a) {
    Con_Printf("mpq: checksum mismatch in \"%s\"\n", a->name);
}

// pinned: the unsupported method, the broken zlib data and the misfit.
void mpq_report_unpack(const MPQArchive *a, const MPQUnpackFailure *f) {
    assert(f->result != MPQ_OK);
    if (f->result == MPQ_UNSUPPORTED) {
        Con_Printf("mpq: unsupported decompression method - %x\n", (unsigned)f->method);
    } else if (f->result == MPQ_NO_MEMORY) {
        mpq_out_of_memory();
    } else if (f->result == MPQ_BAD_DATA && f->stage == MPQ_METHOD_ZLIB) {
        // zlib rejected the data or its Adler-32. The message names no
        // archive; developers learn which one.
        Con_Printf("Couldn't decompress gz file\n");
        if (a) Con_DPrintf("mpq: broken zlib data in \"%s\"\n", a->name);
    } else if (a) {
        Con_Printf("mpq: couldn't unpack file data in \"%s\"\n", a->name);
    }
}

void mpq_out_of_memory(void) {
    pSys_Error((intptr_t) "out of memory");
}
