// SPDX-License-Identifier: Zlib
// The key of an encrypted file (file_key.cpp): the keys of names that the
// archive remembers from lookups, and the settling of a stream's key.
#pragma once

#include "mpq/stream.h"

#include <cstdint>

// Remembers the key of `name` for block `index` (encrypted blocks only).
void mpq_remember_key(MPQArchive *archive, uint32_t index, const char *name);
// The remembered key of block `index`; 0 when none was seen.
int mpq_known_key(const MPQArchive *archive, uint32_t index, uint32_t *key);

// The key of "(listfile)" as the stream's block uses it.
uint32_t mpq_listfile_key(const MPQFile *f);
// Settles the key of an encrypted stream. `enc_table` is the encrypted
// sector-offset table of a sectored file (its first two words; a file of no
// sector may have only one) and `first` its known first word; null and 0
// for the other kinds.
void mpq_settle_file_key(MPQFile *f, const uint32_t *enc_table, uint32_t first);
