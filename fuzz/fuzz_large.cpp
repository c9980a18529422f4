// SPDX-License-Identifier: Zlib
// libFuzzer target: one large packed file, built from a few input bytes and
// walked like any archive input (archive_walk.h). Files of 16 MiB and more
// are what the reader grows a buffer for only as their data fill it;
// as mutated archives they would cost a tenth of a second a run, so they
// live here, where every run is one of them and the input stays small.
//
// The input's bytes, each optional (a missing byte reads as 0):
//   0      the file: 17 MiB and a little more (kSize), stored as a single
//          unit or in 16 MiB sectors (bit 0), packed with zlib, DCL by
//          method byte, imploded or bzip2 (bits 1-2), or with LZMA when bit
//          4 is set, its contents a run of one byte or a short pattern of
//          text (bit 3); bzip2 and LZMA are read in the extended reading
//          only (byte 9, bit 7)
//   1      the size the block claims: the true one (0), or the true one
//          + (byte - 128) when below 128 or above, or 64 MiB and a little
//          less (255)
//   2..9   header bytes 4 to 11 of the archive (the host's seed; byte 11
//          also chooses the layout, archive_walk.h)
//
// The twenty archives are built once each: packing 17 MiB costs more than a
// run. Those of text packed with bzip2 (whose sorting of a repeated pattern
// takes over a second) are built when the target starts, so that no input
// pays for them and every run stays well inside a timeout of one second;
// the others, a few tenths of a second each, on their first use.
#include "tools/format/writer.h"
#include "fuzz/archive_walk.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

const uint64_t kSize = (17u << 20) + 100;

// The archive of the file that byte 0 chooses.
const mpqf::Archive &built(uint8_t choice) {
    static std::map<uint8_t, mpqf::Archive> cache;
    const int storage = choice & 1, text = choice >> 3 & 1;
    const int packing = choice >> 4 & 1 ? 4 : choice >> 1 & 3;
    const uint8_t key = (uint8_t)(storage | text << 1 | packing << 2);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    std::vector<uint8_t> data(kSize, 'a');
    if (text)
        for (uint64_t i = 0; i < kSize; i++)
            data[i] = (uint8_t)("MPQ archive text, "[i % 18]);
    static const mpqf::Packing packings[] = {mpqf::Packing::Zlib, mpqf::Packing::DclMethod,
                                             mpqf::Packing::Imploded, mpqf::Packing::Bzip2,
                                             mpqf::Packing::Lzma};
    mpqf::ArchiveSpec spec;
    spec.sector_shift = 15; // 16 MiB sectors
    spec.files.push_back(mpqf::file("large.bin", std::move(data),
                                    storage ? mpqf::Storage::Sectored : mpqf::Storage::SingleUnit,
                                    packings[packing]));
    return cache.emplace(key, mpqf::build(spec)).first->second;
}

} // namespace

// ASan keeps up to 256 MiB of freed memory by default, which counts against
// the fuzzer's RSS limit although nothing holds it.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (uint8_t storage = 0; storage < 2; storage++)
        built((uint8_t)(storage | 3 << 1 | 1 << 3)); // bzip2, text
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t n) {
    uint8_t b[10] = {};
    memcpy(b, in, n < sizeof b ? n : sizeof b);
    mpqf::Archive ar = built(b[0]);
    const uint32_t index = (uint32_t)ar.find("large.bin")->block_index;
    if (b[1] != 0)
        mpqf::patch_block(ar, index, [&](uint32_t words[4]) {
            words[2] = b[1] == 255 ? (64u << 20) - 7 : words[2] + b[1] - 128;
        });
    memcpy(ar.bytes.data() + 4, b + 2, 8);
    archive_walk::run_archive(ar.bytes.data(), ar.bytes.size());
    return 0;
}
