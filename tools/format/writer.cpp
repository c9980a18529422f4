// SPDX-License-Identifier: Zlib
// Writes MPQ archives from a list of entries.
//
// Layout written: the header at 0 (32 bytes; with a nonzero version the
// 16-byte extension follows: at 32 the 64-bit position of the high
// block-position table or 0, hash and block table high position words at
// 40 and 42), then every file's data in block order, then the hash table
// and the block table (or the two tables first, on request). All integers
// are little-endian.
//
// A block past 4 GiB keeps the low 32 bits of its position in its entry;
// bits 32 to 47 go into the high block-position table, one 16-bit word per
// block entry, not encrypted, which follows the block table. The key
// adjustment takes the entry's 32-bit position.
//
// Hash entry (16 bytes): check A hash, check B hash, locale (16 bits),
// platform (16 bits), block index (0xFFFFFFFF empty, 0xFFFFFFFE deleted).
// A name goes into the first free slot from HASH_SLOT hash mod size on,
// stepping +1 mod size. Block entry (16 bytes): file position, stored size,
// unpacked size, flags. Both tables are encrypted whole, with the HASH_KEY
// hash of "(hash table)" and of "(block table)".
//
// File data, following the common tools:
//  - stored: the bytes as they are; when encrypted, the piece at file
//    offset i * sector size is encrypted with key + i (a single-unit stored
//    file is one piece with the key);
//  - single unit: one packed unit of the whole file, encrypted with the key;
//  - sectored: a table of n + 1 offsets (n + 2 with sector checksums, the
//    last pointing past the checksum block after the sectors), encrypted
//    with key - 1, then the sectors, sector i encrypted with key + i. The
//    checksum block, never encrypted, holds n words, checksum i being the
//    Adler-32 started from 0 (not 1) of sector i's stored bytes before
//    encryption; or, when it is shorter, a zlib unit (method byte 0x02) of
//    those words.
// A unit that packing would not make smaller is written as it is, at its
// full length, without a method byte. The file key is the HASH_KEY hash of
// the plain name, (key + file_pos) ^ file_size under key adjustment.
#include "tools/format/writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <stdexcept>

namespace mpqf {

namespace {

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    b[at + 2] = uint8_t(v >> 16);
    b[at + 3] = uint8_t(v >> 24);
}

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}

void append32(std::vector<uint8_t> &b, uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    put32(b, at, v);
}

// One deflate state for all the units a thread packs, reset between them
// (the stream is the one compress2 makes): a state of its own for each
// unit would take its quarter megabyte from the allocator and give it
// back every time, and the system with it.
struct Deflater {
    z_stream z{};
    int level = -1; // -1: no state
    Deflater() = default;
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
    ~Deflater() {
        if (level >= 0) deflateEnd(&z);
    }
};

std::vector<uint8_t> zlib_stream(const std::vector<uint8_t> &data, int level) {
    thread_local Deflater d;
    if (d.level != level) {
        if (d.level >= 0) deflateEnd(&d.z);
        d.z = z_stream{};
        d.level = -1;
        if (deflateInit(&d.z, level) != Z_OK) throw std::runtime_error("deflateInit failed");
        d.level = level;
    } else if (deflateReset(&d.z) != Z_OK) {
        throw std::runtime_error("deflateReset failed");
    }
    std::vector<uint8_t> out(deflateBound(&d.z, uLong(data.size())));
    d.z.next_in = const_cast<Bytef *>(data.data());
    d.z.avail_in = uInt(data.size());
    d.z.next_out = out.data();
    d.z.avail_out = uInt(out.size());
    if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(d.z.total_out);
    return out;
}

std::vector<uint8_t> bzip2_stream(const std::vector<uint8_t> &data) {
    unsigned len = unsigned(data.size() + data.size() / 100 + 600);
    std::vector<uint8_t> out(len);
    char none = 0; // libbz2 wants a source even for no bytes
    char *src = data.empty() ? &none : (char *)data.data();
    if (BZ2_bzBuffToBuffCompress((char *)out.data(), &len, src, unsigned(data.size()), 9, 0, 0) !=
        BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(len);
    return out;
}

// What follows the method byte of an LZMA unit.
std::vector<uint8_t> lzma_body(const std::vector<uint8_t> &data) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6)) throw std::runtime_error("lzma_lzma_preset failed");
    opt.dict_size = 1u << 24;
    opt.lc = 3, opt.lp = 0, opt.pb = 2;
    // Told the size, liblzma writes no end marker.
    opt.ext_flags = 0;
    opt.ext_size_low = uint32_t(data.size());
    opt.ext_size_high = uint32_t(uint64_t(data.size()) >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(14 + data.size() + data.size() / 2 + 1024);
    out[1] = uint8_t((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    for (int i = 0; i < 4; i++)
        out[2 + i] = uint8_t(opt.dict_size >> (8 * i));
    for (int i = 0; i < 8; i++)
        out[6 + i] = uint8_t(uint64_t(data.size()) >> (8 * i));
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&z, filters) != LZMA_OK)
        throw std::runtime_error("lzma_raw_encoder failed");
    z.next_in = data.data();
    z.avail_in = data.size();
    z.next_out = out.data() + 14;
    z.avail_out = out.size() - 14;
    lzma_ret rc = lzma_code(&z, LZMA_FINISH);
    out.resize(out.size() - z.avail_out);
    lzma_end(&z);
    if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma_code failed");
    return out;
}

bool packs(Packing p) {
    return p != Packing::None;
}

// Everything the builder needs to write one block.
struct Entry {
    std::string name;
    std::vector<uint8_t> data;
    Storage storage;
    Packing packing;
    bool encrypted, key_adjusted, sector_crc, sector_crc_packed, store_raw;
    std::optional<std::string> key_name;
    uint16_t locale;
    uint32_t extra_flags, clear_flags;
    int dcl_mode, dcl_dict;
    bool in_hash;
    uint64_t file_time;
    uint64_t gap;
    // Streamed builds: the place in ArchiveSpec::files whose contents
    // Streamed::read delivers (none for the archive's own files).
    size_t source = no_source;
    uint64_t size = 0; // of the contents, in memory or streamed
    std::vector<std::vector<uint8_t>> units;
    int zlib_level = 9; // of zlib units: 1 (fastest) to 9 (smallest)
    static constexpr size_t no_source = ~size_t(0);
};

Entry from_spec(const FileSpec &f) {
    return Entry{f.name,
                 f.data,
                 f.storage,
                 f.packing,
                 f.encrypted,
                 f.key_adjusted,
                 f.sector_crc,
                 f.sector_crc_packed,
                 f.store_incompressible_raw,
                 f.key_name,
                 f.locale,
                 f.extra_flags,
                 f.clear_flags,
                 f.dcl_literal_mode,
                 f.dcl_dict,
                 f.in_hash_table,
                 f.file_time,
                 f.gap_before,
                 Entry::no_source,
                 f.data.size(),
                 f.units};
}

Entry special(const std::string &name, std::vector<uint8_t> data, Storage storage, Packing packing,
              bool encrypted, bool adjusted) {
    return Entry{name,
                 std::move(data),
                 storage,
                 packing,
                 encrypted,
                 adjusted,
                 false,
                 false,
                 true,
                 {},
                 0,
                 0,
                 0,
                 0,
                 6,
                 true,
                 0,
                 0,
                 Entry::no_source,
                 0,
                 {}};
}

// Packs unit `index`, falling back to the plain bytes when that is not
// smaller; a unit the FileSpec gives is taken as it is.
std::vector<uint8_t> unit(const Entry &e, size_t index, const std::vector<uint8_t> &plain,
                          bool &raw) {
    if (!e.units.empty()) {
        if (index >= e.units.size()) throw std::runtime_error(e.name + ": a unit is missing");
        raw = e.units[index].size() == plain.size();
        return e.units[index];
    }
    std::vector<uint8_t> packed = pack_unit(plain, e.packing, e.dcl_mode, e.dcl_dict, e.zlib_level);
    raw = e.store_raw && packed.size() >= plain.size();
    return raw ? plain : packed;
}

// Where a layout takes a file's contents (`len` bytes at `offset`, read
// once each, in order) and puts the archive's bytes (at a position).
typedef std::function<std::vector<uint8_t>(uint64_t offset, size_t len)> Reader;
typedef std::function<void(uint64_t pos, const uint8_t *data, size_t len)> Writer;

void put(const Writer &write, uint64_t pos, const std::vector<uint8_t> &b) {
    if (!b.empty()) write(pos, b.data(), b.size());
}

// Writes the stored form of `e` placed at `pos` and fills `info`. At most
// one unit of the file is held at a time.
void lay_out(const Entry &e, uint64_t pos, uint32_t sector_size, BlockInfo &info,
             const Reader &read, const Writer &write) {
    const uint32_t file_pos = uint32_t(pos);
    const uint32_t size = uint32_t(e.size);
    uint32_t flags = F_EXISTS;
    const bool packed = packs(e.packing) && e.storage != Storage::Stored;
    if (packed) flags |= e.packing == Packing::Imploded ? F_IMPLODED : F_COMPRESSED;
    if (e.storage == Storage::SingleUnit) flags |= F_SINGLE_UNIT;
    if (e.encrypted) flags |= F_ENCRYPTED;
    if (e.key_adjusted) flags |= F_KEY_ADJUSTED;
    const bool crc = e.sector_crc && packed && e.storage == Storage::Sectored;
    if (crc) flags |= F_SECTOR_CRC;

    uint32_t key = 0;
    if (e.encrypted) {
        key = e.key_name ? hash_string(*e.key_name, 3) : hash_string(plain_name(e.name), 3);
        if (e.key_adjusted) key = (key + file_pos) ^ size;
    }

    uint64_t stored = 0;
    if (!packed) {
        // Stored: pieces of a sector (a single-unit file is one piece).
        const uint32_t piece =
            e.storage == Storage::SingleUnit ? std::max<uint32_t>(size, 1) : sector_size;
        for (uint32_t at = 0, i = 0; at < size; at += piece, i++) {
            std::vector<uint8_t> b = read(at, std::min(piece, size - at));
            if (e.encrypted) encrypt(b.data(), b.size(), key + i);
            put(write, pos + at, b);
        }
        stored = size;
    } else if (e.storage == Storage::SingleUnit) {
        bool raw;
        std::vector<uint8_t> out = unit(e, 0, read(0, size), raw);
        info.unit_raw.push_back(raw);
        if (e.encrypted) encrypt(out.data(), out.size(), key);
        put(write, pos, out);
        stored = out.size();
    } else {
        // The sectors go after the room of the offset table, which is
        // written last, when the offsets are known.
        const uint32_t n = uint32_t((uint64_t(size) + sector_size - 1) / sector_size);
        const uint32_t words = n + 1 + (crc ? 1 : 0);
        std::vector<uint32_t> offsets{words * 4};
        std::vector<uint32_t> sums;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t at = i * sector_size, len = std::min(sector_size, size - at);
            bool raw;
            std::vector<uint8_t> s = unit(e, i, read(at, len), raw);
            info.unit_raw.push_back(raw);
            // Adler-32 started from 0, not from zlib's initial 1.
            sums.push_back(uint32_t(adler32(0, s.data(), uInt(s.size()))));
            if (e.encrypted) encrypt(s.data(), s.size(), key + i);
            put(write, pos + offsets.back(), s);
            offsets.push_back(offsets.back() + uint32_t(s.size()));
        }
        // The checksum block: n words, or a zlib unit of them when asked for
        // and shorter (a reader tells the two apart by the length).
        std::vector<uint8_t> sum_block;
        for (uint32_t c : sums)
            append32(sum_block, c);
        if (crc && e.sector_crc_packed) {
            std::vector<uint8_t> packed_sums = pack_unit(sum_block, Packing::Zlib);
            if (packed_sums.size() < sum_block.size()) sum_block = packed_sums;
        }
        if (crc) {
            put(write, pos + offsets.back(), sum_block);
            offsets.push_back(offsets.back() + uint32_t(sum_block.size()));
        }
        std::vector<uint8_t> table;
        for (uint32_t o : offsets)
            append32(table, o);
        if (e.encrypted) encrypt(table.data(), table.size(), key - 1);
        put(write, pos, table);
        stored = offsets.back();
        info.sector_offsets = offsets;
    }

    info.name = e.name;
    info.file_pos = file_pos;
    info.pos = pos;
    info.stored_size = uint32_t(stored);
    info.file_size = size;
    info.flags = (flags | e.extra_flags) & ~e.clear_flags;
    info.key = key;
}

uint32_t default_hash_size(size_t entries) {
    uint32_t size = 4;
    while (size < 2 * entries)
        size *= 2;
    return size;
}

} // namespace

std::vector<uint8_t> pack_unit(const std::vector<uint8_t> &data, Packing packing,
                               int dcl_literal_mode, int dcl_dict, int zlib_level) {
    std::vector<uint8_t> out;
    switch (packing) {
    case Packing::None:
        return data;
    case Packing::Zlib:
        out.push_back(0x02);
        break;
    case Packing::DclMethod:
        out.push_back(0x08);
        break;
    case Packing::Imploded:
        break;
    case Packing::Bzip2:
        out.push_back(0x10);
        break;
    case Packing::Lzma:
        out.push_back(0x12);
        break;
    }
    std::vector<uint8_t> body = packing == Packing::Zlib    ? zlib_stream(data, zlib_level)
                                : packing == Packing::Bzip2 ? bzip2_stream(data)
                                : packing == Packing::Lzma
                                    ? lzma_body(data)
                                    : dcl_implode(data, dcl_literal_mode, dcl_dict);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

const BlockInfo *Archive::find(const std::string &name) const {
    for (const BlockInfo &b : blocks)
        if (b.name == name) return &b;
    return nullptr;
}

namespace {

// One build, to memory (`to` null) or streamed.
Archive build_archive(const ArchiveSpec &spec, const Streamed *to) {
    if (spec.sector_shift > 22)
        throw std::invalid_argument("sector_shift gives a sector size past 32 bits");
    const uint32_t sector_size = 512u << spec.sector_shift;

    std::vector<Entry> entries;
    for (size_t i = 0; i < spec.files.size(); i++) {
        entries.push_back(from_spec(spec.files[i]));
        entries.back().zlib_level = spec.zlib_level;
        if (to) {
            entries.back().source = i;
            entries.back().size = spec.files[i].streamed_size;
        }
    }
    if (spec.listfile) {
        std::string text;
        if (spec.listfile_text) {
            text = *spec.listfile_text;
        } else {
            for (const FileSpec &f : spec.files)
                if (f.in_listfile) text += f.name + "\r\n";
        }
        entries.push_back(special("(listfile)", std::vector<uint8_t>(text.begin(), text.end()),
                                  spec.listfile_storage, spec.listfile_packing,
                                  spec.listfile_encrypted, spec.listfile_key_adjusted));
        entries.back().size = text.size();
    }
    const uint32_t block_count =
        uint32_t(entries.size()) + (spec.attributes ? 1 : 0) + spec.block_table_padding;

    size_t hashed = spec.attributes ? 1 : 0;
    for (const Entry &e : entries)
        hashed += e.in_hash;
    const uint32_t hash_size =
        spec.hash_table_size ? spec.hash_table_size : default_hash_size(hashed);

    Archive ar;
    ar.sector_size = sector_size;
    ar.hash_table_size = hash_size;
    ar.block_table_size = block_count;

    const uint32_t header_area = spec.format_version ? 48 : 32;
    const uint64_t tables_bytes = 16 * (uint64_t(hash_size) + block_count);
    // In memory the archive is kept in pieces: the first at 0, every later
    // one after a hole.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces(1);
    uint64_t end = header_area + (spec.tables_before_data ? tables_bytes : 0);
    if (!to) pieces[0].second.assign(end, 0);
    const Writer write = [&](uint64_t pos, const uint8_t *data, size_t len) {
        if (to) return to->write(pos, data, len);
        size_t i = pieces.size() - 1;
        while (pieces[i].first > pos)
            i--;
        std::vector<uint8_t> &b = pieces[i].second;
        const size_t at = size_t(pos - pieces[i].first);
        if (b.size() < at + len) b.resize(at + len);
        std::memcpy(b.data() + at, data, len);
    };
    auto emit = [&](const std::vector<uint8_t> &b) {
        put(write, end, b);
        end += b.size();
    };
    // Without the extension no position reaches past 32 bits; with it, 48.
    const uint64_t pos_limit = spec.format_version ? 1ull << 48 : 1ull << 32;
    // What "(attributes)" records of each block laid out.
    std::vector<uint32_t> crcs;
    std::vector<std::array<uint8_t, 16>> md5s;
    auto lay = [&](const Entry &e) {
        if (e.gap) {
            end += e.gap;
            if (!to) pieces.push_back({end, {}});
        }
        BlockInfo info;
        info.block_index = uint32_t(ar.blocks.size());
        uLong crc = crc32(0, nullptr, 0);
        EVP_MD_CTX *md5 = EVP_MD_CTX_new();
        if (!md5 || !EVP_DigestInit_ex(md5, EVP_md5(), nullptr)) {
            EVP_MD_CTX_free(md5);
            throw std::runtime_error("no MD5 from libcrypto");
        }
        const Reader read = [&](uint64_t offset, size_t len) {
            std::vector<uint8_t> b(len);
            if (e.source != Entry::no_source)
                to->read(e.source, offset, b.data(), len);
            else if (len)
                std::memcpy(b.data(), e.data.data() + offset, len);
            crc = crc32(crc, b.data(), uInt(len));
            EVP_DigestUpdate(md5, b.data(), len);
            return b;
        };
        try {
            lay_out(e, end, sector_size, info, read, write);
        } catch (...) {
            EVP_MD_CTX_free(md5);
            throw;
        }
        md5s.emplace_back();
        EVP_DigestFinal_ex(md5, md5s.back().data(), nullptr);
        EVP_MD_CTX_free(md5);
        end += info.stored_size;
        if (end > pos_limit) throw std::runtime_error("archive data past its positions' range");
        crcs.push_back(uint32_t(crc));
        ar.blocks.push_back(std::move(info));
    };
    for (const Entry &e : entries)
        lay(e);
    if (spec.attributes) {
        // Version 100 and the flags, then for each flag one entry per block
        // entry: CRC32 (4 bytes) and MD5 (16) of the unpacked data, the
        // file time (8). The attributes file itself and padding entries
        // record zeros, which mean "none recorded".
        std::vector<uint8_t> attr;
        append32(attr, 100);
        append32(attr, spec.attributes_flags);
        const size_t laid = entries.size();
        if (spec.attributes_flags & A_CRC32)
            for (uint32_t i = 0; i < block_count; i++)
                append32(attr, i < laid ? crcs[i] : 0);
        if (spec.attributes_flags & A_FILE_TIME)
            for (uint32_t i = 0; i < block_count; i++) {
                const uint64_t t = i < laid ? entries[i].file_time : 0;
                append32(attr, uint32_t(t));
                append32(attr, uint32_t(t >> 32));
            }
        if (spec.attributes_flags & A_MD5)
            for (uint32_t i = 0; i < block_count; i++) {
                static const std::array<uint8_t, 16> none{};
                const std::array<uint8_t, 16> &d = i < laid ? md5s[i] : none;
                attr.insert(attr.end(), d.begin(), d.end());
            }
        if (spec.edit_attributes) spec.edit_attributes(attr);
        entries.push_back(
            special("(attributes)", attr, Storage::Sectored, Packing::Zlib, true, true));
        entries.back().size = attr.size();
        lay(entries.back());
    }
    for (uint32_t i = 0; i < spec.block_table_padding; i++) {
        BlockInfo info{};
        info.block_index = uint32_t(ar.blocks.size());
        ar.blocks.push_back(std::move(info));
    }
    bool hi_table = spec.hi_block_table;
    for (const BlockInfo &b : ar.blocks)
        hi_table |= b.pos >> 32 != 0;
    if (hi_table && !spec.format_version)
        throw std::invalid_argument("high block positions need a nonzero format version");

    // Hash table: reserved raw entries first, then the names by probing,
    // then the raw entries that overwrite.
    struct Slot {
        uint32_t a, b;
        uint16_t locale, platform;
        uint32_t block;
    };
    std::vector<Slot> slots(hash_size, Slot{H_EMPTY, H_EMPTY, 0xFFFF, 0xFFFF, H_EMPTY});
    std::vector<bool> taken(hash_size, false);
    for (const RawHashEntry &r : spec.raw_hash_entries) {
        if (r.slot >= hash_size) throw std::invalid_argument("raw hash entry past the hash table");
        if (r.reserve) {
            slots[r.slot] = Slot{r.check_a, r.check_b, r.locale, r.platform, r.block_index};
            taken[r.slot] = true;
        }
    }
    for (size_t i = 0; i < entries.size(); i++) {
        if (!entries[i].in_hash) continue;
        const std::string &name = entries[i].name;
        uint32_t s = hash_string(name, 0) % hash_size, tries = 0;
        while (taken[s]) {
            if (++tries == hash_size) throw std::runtime_error("hash table full");
            s = (s + 1) % hash_size;
        }
        taken[s] = true;
        slots[s] =
            Slot{hash_string(name, 1), hash_string(name, 2), entries[i].locale, 0, uint32_t(i)};
        ar.blocks[i].hash_slot = s;
    }
    for (const RawHashEntry &r : spec.raw_hash_entries) {
        if (!r.reserve) {
            slots[r.slot] = Slot{r.check_a, r.check_b, r.locale, r.platform, r.block_index};
            for (BlockInfo &b : ar.blocks)
                if (b.hash_slot == r.slot) b.hash_slot = 0xFFFFFFFF;
        }
    }
    std::vector<uint8_t> hash_table(16 * size_t(hash_size));
    for (uint32_t i = 0; i < hash_size; i++) {
        put32(hash_table, 16 * i, slots[i].a);
        put32(hash_table, 16 * i + 4, slots[i].b);
        put16(hash_table, 16 * i + 8, slots[i].locale);
        put16(hash_table, 16 * i + 10, slots[i].platform);
        put32(hash_table, 16 * i + 12, slots[i].block);
    }
    encrypt(hash_table.data(), hash_table.size(), hash_string("(hash table)", 3));

    std::vector<uint8_t> block_table(16 * size_t(block_count));
    for (uint32_t i = 0; i < block_count; i++) {
        const BlockInfo &b = ar.blocks[i];
        put32(block_table, 16 * i, b.file_pos);
        put32(block_table, 16 * i + 4, b.stored_size);
        put32(block_table, 16 * i + 8, b.file_size);
        put32(block_table, 16 * i + 12, b.flags);
    }
    encrypt(block_table.data(), block_table.size(), hash_string("(block table)", 3));

    std::vector<uint8_t> hi_words(2 * size_t(block_count));
    for (uint32_t i = 0; i < block_count; i++)
        put16(hi_words, 2 * i, uint16_t(ar.blocks[i].pos >> 32));

    const uint64_t hash_pos = spec.tables_before_data ? header_area : end;
    const uint64_t block_pos = hash_pos + 16 * uint64_t(hash_size);
    if (spec.tables_before_data) {
        put(write, header_area, hash_table);
        put(write, header_area + hash_table.size(), block_table);
    } else {
        emit(hash_table);
        emit(block_table);
    }
    if (hi_table) {
        ar.hi_block_table_pos = end;
        emit(hi_words);
    }
    if (end > pos_limit) throw std::runtime_error("archive tables past their positions' range");
    if ((hash_pos >> 32 && spec.hash_table_pos_hi) || (block_pos >> 32 && spec.block_table_pos_hi))
        throw std::invalid_argument("high table words given for tables past 4 GiB");
    const uint16_t hash_hi = uint16_t(hash_pos >> 32 | spec.hash_table_pos_hi);
    const uint16_t block_hi = uint16_t(block_pos >> 32 | spec.block_table_pos_hi);

    std::vector<uint8_t> out(header_area);
    const uint8_t magic[4] = {'M', 'P', 'Q', 0x1A};
    for (int i = 0; i < 4; i++)
        out[i] = magic[i];
    put32(out, 4, spec.header_size ? spec.header_size : (spec.format_version ? 44 : 32));
    put32(out, 8, uint32_t(end));
    put16(out, 12, spec.format_version);
    put16(out, 14, spec.sector_shift);
    put32(out, 16, uint32_t(hash_pos));
    put32(out, 20, uint32_t(block_pos));
    put32(out, 24, hash_size);
    put32(out, 28, block_count);
    if (spec.format_version) {
        put64(out, 32, ar.hi_block_table_pos);
        put16(out, 40, hash_hi);
        put16(out, 42, block_hi);
    }
    ar.hash_table_pos = uint64_t(spec.format_version ? hash_hi : 0) << 32 | uint32_t(hash_pos);
    ar.block_table_pos = uint64_t(spec.format_version ? block_hi : 0) << 32 | uint32_t(block_pos);
    put(write, 0, out);
    ar.length = end;
    if (!to) {
        ar.bytes = std::move(pieces[0].second);
        for (size_t i = 1; i < pieces.size(); i++)
            ar.regions[pieces[i].first] = std::move(pieces[i].second);
    }
    return ar;
}

} // namespace

Archive build(const ArchiveSpec &spec) {
    return build_archive(spec, nullptr);
}

Archive build(const ArchiveSpec &spec, const Streamed &to) {
    return build_archive(spec, &to);
}

uint8_t *Archive::span(uint64_t pos, size_t len) {
    if (pos <= bytes.size() && len <= bytes.size() - pos) return bytes.data() + pos;
    auto it = regions.upper_bound(pos);
    if (it == regions.begin()) return nullptr;
    --it;
    uint64_t off = pos - it->first;
    if (off > it->second.size() || len > it->second.size() - off) return nullptr;
    return it->second.data() + off;
}

void patch_block(Archive &ar, uint32_t index, const std::function<void(uint32_t words[4])> &edit) {
    // The table lies at its position, or at the low 32 bits of it when its
    // high word was only written into the header.
    const size_t len = 16 * size_t(ar.block_table_size);
    uint8_t *at = ar.span(ar.block_table_pos, len);
    if (!at) at = ar.span(ar.block_table_pos & 0xFFFFFFFF, len);
    if (index >= ar.block_table_size || !at)
        throw std::invalid_argument("patch_block: no such block entry");
    std::vector<uint8_t> table(at, at + len);
    const uint32_t key = hash_string("(block table)", 3);
    decrypt(table.data(), table.size(), key);
    uint32_t words[4];
    std::memcpy(words, table.data() + 16 * size_t(index), 16);
    edit(words);
    for (int i = 0; i < 4; i++)
        put32(table, 16 * index + 4 * i, words[i]);
    encrypt(table.data(), table.size(), key);
    std::copy(table.begin(), table.end(), at);
}

void patch_block(Archive &ar, uint32_t index) {
    if (index >= ar.blocks.size()) throw std::invalid_argument("patch_block: no such block entry");
    const BlockInfo &b = ar.blocks[index];
    patch_block(ar, index, [&b](uint32_t w[4]) {
        w[0] = b.file_pos;
        w[1] = b.stored_size;
        w[2] = b.file_size;
        w[3] = b.flags;
    });
}

FileSpec file(const std::string &name, std::vector<uint8_t> data, Storage storage, Packing packing,
              Key key) {
    FileSpec f;
    f.name = name;
    f.data = std::move(data);
    f.storage = storage;
    f.packing = storage == Storage::Stored ? Packing::None : packing;
    f.encrypted = key != Key::None;
    f.key_adjusted = key == Key::NameAdjusted;
    return f;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace mpqf
