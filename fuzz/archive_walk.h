// SPDX-License-Identifier: Zlib
// The walk of one archive input that the archive fuzz targets share: the
// in-process host serves the input as a host stream, opens it through the
// opener the plugin registered, walks its names and reads its files, and
// aborts on any broken rule (archive_walk.cpp lists them).
//
// Header bytes 4 to 11 (the header size and archive size words, which the
// reader never looks at) steer the host, so the fuzzer can vary it without
// changing what the archive says:
// - all eight seed the generator of reads and seeks over the file streams;
// - byte 11 chooses the stream's layout (bits 0-6) and the host's reading
//   mode (bit 7, kExtendedBit: set, the archive is opened in the extended
//   reading);
// - under a sparse layout, bytes 8 to 10 give the split: the input's bytes
//   from the split on lie past the 4 GiB mark (at kSparseAt, or straddling
//   the mark from kStraddleAt), the stretch between reads as zeros.
#pragma once

#include "tools/format/format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace archive_walk {

enum : uint8_t {
    kFlat = 0,
    kSparse = 'S',   // the second part starts at 4 GiB
    kStraddle = 'T', // the second part starts 256 bytes before 4 GiB
    kLayoutMask = 0x7F,
    kExtendedBit = 0x80, // the extended reading mode
};
inline const uint64_t kSparseAt = 1ull << 32;
inline const uint64_t kStraddleAt = (1ull << 32) - 256;

struct Layout {
    uint64_t split;     // input bytes [0, split) lie at position 0
    uint64_t second_at; // stream position of input byte `split`
    bool extended;      // byte 11 bit 7
};

// The layout header bytes 8 to 11 of `data` choose. A split outside the
// input, or inside the header, gives the flat layout.
inline Layout layout_of(const uint8_t *data, size_t size) {
    Layout l{size, size, false};
    if (size < 12) return l;
    l.extended = (data[11] & kExtendedBit) != 0;
    const uint8_t tag = data[11] & kLayoutMask;
    const uint64_t split = data[8] | (uint64_t)data[9] << 8 | (uint64_t)data[10] << 16;
    if ((tag != kSparse && tag != kStraddle) || split < 32 || split > size) return l;
    l.split = split;
    l.second_at = tag == kSparse ? kSparseAt : kStraddleAt;
    return l;
}

// One input of a built archive whose bytes are `head` at 0 and `tail` at
// the position the layout `tag` places it.
inline std::vector<uint8_t> sparse_input(const std::vector<uint8_t> &head,
                                         const std::vector<uint8_t> &tail, uint8_t tag) {
    std::vector<uint8_t> v(head);
    v.insert(v.end(), tail.begin(), tail.end());
    const uint64_t split = head.size();
    v[8] = (uint8_t)split;
    v[9] = (uint8_t)(split >> 8);
    v[10] = (uint8_t)(split >> 16);
    v[11] = tag;
    return v;
}

// The length of the stream an input of `size` bytes in layout `l` gives.
inline uint64_t stream_length(const Layout &l, size_t size) {
    return l.split < size ? l.second_at + (size - l.split) : size;
}

// That stream as a reader of the format library: the input's bytes before
// the split at position 0, the rest at the layout's second position, zeros
// between.
inline mpqf::ReadAt stream_reader(const uint8_t *data, size_t size, const Layout &l) {
    return [data, size, l](uint64_t pos, void *dst, uint64_t len) -> uint64_t {
        const uint64_t end = stream_length(l, size);
        if (pos >= end) return 0;
        const uint64_t n = len < end - pos ? len : end - pos;
        uint8_t *out = static_cast<uint8_t *>(dst);
        for (uint64_t i = 0, chunk; i < n; i += chunk) {
            const uint64_t p = pos + i;
            if (p < l.split) {
                chunk = std::min(n - i, l.split - p);
                memcpy(out + i, data + p, chunk);
            } else if (p < l.second_at) {
                chunk = std::min(n - i, l.second_at - p);
                memset(out + i, 0, chunk);
            } else {
                chunk = n - i;
                memcpy(out + i, data + l.split + (p - l.second_at), chunk);
            }
        }
        return n;
    };
}

// The reading the plugin is given for layout `l`.
inline mpqf::Reading reading_of(const Layout &l) {
    return l.extended ? mpqf::Reading::Extended : mpqf::Reading::Plain;
}

// splitmix64: enough to spread a seed over reads, seeks and mutations.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

// Runs one input through the plugin; aborts on a broken rule.
void run_archive(const uint8_t *data, size_t size);

} // namespace archive_walk
