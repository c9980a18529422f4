// The header and the hash and block tables, read by the tool itself.
//
// Header (32 bytes): "MPQ\x1A", header size, archive size, format version
// and sector shift (16 bits each), hash-table position, block-table
// position, hash-table count, block-table count. Format versions other than
// 0 add an extension: at 32 the position of a table of high 16-bit words of
// the block positions (one per block entry, in a header of 44 bytes or
// more), at 40 and 42 the high 16 bits of the two table positions.
//
// Where the header is: at the start of the file in the plain reading. In
// the extended reading the positions 0, 512, 1024, ... below 128 MiB are
// checked in turn; a user-data header "MPQ\x1B" (its data size, the
// distance to the archive header, its own size: own <= data <= distance,
// with room for a header at the target) is followed once, exactly, and the
// search goes on from there in 512-byte steps; the first "MPQ\x1A" whose
// header-size field is 32 or more is the archive. A file that opens with
// "HM3W" and a zero word (a Warcraft III map) takes no user-data header,
// and its header is read in the 32-byte layout whatever its version. All
// positions count from the archive header; without the extension they wrap
// at 4 GiB, so a table may lie before the header. The high byte of the
// sector shift is not part of it.
//
// In the extended reading the header's size decides what it holds: one
// shorter than 44 bytes has no extension whatever its version, and is read
// in the 32-byte layout.
//
// Protected archives, in the extended reading: bits 28 to 31 of both table
// counts and of the block index in a hash entry are junk and dropped (a
// junk block index is told only where the low bits lead to a block; one
// past the block table leads nowhere either way), and a hash or block table
// cut by the end of the file keeps the entries it holds. (A cut hash table
// is probed past its empty entries, and a table size that is not a power
// of two masks a name's slot by size - 1: the tool probes for no name, the
// plugin does.)
//
// Both tables are encrypted whole with the key-hash of "(hash table)" or
// "(block table)". Hash entry (16 bytes): two check hashes, locale and
// platform (16 bits each), block index (0xFFFFFFFF empty, 0xFFFFFFFE
// deleted). Block entry (16 bytes): position (relative to the archive
// start), stored size, file size, flags.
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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace mpqhost {

namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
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

constexpr uint32_t header_base_size = 32, header_ext_size = 44;
constexpr uint64_t search_limit = 128u << 20, search_step = 512;
constexpr uint32_t protection_bits = 0xF0000000u;
constexpr uint32_t first_unused_index = 0xFFFFFFFE; // deleted, then empty

// The extended reading's search for the header; on success `h.start`,
// `h.user_data` and `h.map_block` say where it is.
bool find_header(const Fd &f, uint64_t len, Header &h) {
    uint8_t b[header_base_size];
    h.map_block = len >= 8 && f.read_at(0, b, 8) && memcmp(b, "HM3W", 4) == 0 && le32(b + 4) == 0;
    uint64_t pos = 0;
    while (pos < search_limit && pos <= len && len - pos >= header_base_size) {
        if (!f.read_at(pos, b, sizeof b)) return false;
        if (h.user_data < 0 && !h.map_block && memcmp(b, "MPQ\x1b", 4) == 0) {
            const uint32_t data_size = le32(b + 4), offset = le32(b + 8), own = le32(b + 12);
            if (own <= data_size && data_size <= offset && len - pos - header_base_size >= offset) {
                h.user_data = int64_t(pos);
                pos += offset;
                continue;
            }
        }
        if (memcmp(b, "MPQ\x1a", 4) == 0 && le32(b + 4) >= header_base_size) {
            h.start = pos;
            return true;
        }
        pos += search_step;
    }
    return false;
}

// A position stored in the header or a block entry, in the file.
uint64_t file_pos(const Header &h, uint64_t stored) {
    const uint64_t pos = h.start + stored;
    return h.extension ? pos : uint32_t(pos);
}

// A trick of a protected archive, worded as the plugin's developer message.
std::string trick(const char *field, uint32_t stored, uint32_t used) {
    char text[96];
    snprintf(text, sizeof text, "%s 0x%x read as 0x%x", field, stored, used);
    return text;
}

} // namespace

std::string read_header(const std::string &path, bool extended, Header &h) {
    h = Header{};
    Fd f(path);
    if (f.fd < 0) return std::string("cannot open: ") + strerror(errno);
    struct stat st;
    if (fstat(f.fd, &st) != 0) return std::string("cannot read: ") + strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    h.file_size = uint64_t(st.st_size);
    if (extended && !find_header(f, h.file_size, h))
        return "no MPQ header at the start of the file or at a 512-byte boundary of its first "
               "128 MiB";
    uint8_t b[header_ext_size] = {};
    const ssize_t got = pread(f.fd, b, sizeof b, off_t(h.start));
    if (got < ssize_t(header_base_size) || memcmp(b, "MPQ\x1a", 4) != 0)
        return "no MPQ header at the start of the file";
    h.header_size = le32(b + 4);
    h.archive_size = le32(b + 8);
    h.format_version = le16(b + 12);
    h.sector_shift = le16(b + 14);
    if (extended) h.sector_shift &= 0xFF;
    h.hash_pos = le32(b + 16);
    h.block_pos = le32(b + 20);
    h.hash_count = le32(b + 24);
    h.block_count = le32(b + 28);
    h.extension = h.format_version != 0 && !h.map_block && got >= ssize_t(header_ext_size) &&
                  !(extended && h.header_size < header_ext_size);
    if (h.extension) {
        h.hash_pos |= uint64_t(le16(b + 40)) << 32;
        h.block_pos |= uint64_t(le16(b + 42)) << 32;
    }
    h.found = true;
    return "";
}

std::string read_tables(const std::string &path, bool extended, Tables &t) {
    t = Tables{};
    std::string why = read_header(path, extended, t.header);
    if (!why.empty()) return why;
    const Header &h = t.header;
    t.hash_at = file_pos(h, h.hash_pos);
    t.block_at = file_pos(h, h.block_pos);
    t.hash_count = h.hash_count;
    t.block_count = h.block_count;
    if (extended) {
        if (t.hash_count & protection_bits) {
            t.tricks.push_back(
                trick("hash table size", t.hash_count, t.hash_count & ~protection_bits));
            t.hash_count &= ~protection_bits;
        }
        if (t.block_count & protection_bits) {
            t.tricks.push_back(
                trick("block table size", t.block_count, t.block_count & ~protection_bits));
            t.block_count &= ~protection_bits;
        }
        if (t.block_at <= h.file_size && (h.file_size - t.block_at) / 16 < t.block_count) {
            const uint32_t held = uint32_t((h.file_size - t.block_at) / 16);
            t.tricks.push_back(trick("block table cut short, size", t.block_count, held));
            t.block_count = held;
        }
        if (t.hash_at <= h.file_size && (h.file_size - t.hash_at) / 16 < t.hash_count) {
            const uint32_t held = uint32_t((h.file_size - t.hash_at) / 16);
            t.tricks.push_back(trick("hash table cut short, size", t.hash_count, held));
            t.hash_count = held;
        }
    }
    // Each entry takes 16 bytes of the file; larger counts cannot be true.
    if (uint64_t(t.hash_count) * 16 > h.file_size || uint64_t(t.block_count) * 16 > h.file_size)
        return "the tables are larger than the file";
    Fd f(path);
    std::vector<uint8_t> hash, block;
    if (!read_table(f, t.hash_at, t.hash_count, "(hash table)", hash) ||
        !read_table(f, t.block_at, t.block_count, "(block table)", block))
        return "the tables lie past the end of the file";
    std::vector<uint8_t> hi;
    if (h.extension && h.header_size >= header_ext_size) {
        uint8_t ext[8];
        const uint64_t hi_pos = f.read_at(h.start + header_base_size, ext, 8)
                                    ? le32(ext) | uint64_t(le32(ext + 4)) << 32
                                    : 0;
        hi.resize(2 * size_t(t.block_count));
        if (hi_pos == 0 || !f.read_at(file_pos(h, hi_pos), hi.data(), hi.size())) hi.clear();
    }
    for (uint32_t i = 0; i < t.block_count; i++) {
        const uint8_t *e = block.data() + 16 * size_t(i);
        uint64_t stored = le32(e);
        if (!hi.empty()) stored |= uint64_t(hi[2 * i] | hi[2 * i + 1] << 8) << 32;
        t.blocks.push_back(
            Block{file_pos(h, stored), le32(e), le32(e + 4), le32(e + 8), le32(e + 12), false});
    }
    uint32_t junk = 0; // the first block index whose junk high bits hid a block
    for (uint32_t i = 0; i < t.hash_count; i++) {
        uint32_t index = le32(hash.data() + 16 * size_t(i) + 12);
        if (extended && index < first_unused_index && (index & protection_bits)) {
            if (!junk && (index & ~protection_bits) < t.blocks.size()) junk = index;
            index &= ~protection_bits;
        }
        if (index < t.blocks.size()) t.blocks[index].hashed = true;
    }
    if (junk) t.tricks.push_back(trick("block index", junk, junk & ~protection_bits));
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
    const uint32_t key =
        encrypted ? mpqb::file_key(name, b.key_pos, b.file_size, b.flags & mpqb::F_KEY_ADJUSTED)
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
