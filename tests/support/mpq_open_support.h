// SPDX-License-Identifier: Zlib
// Hand-laid archives for the opening and lookup tests: headers and tables
// placed field by field from the format's description, apart from both the
// plugin and the test archive builder's layout, so that the three can check
// one another. The name hash and the cipher are the builder's, which its
// own tests anchor to worked values and tables spelled out byte by byte.
//
// Format facts used here: a 32-byte header at position 0 ("MPQ\x1A",
// header size, archive size, 16-bit format version, 16-bit sector shift,
// hash and block table positions, hash and block table counts), a 16-byte
// extension after it for nonzero versions (the high 16 bits of the two
// positions at 40 and 42), and two tables of 16-byte entries encrypted with
// the key of "(hash table)" and "(block table)".
#pragma once

#include "tools/format/content.h"
#include "tools/format/writer.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace open_support {

inline const uint32_t HASH_TABLE_KEY = 0xC3AF3770;  // "(hash table)"
inline const uint32_t BLOCK_TABLE_KEY = 0xEC83B3A3; // "(block table)"

// ---------------------------------------------------------------- bytes

inline void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}
using mpqf::bytes_of;

// ---------------------------------------------------------------- tables

struct HashEnt {
    uint32_t check_a = 0xFFFFFFFF, check_b = 0xFFFFFFFF;
    uint16_t locale = 0xFFFF, platform = 0xFFFF;
    uint32_t block = 0xFFFFFFFF; // never used
};
struct BlockEnt {
    uint32_t pos = 0, stored = 0, size = 0, flags = 0;
};

const uint32_t EMPTY = 0xFFFFFFFF;
const uint32_t DELETED = 0xFFFFFFFE;
const uint32_t F_EXISTS = 0x80000000;
const uint32_t F_ENCRYPTED = 0x00010000;
const uint32_t F_PATCH = 0x00100000;

inline HashEnt entry_for(const std::string &name, uint32_t block, uint16_t locale = 0) {
    HashEnt e;
    e.check_a = mpqf::hash_string(name, 1);
    e.check_b = mpqf::hash_string(name, 2);
    e.locale = locale;
    e.platform = 0;
    e.block = block;
    return e;
}
inline uint32_t slot_of(const std::string &name, size_t count) {
    return mpqf::hash_string(name, 0) % (uint32_t)count;
}
// Puts `e` into the first never-used slot from `from` on, wrapping.
inline uint32_t place(std::vector<HashEnt> &t, uint32_t from, const HashEnt &e) {
    for (size_t n = 0; n < t.size(); n++) {
        uint32_t i = (uint32_t)((from + n) % t.size());
        if (t[i].block == EMPTY) {
            t[i] = e;
            return i;
        }
    }
    return 0xFFFFFFFF;
}
inline uint32_t place(std::vector<HashEnt> &t, const std::string &name, uint32_t block,
                      uint16_t locale = 0) {
    return place(t, slot_of(name, t.size()), entry_for(name, block, locale));
}

inline std::vector<uint8_t> hash_bytes(const std::vector<HashEnt> &t) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < t.size(); i++) {
        put32(b, i * 16, t[i].check_a);
        put32(b, i * 16 + 4, t[i].check_b);
        put16(b, i * 16 + 8, t[i].locale);
        put16(b, i * 16 + 10, t[i].platform);
        put32(b, i * 16 + 12, t[i].block);
    }
    mpqf::encrypt(b.data(), b.size(), HASH_TABLE_KEY);
    return b;
}
inline std::vector<uint8_t> block_bytes(const std::vector<BlockEnt> &t) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < t.size(); i++) {
        put32(b, i * 16, t[i].pos);
        put32(b, i * 16 + 4, t[i].stored);
        put32(b, i * 16 + 8, t[i].size);
        put32(b, i * 16 + 12, t[i].flags);
    }
    mpqf::encrypt(b.data(), b.size(), BLOCK_TABLE_KEY);
    return b;
}

inline std::vector<uint8_t> header(uint16_t version, uint16_t shift, uint32_t hash_pos,
                                   uint32_t block_pos, uint32_t hash_count, uint32_t block_count,
                                   uint32_t archive_size = 0) {
    std::vector<uint8_t> h = {'M', 'P', 'Q', 0x1A};
    put32(h, 4, version ? 44 : 32);
    put32(h, 8, archive_size);
    put16(h, 12, version);
    put16(h, 14, shift);
    put32(h, 16, hash_pos);
    put32(h, 20, block_pos);
    put32(h, 24, hash_count);
    put32(h, 28, block_count);
    return h;
}

// A hand-laid archive: header (48 bytes with the extension for nonzero
// versions), the files' bytes one after another, the hash table, then the
// block table. Files are stored as they are; `flags` are the caller's.
struct Layout {
    uint16_t version = 0;
    uint16_t shift = 3;
    std::vector<HashEnt> hash;
    std::vector<BlockEnt> block;
    std::vector<uint8_t> data;

    size_t data_start() const { return version ? 48 : 32; }
    // Appends a file's bytes and a block entry for them; returns its index.
    uint32_t add_file(const std::vector<uint8_t> &bytes, uint32_t flags = F_EXISTS) {
        BlockEnt b;
        b.pos = (uint32_t)(data_start() + data.size());
        b.stored = b.size = (uint32_t)bytes.size();
        b.flags = flags;
        data.insert(data.end(), bytes.begin(), bytes.end());
        block.push_back(b);
        return (uint32_t)block.size() - 1;
    }
};

struct Built {
    std::vector<uint8_t> bytes;
    uint32_t hash_pos, block_pos;
};

inline Built lay_out(const Layout &l) {
    Built out;
    out.hash_pos = (uint32_t)(l.data_start() + l.data.size());
    out.block_pos = out.hash_pos + (uint32_t)l.hash.size() * 16;
    uint32_t end = out.block_pos + (uint32_t)l.block.size() * 16;
    out.bytes = header(l.version, l.shift, out.hash_pos, out.block_pos, (uint32_t)l.hash.size(),
                       (uint32_t)l.block.size(), end);
    out.bytes.resize(l.data_start(), 0);
    out.bytes.insert(out.bytes.end(), l.data.begin(), l.data.end());
    auto h = hash_bytes(l.hash);
    auto b = block_bytes(l.block);
    out.bytes.insert(out.bytes.end(), h.begin(), h.end());
    out.bytes.insert(out.bytes.end(), b.begin(), b.end());
    return out;
}

} // namespace open_support
