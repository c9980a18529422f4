// SPDX-License-Identifier: Zlib
// The plugin's own initialisation, called by Plug_InitAPI with the host's
// argument words once the builtins are bound: it builds the cipher's table
// and registers the archive opener with the host under the two names of
// the archive type, "FS_RegisterArchiveType_mpq" and
// "FS_RegisterArchiveType_MPQ", after "UnsafeClose" without a function. The
// low 32 bits of the host's answer tell whether it accepted a name; a host
// that refuses one cannot open archives through the plugin, which says so.
#include "plugin/plugin.h"

#include "mpq/archive.h"
#include "mpq/crypt.h"
#include "mpq/report.h"

static_assert(sizeof(intptr_t) == 8);

intptr_t Plug_Init(intptr_t *args) {
    (void)args;
    if (!crypt_table_initialized) build_crypt_table();
    pPlug_ExportNative((intptr_t) "UnsafeClose", 0);
    if ((int32_t)pPlug_ExportNative((intptr_t) "FS_RegisterArchiveType_mpq",
                                    (intptr_t)MPQ_OpenArchive) &&
        (int32_t)pPlug_ExportNative((intptr_t) "FS_RegisterArchiveType_MPQ",
                                    (intptr_t)MPQ_OpenArchive))
        return 1;
    mpq_report_no_archive_support();
    return 0;
}
