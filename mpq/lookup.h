// SPDX-License-Identifier: Zlib
// Looking names up in the hash table (lookup.cpp).
#pragma once

#include "mpq/archive.h"

#include <cstdint>

int32_t MPQ_FindFile(ArchiveFuncs *archive, FileLocation *loc, const char *name,
                     void *hashedresult);
// The block index the probe finds for `name`, or -1.
int64_t mpq_lookup_block(const MPQArchive *archive, const char *name);
// What FindFile does once it has block `index` (below block_count): fills
// `loc` when given, remembers the key of `name` when given, and refuses a
// patch file; 1 when the file can be read.
int32_t mpq_admit_block(MPQArchive *archive, FileLocation *loc, uint32_t index, const char *name);
// Picks the archive's probe rule (MPQProbeRule, from its reading and a
// rule the opening set) and builds the index of a crowded or cut hash
// table; called once the tables are read. 0 when there is no memory for
// the index, told nothing.
int mpq_prepare_lookup(MPQArchive *archive);
// The index of any table, and the probe's answer from the index alone;
// with `past_empty` the index leaves the empty entries out, as the probe of
// a cut table passes them by. Null when memory is out.
MPQHashIndex *mpq_make_hash_index(const MPQHashEntry *table, uint32_t count, int past_empty);
int64_t mpq_probe_index(const MPQArchive *archive, const MPQHashIndex *index, const uint32_t h[3]);
void mpq_free_hash_index(MPQHashIndex *index);
