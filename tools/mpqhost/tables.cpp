// SPDX-License-Identifier: Zlib
// The header and the hash and block tables, read by the tool through the
// format library (tools/format/reader.cpp states the rules), and what the
// tool makes of them: which blocks a hash entry leads to, and the methods
// of a file's units.
//
// A unit shorter than its plain length opens with its method byte (units
// of an imploded file have none); unit i of an encrypted file is encrypted
// with key + i. The cipher works word by word, so the first word of a unit
// decrypts alone. A unit whose method byte holds IMA ADPCM (mono 0x40,
// stereo 0x80) is lossy: it unpacks to samples near the original's, not
// to the original, whose CRC32 and MD5 are what "(attributes)" records.
#include "tools/mpqhost/tables.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace mpqhost {

namespace {

// A file opened for reading, closed when it goes out of scope.
struct Fd {
    int fd;
    explicit Fd(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Reads up to `len` bytes at `pos`, as many as the file holds.
    mpqf::ReadAt reader() const {
        return [fd = fd](uint64_t pos, void *dst, uint64_t len) -> uint64_t {
            uint64_t done = 0;
            while (done < len) {
                const ssize_t got =
                    pread(fd, static_cast<uint8_t *>(dst) + done, len - done, off_t(pos + done));
                if (got <= 0) break;
                done += uint64_t(got);
            }
            return done;
        };
    }
};

} // namespace

std::string read_tables(const std::string &path, bool extended, Tables &t) {
    t = Tables{};
    Fd f(path);
    if (f.fd < 0) return std::string("cannot open: ") + strerror(errno);
    struct stat st;
    if (fstat(f.fd, &st) != 0) return std::string("cannot read: ") + strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    t.file_size = uint64_t(st.st_size);
    const mpqf::FindResult r =
        mpqf::find_archive(f.reader(), t.file_size,
                           extended ? mpqf::Reading::Extended : mpqf::Reading::Plain, t.found);
    if (r != mpqf::FindResult::Found) return t.found.why;
    const mpqf::Found &found = t.found;
    for (uint32_t i = 0; i < found.block_count; i++) {
        const mpqf::BlockEntry &e = found.blocks[i];
        t.blocks.push_back(Block{mpqf::block_pos(found, i), e.file_pos, e.stored_size, e.file_size,
                                 e.flags, false});
    }
    for (const mpqf::HashEntry &e : found.hash)
        if (e.block_index < t.blocks.size()) t.blocks[e.block_index].hashed = true;
    t.read = true;
    return "";
}

Hidden hidden_files(const Tables &t, const std::vector<int32_t> &named) {
    std::set<int32_t> known(named.begin(), named.end());
    Hidden out;
    for (size_t i = 0; i < t.blocks.size(); i++) {
        const Block &b = t.blocks[i];
        if (!(b.flags & mpqf::F_EXISTS) || !b.hashed || known.count(int32_t(i))) continue;
        out.files++;
        out.bytes += b.file_size;
    }
    return out;
}

bool hash_entry_for(const Tables &t, const std::string &name) {
    const uint32_t a = mpqf::hash_string(name, mpqf::HASH_CHECK_A);
    const uint32_t b = mpqf::hash_string(name, mpqf::HASH_CHECK_B);
    for (const mpqf::HashEntry &e : t.found.hash)
        if (e.check_a == a && e.check_b == b && e.block_index != mpqf::H_EMPTY &&
            e.block_index != mpqf::H_DELETED)
            return true;
    return false;
}

bool unit_methods(const std::string &path, const Tables &t, int32_t index, const std::string &name,
                  std::vector<int> &masks) {
    masks.clear();
    if (index < 0 || size_t(index) >= t.blocks.size()) return false;
    const Block &b = t.blocks[size_t(index)];
    assert(b.flags & mpqf::F_COMPRESSED);
    const bool encrypted = b.flags & mpqf::F_ENCRYPTED;
    if (encrypted && name.empty()) return false;
    const uint32_t key =
        encrypted ? mpqf::file_key(name, b.key_pos, b.file_size, b.flags & mpqf::F_KEY_ADJUSTED)
                  : 0;
    Fd f(path);
    const mpqf::ReadAt read = f.reader();
    std::vector<mpqf::Unit> units;
    if (!mpqf::read_units(read, b.pos, {b.key_pos, b.stored_size, b.file_size, b.flags},
                          t.found.sector_size, key, units))
        return false;
    for (size_t i = 0; i < units.size(); i++) {
        const mpqf::Unit &u = units[i];
        if (u.stored >= u.plain) {
            masks.push_back(-1);
            continue;
        }
        uint8_t word[4] = {};
        const uint32_t want = std::min<uint32_t>(4, u.stored);
        if (u.stored == 0 || read(u.at, word, want) != want) return false;
        if (encrypted && u.stored >= 4) mpqf::decrypt(word, 4, key + uint32_t(i));
        masks.push_back(word[0]);
    }
    return true;
}

std::string methods_of(const std::string &path, const Tables &t, int32_t index,
                       const std::string &name) {
    if (index < 0 || size_t(index) >= t.blocks.size()) return "?";
    const Block &b = t.blocks[size_t(index)];
    if (b.flags & mpqf::F_IMPLODED && !(b.flags & mpqf::F_COMPRESSED)) return "DCL (imploded)";
    if (!(b.flags & mpqf::F_COMPRESSED)) return "stored";
    if (b.file_size == 0) return "stored";
    std::vector<int> masks;
    if (!unit_methods(path, t, index, name, masks)) return "?";
    std::vector<std::string> seen;
    for (int m : masks) {
        const std::string text = m < 0 ? "raw" : mpqf::method_name(uint8_t(m));
        if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(text);
    }
    std::string out;
    for (const std::string &m : seen)
        out += (out.empty() ? "" : ", ") + m;
    return out;
}

bool lossy_file(const std::string &path, const Tables &t, int32_t index, const std::string &name) {
    if (index < 0 || size_t(index) >= t.blocks.size()) return false;
    const Block &b = t.blocks[size_t(index)];
    if (!(b.flags & mpqf::F_COMPRESSED) || b.file_size == 0) return false;
    std::vector<int> masks;
    if (!unit_methods(path, t, index, name, masks)) return false;
    for (int m : masks)
        if (m >= 0 && (m & (mpqf::M_ADPCM_MONO | mpqf::M_ADPCM_STEREO))) return true;
    return false;
}

} // namespace mpqhost
