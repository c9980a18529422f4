// Every message that reading an archive prints. The texts are the system's
// own: hosts and their users see them, and the tests pin them, each marked
// "pinned" below.
#include "mpq/report.h"

#include "plugin/plugin.h"

// pinned
void mpq_report_corrupt(const MPQArchive *a) {
    Con_Printf("mpq: corrupt file data in \"%s\"\n", a->name);
}

void mpq_report_short_read(const MPQArchive *a) {
    Con_Printf("mpq: short read in \"%s\"\n", a->name);
}

// pinned
void mpq_report_checksum(const MPQArchive *a) {
    Con_Printf("mpq: checksum mismatch in \"%s\"\n", a->name);
}
