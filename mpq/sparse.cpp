/*
 * A decoder that refuses every input with -1.
 */
#include "mpq/sparse.h"

// Reads and writes neither buffer, whatever the lengths.
long mpq_sparse_decode(unsigned char *, size_t, const unsigned char *, size_t) {
    return -1;
}
