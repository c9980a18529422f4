/*
 * Answers every call with -1, the failure result, leaving both buffers untouched.
 */
#include "mpq/huffman.h"

long mpq_huffman_decode(unsigned char *, size_t, const unsigned char *, size_t) {
    return -1;
}
