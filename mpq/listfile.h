// SPDX-License-Identifier: Zlib
// The list file and the walks over it (listfile.cpp).
#pragma once

#include "mpq/archive.h"

// Loads and splits the list file; 0 when there is no memory for the text
// or its entries, told nothing.
int mpq_load_listfile(MPQArchive *archive);
void MPQ_BuildHash(ArchiveFuncs *archive, int32_t tag, AddFileCallback callback);
int32_t MPQ_EnumerateFiles(ArchiveFuncs *archive, const char *pattern, EnumerateCallback callback,
                           void *context);
