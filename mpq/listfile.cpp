// SPDX-License-Identifier: Zlib
// The list file and the walks over it.
//
// An archive keeps only hashes of its names; the names come from an
// optional text file in it, "(listfile)": names separated by runs of
// carriage returns, line feeds and semicolons, ended by a NUL wherever one
// stands. It is read whole at opening, with every backslash turned into a
// slash, and split into its entries once: the walks step through the text
// by that array, and each entry keeps the block its lookup found, so a name
// is probed once for the archive's life. An entry is one word (archive.h),
// so the entries take at most twice the text's bytes, whatever the names. Names are offered to the
// host only from this text; each offer reports the file as a lookup by name does, which also lets
// the archive remember the key of an encrypted file.
//
// The walks differ at the start: BuildHash skips separators there, while
// EnumerateFiles takes the text's first byte as the start of its first
// entry, an empty one when the text begins with a separator. That empty
// entry is kept first in the array, and BuildHash passes over it.
//
// Wildcards: '?' takes any one character; '*' takes characters up to, not
// including, the first slash or the first character equal to the pattern
// character after it (later ones are never tried); letters compare without
// regard to ASCII case.
#include "mpq/listfile.h"

#include "mpq/lookup.h"
#include "mpq/report.h"
#include "mpq/stream.h"
#include "mpq/unpack.h"

#include <emmintrin.h>
#include <assert.h>
#include <stdlib.h>
#include <string.h>

enum {
    // Zero bytes after the text's two closing ones, so that a wildcard's
    // scan may read 16 bytes from anywhere in an entry.
    TEXT_PADDING = 16,
    NAME_BUFFER = 128,
    BUILDHASH_MAX_NAME = 127, // longer entries are passed over
    ENUMERATE_MAX_NAME = 126,
};

static inline int is_separator(char c) {
    return c == '\r' || c == '\n' || c == ';';
}

static inline int ends_entry(char c) {
    return c == 0 || is_separator(c);
}

static inline size_t entry_length(const char *p) {
    size_t n = 0;
    while (!ends_entry(p[n]))
        n++;
    return n;
}

static inline unsigned char fold(char c) {
    unsigned char u = (unsigned char)c;
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

// The list file is read into a buffer of its stated size, so the size is
// bounded first, by no more than a read of it would check: its stored bytes
// (those of the block, and never more than the archive holds from its
// position on) must be able to hold or unpack to it. Nor is one beyond
// LISTFILE_MAX_SIZE read: a packed unit may truly unpack a thousandfold, so a
// small archive could otherwise claim a buffer of gigabytes, while the names
// of the largest archives in use take a few megabytes.
static const uint64_t LISTFILE_MAX_SIZE = 64u << 20;

static int listfile_plausible(const MPQArchive *a, uint32_t index) {
    const MPQBlockEntry *b = &a->tables.block_table[index];
    uint64_t pos = mpq_block_pos(a, index);
    if (b->file_size > LISTFILE_MAX_SIZE || pos > a->file_length) return 0;
    uint64_t rest = a->file_length - pos;
    if (!(b->flags & (BLOCK_IMPLODED | BLOCK_COMPRESSED))) return b->file_size <= rest;
    uint64_t stored = b->stored_size < rest ? b->stored_size : rest;
    return b->file_size <= stored || b->file_size <= mpq_unpack_bound(b->flags, stored, a->reading);
}

// Where the next entry a walk takes starts, from `p` on: past separators
// and past names longer than BUILDHASH_MAX_NAME; at the text's end, its NUL.
static const char *skip_to_entry(const char *p) {
    for (;;) {
        while (is_separator(*p))
            p++;
        size_t len = entry_length(p);
        if (len <= BUILDHASH_MAX_NAME) return p;
        p += len;
    }
}

// The first entry: the empty one at the text's start, or the first name.
static const char *first_entry(const char *text) {
    return is_separator(*text) ? text : skip_to_entry(text);
}

static inline uint32_t entry_len(MPQListEntry e) {
    return e & ((1u << LIST_LENGTH_BITS) - 1);
}

// Where the entry after `e`, which starts at `p`, starts; a long gap is
// scanned out of line.
__attribute__((noinline)) static const char *skip_long_gap(const char *p) {
    return skip_to_entry(p);
}
static inline const char *next_entry(const char *p, MPQListEntry e) {
    p += entry_len(e);
    uint32_t gap = (e >> LIST_GAP_SHIFT) & 3;
    if (__builtin_expect(gap == LIST_GAP_SCAN, 0)) return skip_long_gap(p);
    return p + gap;
}

// Splits `text` into its entries of up to BUILDHASH_MAX_NAME bytes (longer
// ones are never offered), writing them to `out` when given; returns how
// many there are. Each but an empty first one takes a byte and ends at a
// separator or the text's end, so there are at most half the text's bytes
// and two more.
static uint32_t split_entries(const char *text, MPQListEntry *out) {
    uint32_t n = 0;
    // The empty first entry stands at a separator, every other at a name.
    for (const char *p = first_entry(text), *next; *p; p = next, n++) {
        size_t len = entry_length(p);
        next = skip_to_entry(p + len);
        uint64_t gap = (uint64_t)(next - (p + len));
        if (out)
            out[n] = (uint32_t)len | (uint32_t)(gap < LIST_GAP_SCAN ? gap : (uint64_t)LIST_GAP_SCAN)
                                         << LIST_GAP_SHIFT;
    }
    return n;
}

int mpq_load_listfile(MPQArchive *a) {
    FileLocation loc;
    if (!MPQ_FindFile(&a->funcs, &loc, "(listfile)", nullptr)) return 1;
    if (!listfile_plausible(a, (uint32_t)loc.index)) return 1;
    uint64_t len = loc.len;
    // Both sizes are the archive's: without memory for them the opening fails.
    char *text = (char *)malloc(len + 2 + TEXT_PADDING);
    if (!text) return 0;
    text[0] = 0;
    memset(text + len, 0, 2 + TEXT_PADDING);
    a->list.text = text;
    MPQ_ReadFile(&a->funcs, &loc, text);
    for (char *p = text; *p; p++)
        if (*p == '\\') *p = '/';
    uint32_t n = split_entries(text, nullptr);
    if (n == 0) return 1;
    assert(n <= len / 2 + 2);
    MPQListEntry *entries = (MPQListEntry *)malloc((size_t)n * sizeof(MPQListEntry));
    if (!entries) return 0; // the text is the archive's, freed with it
    [[maybe_unused]] uint32_t written = split_entries(text, entries);
    assert(written == n); // the second pass writes what the first counted
    a->list.entries = entries;
    a->list.count = n;
    return 1;
}

// Copies the entry `e` at `from` into `name` with its NUL and reports its
// file as a lookup of that name does (`loc` when given): 1 when the name
// finds a file that can be read, its block in `*block`. The lookup's probe
// runs once per entry.
static int32_t admit_entry(MPQArchive *a, MPQListEntry *e, const char *from, char name[NAME_BUFFER],
                           FileLocation *loc, uint32_t *block) {
    // 16 bytes at a time: a name is short, and the text's padding covers
    // what the last piece reads past the entry.
    static_assert(NAME_BUFFER % 16 == 0 && BUILDHASH_MAX_NAME < NAME_BUFFER);
    const uint32_t length = entry_len(*e);
    for (uint32_t i = 0; i < length; i += 16)
        _mm_storeu_si128((__m128i *)(name + i), _mm_loadu_si128((const __m128i *)(from + i)));
    name[length] = 0;
    uint32_t memo = *e >> LIST_BLOCK_SHIFT;
    if (__builtin_expect(memo >= LIST_BLOCK_FIRST, 1)) {
        *block = memo - LIST_BLOCK_FIRST;
        return mpq_admit_block(a, loc, *block, name);
    }
    int64_t found;
    if (memo == LIST_BLOCK_UNKNOWN) {
        found = mpq_lookup_block(a, name);
        if (found < 0)
            memo = LIST_BLOCK_NONE;
        else if ((uint64_t)found + LIST_BLOCK_FIRST < LIST_BLOCK_LIMIT)
            memo = (uint32_t)found + LIST_BLOCK_FIRST;
        *e |= memo << LIST_BLOCK_SHIFT;
    } else {
        found = -1; // LIST_BLOCK_NONE
    }
    if (found < 0) return 0;
    *block = (uint32_t)found;
    return mpq_admit_block(a, loc, *block, name);
}

void MPQ_BuildHash(ArchiveFuncs *archive, int32_t tag, AddFileCallback callback) {
    MPQArchive *a = (MPQArchive *)archive;
    char name[NAME_BUFFER];
    const char *p = a->list.text ? first_entry(a->list.text) : nullptr;
    for (uint32_t i = 0; i < a->list.count; i++) {
        MPQListEntry *e = &a->list.entries[i];
        const char *at = p;
        p = next_entry(p, *e);
        if (entry_len(*e) == 0) continue; // the empty first entry of the enumeration
        uint32_t block;
        if (admit_entry(a, e, at, name, nullptr, &block))
            callback(tag, name, nullptr, &a->tables.block_table[block]);
    }
}
// Where a '*' followed by the character `stop` (folded) ends in [e, end):
// at the first slash or character that folds to `stop`, else at end.
// Fast path: 16 bytes at a time, which may read up to 15 bytes past end
// (entries lie in the text, which has TEXT_PADDING bytes after it).
static inline const char *star_end(const char *e, const char *end, unsigned char stop) {
    const unsigned char upper = stop >= 'a' && stop <= 'z' ? stop - ('a' - 'A') : stop;
    const __m128i slash = _mm_set1_epi8('/'), lo = _mm_set1_epi8((char)stop),
                  hi = _mm_set1_epi8((char)upper);
    for (; e < end; e += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)e);
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, slash),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, lo), _mm_cmpeq_epi8(v, hi)));
        unsigned m = (unsigned)_mm_movemask_epi8(hit);
        if (m) {
            const char *at = e + __builtin_ctz(m);
            return at < end ? at : end;
        }
    }
    return end;
}

// Matches one list-file entry of `len` bytes against a wildcard. The text
// holds no backslash, and an entry no separator or NUL.
static int wildcard_match(const char *e, size_t len, const char *p) {
    const char *end = e + len;
    for (;;) {
        if (e == end) {
            while (*p == '*')
                p++;
            return *p == 0;
        }
        if (*p == '?') {
            e++;
            p++;
        } else if (*p == '*') {
            // The '*' takes characters up to a slash or the character after it.
            e = star_end(e, end, fold(p[1]));
            p++;
        } else {
            if (fold(*p) != fold(*e)) return 0;
            e++;
            p++;
        }
    }
}

int32_t MPQ_EnumerateFiles(ArchiveFuncs *archive, const char *pattern, EnumerateCallback callback,
                           void *context) {
    MPQArchive *a = (MPQArchive *)archive;
    int32_t result = 1;
    char name[NAME_BUFFER];
    const char *p = a->list.text ? first_entry(a->list.text) : nullptr;
    for (uint32_t i = 0; i < a->list.count; i++) {
        MPQListEntry *e = &a->list.entries[i];
        const char *at = p;
        p = next_entry(p, *e);
        if (entry_len(*e) > ENUMERATE_MAX_NAME || !wildcard_match(at, entry_len(*e), pattern))
            continue;
        FileLocation loc;
        uint32_t block;
        uint64_t size = admit_entry(a, e, at, name, &loc, &block) ? loc.len : 0;
        result = callback(name, size, 0, context, archive);
        if (result == 0) return 0;
    }
    return result;
}
