// libFuzzer target: one large packed file, built from a few input bytes and
// walked like any archive input (archive_walk.h). Files of 16 MiB and more
// are what the reader must measure before it makes a buffer of their size;
// as mutated archives they would cost a tenth of a second a run, so they
// live here, where every run is one of them and the input stays small.
//
// The input's bytes, each optional (a missing byte reads as 0):
//   0      unpacked size: 16 MiB + (byte % 9) MiB
//   1, 2   and that many bytes more (little endian)
//   3      contents: a run of byte 4 (even), or a pattern of byte 4 % 61 + 2
//          bytes of text (odd)
//   5      storage and packing: single unit or 16 MiB sectors (bit 0), zlib,
//          DCL by method byte or imploded (byte / 2 % 3)
//   6      the size the block claims: the true one (0), or the true one
//          + (byte - 128) when below 128 or above, or 64 MiB and a little
//          less (255)
//   7..14  header bytes 4 to 11 of the archive (the host's seed; byte 11
//          also chooses the layout, archive_walk.h)
#include "builder/mpq_builder.h"
#include "fuzz/archive_walk.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace {

using Key = std::tuple<uint64_t, int, int, int>; // size, contents, storage, packing

// Built archives, by what they hold: building one packs up to 25 MiB. A few
// are kept, so the fuzzer's mutations of the claim and the seed reuse them.
const mpqb::Archive &built(const Key &key) {
    static std::map<Key, mpqb::Archive> cache;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    if (cache.size() >= 6) cache.erase(cache.begin());
    const auto [size, contents, storage, packing] = key;
    std::vector<uint8_t> data(size);
    if (contents < 256) {
        memset(data.data(), contents, size);
    } else {
        const int period = contents - 256;
        for (uint64_t i = 0; i < size; i++)
            data[i] = (uint8_t)('a' + (i % period) % 26);
    }
    static const mpqb::Packing packings[] = {mpqb::Packing::Zlib, mpqb::Packing::DclMethod,
                                             mpqb::Packing::Imploded};
    mpqb::ArchiveSpec spec;
    spec.sector_shift = 15; // 16 MiB sectors
    spec.files.push_back(mpqb::file("large.bin", std::move(data),
                                    storage ? mpqb::Storage::Sectored : mpqb::Storage::SingleUnit,
                                    packings[packing]));
    return cache.emplace(key, mpqb::build(spec)).first->second;
}

} // namespace

// ASan keeps up to 256 MiB of freed memory by default, which counts against
// the fuzzer's RSS limit although nothing holds it.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t n) {
    uint8_t b[15] = {};
    memcpy(b, in, n < sizeof b ? n : sizeof b);
    const uint64_t size = (16ull + b[0] % 9) * (1u << 20) + (b[1] | b[2] << 8);
    const int contents = b[3] % 2 ? 256 + b[4] % 61 + 2 : b[4];
    const Key key{size, contents, b[5] & 1, b[5] / 2 % 3};
    mpqb::Archive ar = built(key);
    const uint32_t index = (uint32_t)ar.find("large.bin")->block_index;
    if (b[6] != 0)
        mpqb::patch_block(ar, index, [&](uint32_t words[4]) {
            words[2] = b[6] == 255 ? (64u << 20) - 7 : words[2] + b[6] - 128;
        });
    memcpy(ar.bytes.data() + 4, b + 7, 8);
    fzw::run_archive(ar.bytes.data(), ar.bytes.size());
    return 0;
}
