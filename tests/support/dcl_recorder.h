// SPDX-License-Identifier: Zlib
// A recorder of DCL decoder runs, for comparing the plugin's decoder with
// the reference decoder: the reader hands out the stream in blocks of a
// chosen schedule, the writer can refuse at a chosen call, and every reader
// and writer call is logged with the output. Two runs agree when their
// results, outputs and logs are equal. Used by the decoder's tests and by
// its fuzz target.
#pragma once

#include "codecs/blast.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace dcl_recorder {

using Bytes = std::vector<uint8_t>;
using Decoder = int (*)(blast_reader, void *, blast_writer, void *);

struct Event {
    char kind;     // 'R' reader call, 'W' writer call
    uint32_t size; // block length returned / bytes received
    int answer;    // writer's answer
    bool operator==(const Event &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Event &e) {
    os << e.kind << e.size;
    if (e.kind == 'W') os << '/' << e.answer;
    return os;
}

struct Log {
    int result = 99;
    Bytes output;
    std::vector<Event> events;

    std::vector<uint32_t> writes() const {
        std::vector<uint32_t> w;
        for (const Event &e : events)
            if (e.kind == 'W') w.push_back(e.size);
        return w;
    }
    int reader_calls() const {
        return (int)std::count_if(events.begin(), events.end(),
                                  [](const Event &e) { return e.kind == 'R'; });
    }
};

// Block length for reader call number i (0-based) given what is left.
using Schedule = std::function<uint32_t(int call, size_t left)>;
inline const Schedule kWhole = [](int, size_t left) { return (uint32_t)left; };
inline const Schedule kBytewise = [](int, size_t left) { return left ? 1u : 0u; };
inline Schedule blocks_of(uint32_t n) {
    return [n](int, size_t left) { return (uint32_t)std::min<size_t>(n, left); };
}
inline Schedule sizes(std::vector<uint32_t> list) {
    return [list](int call, size_t left) {
        size_t n = call < (int)list.size() ? list[call] : left;
        return (uint32_t)std::min(n, left);
    };
}
// Block lengths 1..max that depend only on the seed and the call number, so
// that both decoders see the same blocks.
inline Schedule random_blocks(uint32_t seed, uint32_t max) {
    return [seed, max](int call, size_t left) {
        uint32_t h = (seed ^ 0x9E3779B9u) * 0x85EBCA6Bu + (uint32_t)call * 0xC2B2AE35u;
        h ^= h >> 15;
        h *= 0x27D4EB2Fu;
        h ^= h >> 13;
        return (uint32_t)std::min<size_t>(1 + h % max, left);
    };
}

struct Session {
    const Bytes *stream;
    size_t pos = 0;
    int calls = 0;
    Schedule schedule;
    // Each block is a copy of its own exact size, scribbled over and freed
    // at the next call, so reading past a block or keeping one too long
    // shows up (under the sanitizers, or as wrong output).
    std::unique_ptr<Bytes> block;
    int refuse_at = 0; // writer call number (1-based) that answers 1; 0 none
    int writes = 0;
    Log *run;
};

inline uint32_t record_read(void *ctx, const uint8_t **buf) {
    Session &s = *(Session *)ctx;
    if (s.block) std::fill(s.block->begin(), s.block->end(), 0xA5);
    s.block.reset();
    uint32_t n = s.schedule(s.calls++, s.stream->size() - s.pos);
    s.run->events.push_back({'R', n, 0});
    if (n == 0) return 0;
    s.block = std::make_unique<Bytes>(s.stream->begin() + (ptrdiff_t)s.pos,
                                      s.stream->begin() + (ptrdiff_t)(s.pos + n));
    s.pos += n;
    *buf = s.block->data();
    return n;
}

inline int record_write(void *ctx, uint8_t *buf, uint32_t len) {
    Session &s = *(Session *)ctx;
    int answer = ++s.writes == s.refuse_at ? 1 : 0;
    s.run->events.push_back({'W', len, answer});
    s.run->output.insert(s.run->output.end(), buf, buf + len);
    return answer;
}

inline Log decode(Decoder dec, const Bytes &stream, const Schedule &schedule = kWhole,
                  int refuse_at = 0) {
    Log run;
    Session s{&stream, 0, 0, schedule, nullptr, refuse_at, 0, &run};
    run.result = dec(record_read, &s, record_write, &s);
    return run;
}

} // namespace dcl_recorder
