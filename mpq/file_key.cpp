// SPDX-License-Identifier: Zlib
// The key of an encrypted file.
//
// A file is encrypted with the key of its plain name (the part after the
// last '\\' or '/'), which the block table does not keep: a lookup by name
// is the only moment the name is known, so the archive remembers the key
// for that block then. A stream settles its key once, before its first
// unit: the remembered key, or else the key of "(listfile)", which writers
// once used for every file; under BLOCK_KEY_ADJUSTED a name's key becomes
// (key + file_pos) ^ file_size. A sectored file whose encrypted
// sector-offset table does not decrypt to its known first word (the table's
// own size in bytes) under that key has its key recovered from the table.
#include "mpq/file_key.h"

#include "mpq/report.h"

#include <assert.h>
#include <stdlib.h>

void mpq_remember_key(MPQArchive *a, uint32_t index, const char *name) {
    if (index >= a->tables.block_count) return;
    if (!a->keys.known) {
        a->keys.known = (MPQKnownKey *)calloc(a->tables.block_count, sizeof(MPQKnownKey));
        // Its size is the archive's: without memory for it no key is
        // remembered (a read under the name's key fails as damage does),
        // and the lookup says why.
        if (!a->keys.known) {
            mpq_report_no_memory(a->name);
            return;
        }
    }
    a->keys.known[index].key = mpq_name_key(name);
    a->keys.known[index].known = 1;
}

int mpq_known_key(const MPQArchive *a, uint32_t index, uint32_t *key) {
    if (!a->keys.known || index >= a->tables.block_count || !a->keys.known[index].known) return 0;
    *key = a->keys.known[index].key;
    return 1;
}

// Finds the key that decrypts the first word of an encrypted sector-offset
// table to `first`, its known value. Each low byte of a key gives at most
// one candidate (see the cipher); a candidate must decrypt the second word
// to a plausible end of sector 0: past the table, and no longer than a
// sector that packing made a little larger.
static int recover_table_key(const uint32_t enc[2], uint32_t first, uint32_t sector_size,
                             uint32_t *key) {
    uint32_t longest = sector_size + sector_size / 8 + 64;
    uint32_t keys[256];
    uint32_t n = mpq_first_word_keys(enc[0], first, keys);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w[2] = {enc[0], enc[1]};
        mpq_decrypt(w, sizeof w, keys[i]);
        if (w[0] == first && w[1] > first && w[1] - first <= longest) {
            *key = keys[i];
            return 1;
        }
    }
    return 0;
}

// A name's key as the block uses it.
static uint32_t block_key(const MPQFile *f, uint32_t key) {
    const MPQBlockEntry *b = &f->archive->tables.block_table[f->block_index];
    if (b->flags & BLOCK_KEY_ADJUSTED) key = (key + b->file_pos) ^ b->file_size;
    return key;
}

uint32_t mpq_listfile_key(const MPQFile *f) {
    return block_key(f, mpq_hash_cstring("(listfile)", HASH_KEY));
}

// The key of the block's name: the one a lookup by name remembered, or else
// that of "(listfile)".
static uint32_t name_key(const MPQFile *f) {
    uint32_t key;
    if (!mpq_known_key(f->archive, f->block_index, &key)) return mpq_listfile_key(f);
    return block_key(f, key);
}

void mpq_settle_file_key(MPQFile *f, const uint32_t *enc_table, uint32_t first) {
    assert(f->flags & BLOCK_ENCRYPTED);
    f->file_key = name_key(f);
    if (!enc_table) return;
    uint32_t key = f->file_key - 1;
    uint32_t plain = mpq_decrypt_first_word(enc_table[0], key);
    // No name was seen, or the file was renamed after it was written. A
    // file of no sector has no end of sector 0 to tell the right key from
    // one that fits its first word by chance: its table must decrypt under
    // the name's key.
    if (plain != first && f->unit_count > 0 &&
        recover_table_key(enc_table, first, f->archive->sector_size, &key))
        f->file_key = key + 1;
}
