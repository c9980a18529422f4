// MD5 message digest (RFC 1321), for the MD5 entries of "(attributes)":
// mpqhost checks them, the archive builder writes them. A library of its
// own (mpq_md5), below both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace md5 {

struct State {
    uint32_t abcd[4];
    uint64_t length; // bytes taken so far
    uint8_t block[64];
};

void init(State &s);
void update(State &s, const void *data, size_t size);
void finish(State &s, uint8_t digest[16]);

// The digest of one buffer.
void digest(const void *data, size_t size, uint8_t out[16]);

} // namespace md5
