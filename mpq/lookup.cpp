// Finding a file's block entry, by name or by the handle handed out with
// the name earlier.
//
// The hash table is probed from slot HASH_SLOT(name) mod size, one slot on
// each time (any table size works). An entry is the file's when it is not
// deleted, both check hashes match and its locale is 0 (the neutral one);
// an empty entry ends the probe. The handle of a file is the address of its
// block entry.
//
// Encrypted files are encrypted with the key of their plain name, which the
// block table does not keep; a lookup by name is the only moment the name
// is known, so the key is remembered for that block then.
#include "mpq/fs_mpq.h"

#include "plugin/plugin.h"

#include <stdlib.h>

void mpq_remember_key(MPQArchive *a, uint32_t index, const char *name) {
    if (index >= a->block_count) return;
    if (!a->known_keys) {
        a->known_keys = (MPQKnownKey *)calloc(a->block_count, sizeof(MPQKnownKey));
        if (!a->known_keys) {
            pSys_Error((intptr_t) "out of memory");
            return;
        }
    }
    a->known_keys[index].key = mpq_name_key(name);
    a->known_keys[index].known = 1;
}

int mpq_known_key(const MPQArchive *a, uint32_t index, uint32_t *key) {
    if (!a->known_keys || index >= a->block_count || !a->known_keys[index].known) return 0;
    *key = a->known_keys[index].key;
    return 1;
}

// Index of the name's block entry, or -1 when the name is not there.
static int64_t find_by_name(const MPQArchive *a, const char *name) {
    uint32_t h[3];
    mpq_hash_lookup(name, h);
    if (a->hash_count == 0) return -1;
    uint32_t start = h[HASH_SLOT] % a->hash_count;
    uint32_t i = start;
    do {
        const MPQHashEntry *e = &a->hash_table[i];
        if (e->block_index == HASH_ENTRY_EMPTY) return -1;
        if (e->block_index != HASH_ENTRY_DELETED && e->check_a == h[HASH_CHECK_A] &&
            e->check_b == h[HASH_CHECK_B] && e->locale == 0)
            return e->block_index < a->block_count ? (int64_t)e->block_index : -1;
        i = i + 1 == a->hash_count ? 0 : i + 1;
    } while (i != start);
    return -1;
}

int32_t MPQ_FindFile(ArchiveFuncs *archive, FileLocation *loc, const char *name,
                     void *hashedresult) {
    MPQArchive *a = (MPQArchive *)archive;
    uint32_t index;
    if (hashedresult) {
        uintptr_t start = (uintptr_t)a->block_table;
        uintptr_t handle = (uintptr_t)hashedresult;
        if (handle < start || handle >= start + (uintptr_t)a->block_count * sizeof(MPQBlockEntry))
            return 0;
        index = (uint32_t)((handle - start) / sizeof(MPQBlockEntry));
    } else {
        int64_t found = find_by_name(a, name);
        if (found < 0) return 0;
        index = (uint32_t)found;
        if (a->block_table[index].flags & BLOCK_ENCRYPTED) mpq_remember_key(a, index, name);
    }

    const MPQBlockEntry *b = &a->block_table[index];
    if (loc) {
        loc->index = (int32_t)index;
        loc->rawname[0] = 0;
        loc->offset = 0;
        loc->len = b->file_size;
    }
    if (b->flags & BLOCK_PATCH_FILE) {
        Con_DPrintf("Cannot cope with patch files\n");
        return 0;
    }
    return 1;
}
