// The list file and the walks over it.
//
// An archive keeps only hashes of its names; the names come from an
// optional text file in it, "(listfile)": names separated by runs of
// carriage returns, line feeds and semicolons, ended by a NUL wherever one
// stands. It is read whole at opening, with every backslash turned into a
// slash. Names are offered to the host only from this text, and each is
// looked up by name first, which also lets the archive remember the key of
// an encrypted file.
//
// Wildcards: '?' takes any one character; '*' takes characters up to, not
// including, the first slash or the first character equal to the pattern
// character after it (later ones are never tried); letters compare without
// regard to ASCII case.
#include "mpq/file.h"

#include "plugin/plugin.h"

#include <stdlib.h>
#include <string.h>

enum {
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
    const MPQBlockEntry *b = &a->block_table[index];
    uint64_t pos = mpq_block_pos(a, index);
    if (b->file_size > LISTFILE_MAX_SIZE || pos > a->file_length) return 0;
    uint64_t rest = a->file_length - pos;
    if (!(b->flags & (BLOCK_IMPLODED | BLOCK_COMPRESSED))) return b->file_size <= rest;
    uint64_t stored = b->stored_size < rest ? b->stored_size : rest;
    return b->file_size <= stored ||
           b->file_size <= mpq_unpack_bound(b->flags, stored, a->extended);
}

void mpq_load_listfile(MPQArchive *a) {
    FileLocation loc;
    if (!MPQ_FindFile(&a->funcs, &loc, "(listfile)", nullptr)) return;
    if (!listfile_plausible(a, (uint32_t)loc.index)) return;
    uint64_t len = loc.len;
    char *text = (char *)malloc(len + 2);
    if (!text) {
        mpq_out_of_memory();
        return;
    }
    text[0] = 0;
    text[len] = 0;
    text[len + 1] = 0;
    a->listfile = text;
    MPQ_ReadFile(&a->funcs, &loc, text);
    for (char *p = text; *p; p++)
        if (*p == '\\') *p = '/';
}

void MPQ_BuildHash(ArchiveFuncs *archive, int32_t tag, AddFileCallback callback) {
    MPQArchive *a = (MPQArchive *)archive;
    if (!a->listfile) return;
    char name[NAME_BUFFER];
    const char *p = a->listfile;
    for (;;) {
        while (is_separator(*p))
            p++;
        if (!*p) return;
        size_t len = entry_length(p);
        if (len <= BUILDHASH_MAX_NAME) {
            memcpy(name, p, len);
            name[len] = 0;
            FileLocation loc;
            if (MPQ_FindFile(archive, &loc, name, nullptr))
                callback(tag, name, nullptr, &a->block_table[loc.index]);
        }
        p += len;
    }
}

// Matches one list-file entry (ended by a separator or NUL) against a
// wildcard.
static int wildcard_match(const char *entry, const char *pattern) {
    const char *e = entry, *p = pattern;
    for (;;) {
        if (ends_entry(*e)) {
            while (*p == '*')
                p++;
            return *p == 0;
        }
        if (*p == '?') {
            e++;
            p++;
        } else if (*p == '*') {
            if (*e == '/' || *e == '\\' || fold(*e) == fold(p[1]))
                p++; // the '*' ends here; this character meets the rest
            else
                e++;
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
    if (!a->listfile) return 1;
    int32_t result = 1;
    const char *p = a->listfile;
    if (!*p) return 1;
    char name[NAME_BUFFER];
    // The first entry starts at the first byte: a leading separator makes
    // an empty first entry.
    for (;;) {
        size_t len = entry_length(p);
        if (wildcard_match(p, pattern) && len <= ENUMERATE_MAX_NAME) {
            memcpy(name, p, len);
            name[len] = 0;
            FileLocation loc;
            uint64_t size = MPQ_FindFile(archive, &loc, name, nullptr) ? loc.len : 0;
            result = callback(name, size, 0, context, archive);
        }
        p += len;
        while (is_separator(*p))
            p++;
        if (!*p) return result;
        if (result == 0) return 0;
    }
}
