/*
 * Answers every decode call with -1, leaving both buffers untouched.
 */
#include "mpq/adpcm.h"

long mpq_adpcm_decode(unsigned char *, size_t, const unsigned char *, size_t, int) {
    return -1;
}
