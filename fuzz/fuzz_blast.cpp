// libFuzzer target: the DCL implode decoder against the reference decoder.
//
// Input: byte 0 chooses how the stream is cut into reader blocks (bits 0-1:
// one block, one byte each, 1..8 bytes, 1..600 bytes) and whether a valid
// header is put in front of the rest (bit 2; literal mode bit 3, dictionary
// code 4 + (bits 4-7) % 3), so that the fuzzer spends its time past the
// header. Byte 1 names the writer call that refuses (bits 0-2, 0 none) and
// bytes 2-3 seed the block lengths. The rest is the stream.
//
// Both decoders must give the same result, the same output in the same
// writer calls with the same answers, and the same number of reader calls.
// Every block is a fresh allocation of its exact length that is freed at
// the next reader call, so reading past a block or holding on to one is
// caught by the address sanitizer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mpq/blast.h"
#include "tests/ref_blast.h"

namespace {

struct Record {
    int result = 0;
    int reads = 0;
    std::vector<uint8_t> output;
    std::vector<uint32_t> writes; // length << 1 | answer
};

struct Session {
    const uint8_t *stream;
    size_t size, pos;
    int block_mode;
    uint32_t seed;
    int refuse_at;
    uint8_t *block;
    Record *rec;
};

uint32_t block_length(const Session &s) {
    uint32_t h = (s.seed + 1) * 0x9E3779B1u + (uint32_t)s.rec->reads * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0xC2B2AE3Du;
    h ^= h >> 13;
    switch (s.block_mode) {
    case 0:
        return (uint32_t)s.size;
    case 1:
        return 1;
    case 2:
        return 1 + h % 8;
    default:
        return 1 + h % 600;
    }
}

uint32_t read_block(void *ctx, const uint8_t **buf) {
    Session &s = *(Session *)ctx;
    free(s.block);
    s.block = nullptr;
    size_t left = s.size - s.pos;
    size_t n = block_length(s);
    s.rec->reads++;
    if (n > left) n = left;
    if (n == 0) return 0;
    s.block = (uint8_t *)malloc(n);
    memcpy(s.block, s.stream + s.pos, n);
    s.pos += n;
    *buf = s.block;
    return (uint32_t)n;
}

int write_block(void *ctx, uint8_t *buf, uint32_t len) {
    Session &s = *(Session *)ctx;
    int answer = (int)s.rec->writes.size() + 1 == s.refuse_at ? 1 : 0;
    s.rec->writes.push_back(len << 1 | (uint32_t)answer);
    s.rec->output.insert(s.rec->output.end(), buf, buf + len);
    return answer;
}

Record run(int (*decoder)(blast_reader, void *, blast_writer, void *), const uint8_t *stream,
           size_t size, int block_mode, uint32_t seed, int refuse_at) {
    Record rec;
    Session s{stream, size, 0, block_mode, seed, refuse_at, nullptr, &rec};
    rec.result = decoder(read_block, &s, write_block, &s);
    free(s.block);
    return rec;
}

[[noreturn]] void mismatch(const char *what, const Record &a, const Record &b) {
    fprintf(stderr, "decoders differ in %s: result %d/%d, reads %d/%d, writes %zu/%zu\n", what,
            a.result, b.result, a.reads, b.reads, a.writes.size(), b.writes.size());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const int flags = data[0];
    const int block_mode = flags & 3;
    const int refuse_at = data[1] & 7;
    const uint32_t seed = (uint32_t)data[2] | (uint32_t)data[3] << 8;

    std::vector<uint8_t> stream;
    if (flags & 4) {
        stream.push_back((uint8_t)((flags >> 3) & 1));
        stream.push_back((uint8_t)(4 + (flags >> 4) % 3));
    }
    stream.insert(stream.end(), data + 4, data + size);

    Record a = run(blast, stream.data(), stream.size(), block_mode, seed, refuse_at);
    Record b = run(ref::blast, stream.data(), stream.size(), block_mode, seed, refuse_at);
    if (a.result != b.result) mismatch("result", a, b);
    if (a.reads != b.reads) mismatch("reader calls", a, b);
    if (a.writes != b.writes) mismatch("writer calls", a, b);
    if (a.output != b.output) mismatch("output", a, b);
    return 0;
}
