// SPDX-License-Identifier: Zlib
// A host stream over bytes in memory, the one every host-side test program
// uses: the test host, the in-process host of the fuzz targets and the
// benchmarks, and tests that hand a stream to the opener themselves.
//
// The bytes from position 0 are a copy the stream owns (`data`) or a view
// of the caller's (`view`); more bytes can be placed at positions past them
// (`regions`, which do not overlap), and the stream can have a length of
// its own, so an archive of many gigabytes costs only its real contents.
// Everything in the length that nothing holds reads as zeros. The stream
// counts what is done to it and can be made to misbehave the way a file on
// a bad disk or a pipe does: short reads, and a stretch [cut_at, cut_end)
// that reads cannot get past. close() only counts; the stream stays its
// creator's.
#pragma once

#include "mpq_plugin/host.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace test_support {

struct MemStream {
    mpq_plugin::VFSStream vfs; // first: a MemStream* is a VFSStream*
    std::vector<uint8_t> data;
    const uint8_t *view = nullptr; // when set, the bytes at 0 instead of `data`
    uint64_t view_size = 0;
    std::map<uint64_t, std::vector<uint8_t>> regions;
    uint64_t length = 0; // when not 0, the stream's length (else that of the bytes at 0)
    uint64_t pos = 0;

    int reads = 0;           // readbytes calls
    uint64_t bytes_read = 0; // bytes delivered in all
    int seeks = 0;
    int closes = 0;
    int negative_reads = 0; // readbytes calls with a negative count (answered -1)

    // At most this many bytes per read (a short read); -1: no limit.
    int32_t max_read = -1;
    // A read that would deliver a byte in [cut_at, cut_end):
    //   Fail: returns -1, delivers nothing and leaves the position alone;
    //   Short: delivers what lies before cut_at (0 bytes from inside);
    //   ShortThenFail: delivers what lies before cut_at, -1 from inside.
    enum class Cut { Fail, Short, ShortThenFail };
    uint64_t cut_at = UINT64_MAX, cut_end = UINT64_MAX;
    Cut cut = Cut::Fail;
    // A seek past the end returns 0; it moves the position unless this is set.
    bool seek_past_end_stays = false;
    // With `logging`, every read, seek and getlen is recorded.
    struct Op {
        char kind; // 'r' read, 's' seek, 'l' getlen
        uint64_t pos;
        int64_t count, got;
    };
    bool logging = false;
    std::vector<Op> log;

    MemStream() { bind(); }
    explicit MemStream(std::vector<uint8_t> bytes) : data(std::move(bytes)) { bind(); }
    MemStream(const uint8_t *bytes, uint64_t size) : view(bytes), view_size(size) { bind(); }
    // The operations find the stream by the address of `vfs`, so a copy
    // works where it lies.
    MemStream(const MemStream &) = default;
    MemStream &operator=(const MemStream &) = default;

    mpq_plugin::VFSStream *stream() { return &vfs; }
    const uint8_t *base() const { return view ? view : data.data(); }
    uint64_t base_size() const { return view ? view_size : data.size(); }
    uint64_t size() const { return length ? length : base_size(); }

    // Copies the bytes at [at, at + n) of the stream, all inside size().
    void copy_out(uint64_t at, uint8_t *out, uint64_t n) const {
        if (n == 0) return;
        const uint64_t end = at + n;
        if (regions.empty() && end <= base_size()) {
            memcpy(out, base() + at, n);
            return;
        }
        memset(out, 0, n);
        auto overlay = [&](uint64_t from_pos, const uint8_t *bytes, uint64_t count) {
            uint64_t from = std::max(from_pos, at), to = std::min(from_pos + count, end);
            if (from < to) memcpy(out + (from - at), bytes + (from - from_pos), to - from);
        };
        overlay(0, base(), base_size());
        auto it = regions.upper_bound(at);
        if (it != regions.begin()) --it;
        for (; it != regions.end() && it->first < end; ++it)
            overlay(it->first, it->second.data(), it->second.size());
    }

  private:
    static MemStream *self(mpq_plugin::VFSStream *s) { return reinterpret_cast<MemStream *>(s); }
    void note(char kind, uint64_t at, int64_t count, int64_t got) {
        if (logging) log.push_back({kind, at, count, got});
    }
    int32_t read(uint8_t *buffer, int32_t count) {
        reads++;
        if (count < 0) {
            negative_reads++;
            note('r', pos, count, -1);
            return -1;
        }
        uint64_t avail = pos < size() ? size() - pos : 0;
        uint64_t n = std::min<uint64_t>((uint64_t)count, avail);
        if (max_read >= 0) n = std::min<uint64_t>(n, (uint64_t)max_read);
        if (n > 0 && pos + n > cut_at && pos < cut_end) {
            if (cut == Cut::Fail || (cut == Cut::ShortThenFail && pos >= cut_at)) {
                note('r', pos, count, -1);
                return -1;
            }
            n = pos < cut_at ? cut_at - pos : 0;
        }
        copy_out(pos, buffer, n);
        note('r', pos, count, (int64_t)n);
        pos += n;
        bytes_read += n;
        return (int32_t)n;
    }
    void bind() {
        vfs.readbytes = [](mpq_plugin::VFSStream *s, void *buffer, int32_t count) -> int32_t {
            return self(s)->read((uint8_t *)buffer, count);
        };
        vfs.writebytes = [](mpq_plugin::VFSStream *, const void *, int32_t) -> int32_t {
            return 0;
        };
        vfs.seek = [](mpq_plugin::VFSStream *s, uint64_t to) -> int32_t {
            MemStream *m = self(s);
            m->seeks++;
            m->note('s', to, 0, 0);
            if (to > m->size() && m->seek_past_end_stays) return 0;
            m->pos = to;
            return to <= m->size() ? 1 : 0;
        };
        vfs.tell = [](mpq_plugin::VFSStream *s) -> uint64_t { return self(s)->pos; };
        vfs.getlen = [](mpq_plugin::VFSStream *s) -> uint64_t {
            self(s)->note('l', 0, 0, 0);
            return self(s)->size();
        };
        vfs.close = [](mpq_plugin::VFSStream *s) -> int32_t {
            self(s)->closes++;
            return 1;
        };
        vfs.flush = [](mpq_plugin::VFSStream *) {};
        vfs.host_word = 0;
    }
};

} // namespace test_support
