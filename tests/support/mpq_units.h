// SPDX-License-Identifier: Zlib
// The units of one file in an archive the common MPQ tool (smpq) wrote, and
// the chain that undoes the Huffman, ADPCM and sparse stages of a unit, for
// the tests and benchmarks of those decoders. Archives of format 0 with the
// header at 0; files sectored or single-unit, not encrypted, no sector
// checksums (what `smpq -c -M 1 -C METHOD [-U]` writes).
#pragma once

#include "tools/format/format.h"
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

// The units of `name`; false with `err` set when the archive is not of that
// kind or does not hold the name.
inline bool read_units(const Bytes &ar, const std::string &name, std::vector<Unit> &units,
                       std::string &err) {
    units.clear();
    const mpqf::ReadAt read = mpqf::read_memory(ar.data(), ar.size());
    mpqf::Found f;
    const mpqf::FindResult r = mpqf::find_archive(read, ar.size(), mpqf::Reading::Plain, f);
    if (r == mpqf::FindResult::NoArchive) {
        err = "not an archive with its header at 0";
        return false;
    }
    if (r != mpqf::FindResult::Found) {
        err = "tables outside the archive";
        return false;
    }
    const uint32_t a = mpqf::hash_string(name, mpqf::HASH_CHECK_A);
    const uint32_t b = mpqf::hash_string(name, mpqf::HASH_CHECK_B);
    for (const mpqf::HashEntry &h : f.hash) {
        if (h.check_a != a || h.check_b != b) continue;
        if (h.block_index >= f.block_count) break;
        const mpqf::BlockEntry &e = f.blocks[h.block_index];
        if (e.flags & (mpqf::F_ENCRYPTED | mpqf::F_SECTOR_CRC | mpqf::F_IMPLODED)) {
            err = "an encrypted, checksummed or imploded file";
            return false;
        }
        const uint64_t pos = mpqf::block_pos(f, h.block_index);
        if (pos + e.stored_size > ar.size()) break;
        std::vector<mpqf::Unit> where;
        if (!mpqf::read_units(read, pos, e, f.sector_size, 0, where)) {
            err = "a sector outside the archive";
            return false;
        }
        for (const mpqf::Unit &u : where) {
            if (u.at + u.stored > ar.size()) {
                err = "a sector outside the archive";
                return false;
            }
            units.push_back(
                {Bytes(ar.begin() + long(u.at), ar.begin() + long(u.at + u.stored)), u.plain});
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
