// SPDX-License-Identifier: Zlib
// Reading the archive's host stream. A host stream's readbytes takes a
// 32-bit signed count and may deliver less than asked; a read of more is
// asked in pieces of at most 1 GiB, and a host that delivers more than
// asked is not believed.
#include "mpq/host_io.h"

uint64_t mpq_read_upto(VFSStream *s, void *dst, uint64_t len) {
    uint8_t *out = (uint8_t *)dst;
    uint64_t done = 0;
    while (done < len) {
        uint64_t rest = len - done;
        int32_t ask = rest > (1u << 30) ? (int32_t)(1u << 30) : (int32_t)rest;
        int32_t got = s->readbytes(s, out + done, ask);
        if (got <= 0) break;
        if (got > ask) got = ask; // never trust a host with more than was asked
        done += (uint32_t)got;
    }
    return done;
}

uint64_t mpq_read_at(void *stream, uint64_t pos, void *dst, uint64_t len) {
    VFSStream *s = (VFSStream *)stream;
    s->seek(s, pos);
    return mpq_read_upto(s, dst, len);
}
