// The units of one file in an archive the common MPQ tool (smpq) wrote, and
// the chain that undoes the Huffman, ADPCM and sparse stages of a unit, for
// the tests and benchmarks of those decoders. Archives of format 0 with the
// header at 0; files sectored or single-unit, not encrypted, no sector
// checksums (what `smpq -c -M 1 -C METHOD [-U]` writes).
#pragma once

#include "tools/format/writer.h"
#include "codecs/adpcm.h"
#include "codecs/huffman.h"
#include "codecs/sparse.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mpqunits {

using Bytes = std::vector<uint8_t>;

struct Unit {
    Bytes stored;    // as it lies in the archive; mask byte first when packed
    size_t expected; // the sector size, or what is left of the file
};

inline uint32_t le32(const Bytes &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// The units of `name`; false with `err` set when the archive is not of that
// kind or does not hold the name.
inline bool read_units(const Bytes &ar, const std::string &name, std::vector<Unit> &units,
                       std::string &err) {
    units.clear();
    if (ar.size() < 32 || le32(ar, 0) != 0x1A51504D) {
        err = "not an archive with its header at 0";
        return false;
    }
    const uint32_t sector = 512u << (ar[14] | ar[15] << 8);
    const uint64_t hash_pos = le32(ar, 16), block_pos = le32(ar, 20);
    const uint64_t hash_n = le32(ar, 24), block_n = le32(ar, 28);
    if (hash_pos + 16 * hash_n > ar.size() || block_pos + 16 * block_n > ar.size()) {
        err = "tables outside the archive";
        return false;
    }
    Bytes hashes(ar.begin() + hash_pos, ar.begin() + hash_pos + 16 * hash_n);
    Bytes blocks(ar.begin() + block_pos, ar.begin() + block_pos + 16 * block_n);
    mpqf::decrypt(hashes.data(), hashes.size(), mpqf::hash_string("(hash table)", 3));
    mpqf::decrypt(blocks.data(), blocks.size(), mpqf::hash_string("(block table)", 3));
    const uint32_t a = mpqf::hash_string(name, 1), b = mpqf::hash_string(name, 2);
    for (uint32_t i = 0; i < hash_n; i++) {
        if (le32(hashes, 16 * i) != a || le32(hashes, 16 * i + 4) != b) continue;
        const uint32_t blk = le32(hashes, 16 * i + 12);
        if (blk >= block_n) break;
        const uint64_t pos = le32(blocks, 16 * blk), stored = le32(blocks, 16 * blk + 4);
        const uint32_t size = le32(blocks, 16 * blk + 8), flags = le32(blocks, 16 * blk + 12);
        if (flags & (mpqf::F_ENCRYPTED | mpqf::F_SECTOR_CRC | mpqf::F_IMPLODED)) {
            err = "an encrypted, checksummed or imploded file";
            return false;
        }
        if (pos + stored > ar.size()) break;
        if (flags & mpqf::F_SINGLE_UNIT) {
            units.push_back({Bytes(ar.begin() + pos, ar.begin() + pos + stored), size});
            return true;
        }
        const uint64_t n = (uint64_t(size) + sector - 1) / sector;
        if (pos + 4 * (n + 1) > ar.size()) break;
        for (uint32_t k = 0; k < n; k++) {
            uint64_t from = pos + le32(ar, pos + 4 * k), to = pos + le32(ar, pos + 4 * k + 4);
            if (from > to || to > ar.size()) {
                err = "a sector outside the archive";
                return false;
            }
            units.push_back({Bytes(ar.begin() + from, ar.begin() + to),
                             std::min<size_t>(sector, size - size_t(k) * sector)});
        }
        return true;
    }
    err = name + " is not in the archive";
    return false;
}

// Undoes a unit's stages the way a reader does, each given the unit's
// expected length as its capacity: Huffman, then ADPCM (stereo, mono), then
// sparse. `out` and `scratch` have room for the expected length each; the
// stages take turns writing into them so that the last one writes `out`.
// Returns the length, or -1 for a stage that failed or a method outside
// these three. A unit stored at full length is kept as it is.
inline long unpack_to(const Unit &u, uint8_t *out, uint8_t *scratch) {
    if (u.stored.size() == u.expected) {
        std::copy(u.stored.begin(), u.stored.end(), out);
        return long(u.expected);
    }
    const unsigned mask = u.stored.at(0);
    const unsigned order[] = {0x01, 0x80, 0x40, 0x20};
    int stages = 0;
    for (unsigned bit : order)
        stages += (mask & bit) != 0;
    if (stages == 0 || (mask & ~0xE1u)) return -1;
    const uint8_t *in = u.stored.data() + 1;
    size_t in_len = u.stored.size() - 1;
    uint8_t *bufs[2] = {out, scratch};
    for (unsigned bit : order) {
        if (!(mask & bit)) continue;
        uint8_t *dst = bufs[--stages % 2];
        const size_t cap = u.expected;
        CodecOutput o;
        CodecResult r = bit == 0x01 ? mpq_huffman_decode(dst, cap, in, in_len, &o)
                        : bit == 0x20
                            ? mpq_sparse_decode(dst, cap, in, in_len, &o)
                            : mpq_adpcm_decode(dst, cap, in, in_len, bit == 0x80 ? 2 : 1, &o);
        if (r != CODEC_SUCCESS) return -1;
        in = dst;
        in_len = o.produced;
    }
    return long(in_len);
}

inline bool unpack(const Unit &u, Bytes &out) {
    Bytes scratch(std::max<size_t>(u.expected, 1));
    out.resize(scratch.size());
    long r = unpack_to(u, out.data(), scratch.data());
    if (r < 0) return false;
    out.resize(size_t(r));
    return true;
}

} // namespace mpqunits
