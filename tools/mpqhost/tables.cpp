// The hash and block tables, read by the tool itself.
//
// Both tables lie at the positions the header gives (format 1 adds the high
// 16 bits of each position at 40 and 42, and at 32 the position of a table
// of high 16-bit words of the block positions, one per block entry). Each
// is encrypted whole with the key-hash of "(hash table)" or "(block table)".
// Hash entry (16 bytes): two check hashes, locale and platform (16 bits
// each), block index (0xFFFFFFFF empty, 0xFFFFFFFE deleted). Block entry
// (16 bytes): position (relative to the archive start), stored size, file
// size, flags.
//
// A packed file's units: a single unit is the whole stored block; else the
// block opens with a table of n + 1 unit offsets (n + 2 with sector
// checksums), encrypted with key - 1. A unit shorter than its plain length
// opens with its mask byte (units of an imploded file have none); unit i
// is encrypted with key + i. The cipher works word by word, so the first
// word of a unit decrypts alone.
#include "tools/mpqhost/tables.h"

#include "builder/mpq_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace mpqhost {

namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A file opened for reading, closed when it goes out of scope.
struct Fd {
    int fd;
    explicit Fd(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    bool read_at(uint64_t pos, void *out, size_t len) const {
        return fd >= 0 && pread(fd, out, len, off_t(pos)) == ssize_t(len);
    }
};

// A table of `count` 16-byte entries at `pos`, decrypted with the key of `key_name`.
bool read_table(const Fd &f, uint64_t pos, uint32_t count, const char *key_name,
                std::vector<uint8_t> &out) {
    out.resize(16 * size_t(count));
    if (!f.read_at(pos, out.data(), out.size())) return false;
    mpqb::decrypt(out.data(), out.size(), mpqb::hash_string(key_name, 3));
    return true;
}

} // namespace

std::string read_tables(const std::string &path, Tables &t) {
    t = Tables{};
    std::string why = read_header(path, t.header);
    if (!why.empty()) return why;
    const Header &h = t.header;
    // Each entry takes 16 bytes of the file; larger counts cannot be true.
    if (uint64_t(h.hash_count) * 16 > h.file_size || uint64_t(h.block_count) * 16 > h.file_size)
        return "the tables are larger than the file";
    Fd f(path);
    std::vector<uint8_t> hash, block;
    if (!read_table(f, h.hash_pos, h.hash_count, "(hash table)", hash) ||
        !read_table(f, h.block_pos, h.block_count, "(block table)", block))
        return "the tables lie past the end of the file";
    std::vector<uint8_t> hi;
    uint8_t ext[8];
    if (h.format_version != 0 && h.header_size >= 44 && f.read_at(32, ext, 8)) {
        uint64_t hi_pos = le32(ext) | uint64_t(le32(ext + 4)) << 32;
        hi.resize(2 * size_t(h.block_count));
        if (hi_pos == 0 || !f.read_at(hi_pos, hi.data(), hi.size())) hi.clear();
    }
    for (uint32_t i = 0; i < h.block_count; i++) {
        const uint8_t *e = block.data() + 16 * size_t(i);
        Block b{le32(e), le32(e + 4), le32(e + 8), le32(e + 12), false};
        if (!hi.empty()) b.pos |= uint64_t(hi[2 * i] | hi[2 * i + 1] << 8) << 32;
        t.blocks.push_back(b);
    }
    for (uint32_t i = 0; i < h.hash_count; i++) {
        uint32_t index = le32(hash.data() + 16 * size_t(i) + 12);
        if (index < t.blocks.size()) t.blocks[index].hashed = true;
    }
    t.read = true;
    return "";
}

Hidden hidden_files(const Tables &t, const std::vector<int32_t> &named) {
    std::set<int32_t> known(named.begin(), named.end());
    Hidden out;
    for (size_t i = 0; i < t.blocks.size(); i++) {
        const Block &b = t.blocks[i];
        if (!(b.flags & mpqb::F_EXISTS) || !b.hashed || known.count(int32_t(i))) continue;
        out.files++;
        out.bytes += b.file_size;
    }
    return out;
}

std::string method_name(uint8_t mask) {
    if (mask == 0x12) return "LZMA";
    // In the order the methods are undone on reading.
    static const std::pair<uint8_t, const char *> bits[] = {
        {0x10, "bzip2"},        {0x08, "PKWARE DCL"}, {0x02, "zlib"},  {0x01, "Huffman"},
        {0x80, "ADPCM stereo"}, {0x40, "ADPCM mono"}, {0x20, "sparse"}};
    std::string out;
    uint8_t left = mask;
    for (const auto &[bit, name] : bits)
        if (mask & bit) {
            out += (out.empty() ? "" : " + ") + std::string(name);
            left &= uint8_t(~bit);
        }
    if (left) out += (out.empty() ? "" : " + ") + std::string("no method (bit 0x04)");
    return out.empty() ? "no method" : out;
}

std::string methods_of(const std::string &path, const Tables &t, int32_t index,
                       const std::string &name) {
    if (index < 0 || size_t(index) >= t.blocks.size()) return "?";
    const Block &b = t.blocks[size_t(index)];
    if (b.flags & mpqb::F_IMPLODED && !(b.flags & mpqb::F_COMPRESSED)) return "DCL (imploded)";
    if (!(b.flags & mpqb::F_COMPRESSED)) return "stored";
    if (b.file_size == 0) return "stored";
    const bool encrypted = b.flags & mpqb::F_ENCRYPTED;
    if (encrypted && name.empty()) return "?";
    const uint32_t key = encrypted ? mpqb::file_key(name, uint32_t(b.pos), b.file_size,
                                                    b.flags & mpqb::F_KEY_ADJUSTED)
                                   : 0;
    Fd f(path);
    const uint32_t sector = t.header.sector_shift < 23 ? 512u << t.header.sector_shift : 0;
    // The units: where each starts, how long it is stored and unpacked.
    struct Unit {
        uint64_t at;
        uint32_t stored, plain;
    };
    std::vector<Unit> units;
    if (b.flags & mpqb::F_SINGLE_UNIT || sector == 0) {
        units.push_back({b.pos, b.stored_size, b.file_size});
    } else {
        const uint32_t n = uint32_t((uint64_t(b.file_size) + sector - 1) / sector);
        std::vector<uint8_t> table(4 * (size_t(n) + 1));
        if (!f.read_at(b.pos, table.data(), table.size())) return "?";
        if (encrypted) mpqb::decrypt(table.data(), table.size(), key - 1);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t from = le32(&table[4 * i]), to = le32(&table[4 * i + 4]);
            if (to < from || to > b.stored_size) return "?";
            units.push_back(
                {b.pos + from, to - from, std::min<uint32_t>(sector, b.file_size - i * sector)});
        }
    }
    std::vector<std::string> seen;
    auto note = [&](const std::string &m) {
        if (std::find(seen.begin(), seen.end(), m) == seen.end()) seen.push_back(m);
    };
    for (size_t i = 0; i < units.size(); i++) {
        const Unit &u = units[i];
        if (u.stored >= u.plain) {
            note("raw");
            continue;
        }
        uint8_t word[4] = {};
        if (u.stored == 0 || !f.read_at(u.at, word, std::min<uint32_t>(4, u.stored))) return "?";
        if (encrypted && u.stored >= 4) mpqb::decrypt(word, 4, key + uint32_t(i));
        note(method_name(word[0]));
    }
    std::string out;
    for (const std::string &m : seen)
        out += (out.empty() ? "" : ", ") + m;
    return out;
}

std::string flag_names(uint32_t flags) {
    static const std::pair<uint32_t, const char *> names[] = {
        {mpqb::F_ENCRYPTED, "encrypted"},
        {mpqb::F_KEY_ADJUSTED, "key adjusted"},
        {mpqb::F_SINGLE_UNIT, "single unit"},
        {mpqb::F_SECTOR_CRC, "checksums"},
        {mpqb::F_PATCH_FILE, "patch"}};
    std::string out;
    for (const auto &[bit, name] : names)
        if (flags & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out.empty() ? "-" : out;
}

} // namespace mpqhost
