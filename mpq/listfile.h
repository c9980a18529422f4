// The list file and the walks over it (listfile.cpp).
#pragma once

#include "mpq/archive.h"

void mpq_load_listfile(MPQArchive *archive);
void MPQ_BuildHash(ArchiveFuncs *archive, int32_t tag, AddFileCallback callback);
int32_t MPQ_EnumerateFiles(ArchiveFuncs *archive, const char *pattern, EnumerateCallback callback,
                           void *context);
