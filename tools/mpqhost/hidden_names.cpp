// SPDX-License-Identifier: Zlib
// Names for the unnamed blocks of an archive: from the path-like strings of
// its readable files, then placeholders of block index and content type
// (tools/mpqhost/hidden_names.h states the rules).
//
// A candidate string is first matched by its two check hashes against the
// hash entries (locale 0) of the unnamed blocks, which costs two hashes;
// only a match is looked up through the plugin, whose lookup decides.
#include "tools/mpqhost/hidden_names.h"
#include "tools/archive_name.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace mpqhost {

namespace {

constexpr size_t head_bytes = 4096;
constexpr size_t longest_candidate = 255;

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string folded(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), fold);
    return s;
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

bool alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A byte that may stand in a name as the strings of game data spell them.
bool name_byte(uint8_t c) {
    return c >= 0x20 && c < 0x7F && !strchr("\"<>|*?", c);
}

// Bytes that part the words of a text line or a script.
bool word_break(char c) {
    return strchr(" \t=,;()[]{}'`", c) != nullptr;
}

bool path_like(const std::string &s) {
    if (s.size() < 3 || s.size() > longest_candidate) return false;
    if (s.find('\\') != std::string::npos || s.find('/') != std::string::npos) return true;
    const size_t dot = s.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == s.size() || s.size() - dot > 5)
        return false;
    bool letter = false;
    for (size_t i = dot + 1; i < s.size(); i++) {
        if (!alnum(s[i])) return false;
        letter = letter || !(s[i] >= '0' && s[i] <= '9');
    }
    return letter;
}

// One file to scan: by name, or a placeholder's block by handle.
struct Source {
    std::string shown;
    std::string name; // empty: read by handle
    uintptr_t handle = 0;
};

// Smaller files first, and before them the kinds that name others
// (scenarios, scripts, text and tables).
int source_rank(const std::string &name) {
    static const char *const naming[] = {".chk", ".j",   ".lua", ".txt", ".slk", ".ini",
                                         ".xml", ".fdf", ".toc", ".wts", ".w3i"};
    const std::string f = folded(name);
    for (const char *ext : naming) {
        const size_t n = strlen(ext);
        if (f.size() >= n && f.compare(f.size() - n, n, ext) == 0) return 0;
    }
    return 1;
}

struct Scan {
    Archive *a;
    Catalog &c;
    HiddenNames &h;
    // Check hashes of the unnamed blocks' entries -> block index.
    std::multimap<std::pair<uint32_t, uint32_t>, uint32_t> checks;
    std::set<uint32_t> unnamed;
    std::set<std::string> tried; // archive keys
    std::deque<Source> queue;
    std::vector<Name> added;

    // Tries one string; names its block when it is an unnamed one.
    void try_name(const std::string &s, const std::string &from) {
        if (!path_like(s)) return;
        if (h.candidates >= scan_candidates) {
            h.candidates_capped = true;
            return;
        }
        if (!tried.insert(archive_key(s)).second) return;
        h.candidates++;
        auto range = checks.equal_range({mpqf::hash_string(s, 1), mpqf::hash_string(s, 2)});
        if (range.first == range.second) return;
        Found f = find_file(a, s);
        if (!f.found || f.index < 0 || !unnamed.count(uint32_t(f.index))) return;
        unnamed.erase(uint32_t(f.index));
        h.named++;
        Name n{slashes(s), f, "named from the content of " + from, 0, {}};
        added.push_back(n);
        queue.push_back({n.name, s, 0});
    }

    // A run of name bytes: the run itself, without a lead of binary bytes
    // before it (up to 8), and its words; a doubled '\' (a script's escape)
    // as one.
    void try_run(const std::string &run, const std::string &from) {
        std::vector<std::string> forms{run};
        for (size_t cut = 1; cut <= 8 && cut + 3 <= run.size(); cut++)
            forms.push_back(run.substr(cut));
        size_t start = 0;
        for (size_t i = 0; i <= run.size(); i++)
            if (i == run.size() || word_break(run[i])) {
                if (i > start && (start > 0 || i < run.size()))
                    forms.push_back(run.substr(start, i - start));
                start = i + 1;
            }
        for (std::string form : forms) {
            while (!form.empty() &&
                   (form.front() == '\\' || form.front() == '/' || form.front() == ' '))
                form.erase(form.begin());
            while (!form.empty() && form.back() == ' ')
                form.pop_back();
            try_name(form, from);
            if (form.find("\\\\") != std::string::npos) {
                std::string one;
                for (size_t i = 0; i < form.size(); i++)
                    if (!(form[i] == '\\' && i + 1 < form.size() && form[i + 1] == '\\'))
                        one += form[i];
                try_name(one, from);
            }
        }
    }

    void scan(const std::vector<uint8_t> &bytes, const std::string &from) {
        size_t i = 0;
        while (i < bytes.size() && !h.candidates_capped) {
            while (i < bytes.size() && !name_byte(bytes[i]))
                i++;
            const size_t start = i;
            while (i < bytes.size() && name_byte(bytes[i]))
                i++;
            if (i - start >= 3 && i - start <= 4 * longest_candidate)
                try_run(
                    std::string(reinterpret_cast<const char *>(bytes.data()) + start, i - start),
                    from);
        }
    }

    // Reads up to `cap` bytes of a source; false when it cannot be read.
    bool read(const Source &s, uint64_t cap, std::vector<uint8_t> &bytes) {
        bytes.clear();
        const std::string enough = "enough";
        auto sink = [&](const uint8_t *data, size_t size) {
            const size_t take = size_t(std::min<uint64_t>(size, cap - bytes.size()));
            bytes.insert(bytes.end(), data, data + take);
            return bytes.size() >= cap ? enough : std::string();
        };
        const std::string why =
            s.name.empty() ? read_handle(a, s.handle, s.shown, sink) : read_file(a, s.name, sink);
        return why.empty() || why == enough;
    }

    void run_queue() {
        std::vector<uint8_t> bytes;
        while (!queue.empty() && !unnamed.empty() && !h.candidates_capped) {
            const Source s = queue.front();
            queue.pop_front();
            const uint64_t left = scan_bytes - h.bytes_scanned;
            if (!left) {
                h.bytes_capped = true;
                return;
            }
            if (!read(s, std::min(left, scan_file_bytes), bytes)) continue;
            h.files_scanned++;
            h.bytes_scanned += bytes.size();
            scan(bytes, s.shown);
        }
    }
};

// Why the plugin cannot read the file of `b` without its name, or "".
std::string unreadable_why(const Block &b) {
    if (b.flags & mpqf::F_PATCH_FILE) return "a patch file, which the plugin does not read";
    if (!(b.flags & mpqf::F_ENCRYPTED) || b.file_size == 0) return "";
    if (b.flags & mpqf::F_SINGLE_UNIT)
        return "encrypted as a single unit, whose key only its name gives";
    if (!(b.flags & (mpqf::F_COMPRESSED | mpqf::F_IMPLODED)))
        return "encrypted and stored without a sector table, whose key only its name gives";
    return "";
}

const char *type_text(const std::string &ext) {
    static const std::pair<const char *, const char *> types[] = {
        {".wav", "WAV sound"},       {".mpq", "MPQ archive"}, {".chk", "StarCraft scenario"},
        {".blp", "BLP image"},       {".mdx", "MDX model"},   {".ogg", "Ogg stream"},
        {".mp3", "MP3 sound (ID3)"}, {".txt", "text"},
    };
    for (const auto &[e, text] : types)
        if (ext == e) return text;
    return nullptr;
}

} // namespace

std::string content_type(const std::vector<uint8_t> &head, uint64_t size) {
    auto at = [&](size_t pos, const char *magic) {
        const size_t n = strlen(magic);
        return head.size() >= pos + n && memcmp(head.data() + pos, magic, n) == 0;
    };
    if (at(0, "RIFF") && at(8, "WAVE")) return ".wav";
    if (at(0, "MPQ\x1A") || at(0, "MPQ\x1B")) return ".mpq";
    static const char *const sections[] = {"TYPE", "VER ", "IVER", "IVE2", "VCOD", "IOWN",
                                           "OWNR", "ERA ", "DIM ", "SIDE", "MTXM", "STR "};
    if (head.size() >= 8)
        for (const char *s : sections)
            if (at(0, s)) {
                const uint64_t len = uint64_t(head[4]) | uint64_t(head[5]) << 8 |
                                     uint64_t(head[6]) << 16 | uint64_t(head[7]) << 24;
                if (len <= size - 8) return ".chk";
            }
    if (at(0, "BLP1") || at(0, "BLP2")) return ".blp";
    if (at(0, "MDLX")) return ".mdx";
    if (at(0, "OggS")) return ".ogg";
    if (at(0, "ID3")) return ".mp3";
    bool text = !head.empty();
    for (uint8_t b : head)
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7F)
            text = false;
    if (text) return ".txt";
    return ".xxx";
}

HiddenNames name_hidden(Archive *a, const Tables &t, Catalog &c) {
    HiddenNames h;
    if (!t.read) return h;
    Scan s{a, c, h, {}, {}, {}, {}, {}};
    // Names too long for the plugin to list are told of apart, by name.
    std::set<uint32_t> named;
    for (int32_t i : named_blocks(c))
        named.insert(uint32_t(i));
    for (const std::string &l : c.long_names) {
        const Found f = find_file(a, l);
        if (f.found) named.insert(uint32_t(f.index));
    }
    for (size_t i = 0; i < t.blocks.size(); i++) {
        const Block &b = t.blocks[i];
        if ((b.flags & mpqf::F_EXISTS) && b.hashed && !named.count(uint32_t(i)))
            s.unnamed.insert(uint32_t(i));
    }
    h.hidden = s.unnamed.size();
    if (s.unnamed.empty()) return h;
    for (const mpqf::HashEntry &e : t.found.hash)
        if (e.locale == 0 && s.unnamed.count(e.block_index))
            s.checks.insert({{e.check_a, e.check_b}, e.block_index});

    // The named files, the ones that name others first, smaller ones first.
    std::vector<const Name *> order;
    for (const Name &n : c.names)
        if (n.found.found) order.push_back(&n);
    std::stable_sort(order.begin(), order.end(), [](const Name *x, const Name *y) {
        const int rx = source_rank(x->name), ry = source_rank(y->name);
        return rx != ry ? rx < ry : x->found.size < y->found.size;
    });
    for (const Name *n : order)
        s.queue.push_back({n->name, n->name, 0});
    s.run_queue();

    // Placeholders, reached by handle; the readable ones are scanned too,
    // and may name each other.
    const uintptr_t start = s.unnamed.empty() ? 0 : block_table_start(a);
    if (!s.unnamed.empty() && !start)
        h.no_placeholders = c.has_listfile
                                ? "the plugin hands out no handle: its list file names none of "
                                  "the archive's files"
                                : "the plugin hands out no handle without a list file";
    std::map<uint32_t, Name> placeholders;
    if (start) {
        const std::set<uint32_t> left = s.unnamed;
        for (uint32_t i : left) {
            char text[32];
            snprintf(text, sizeof text, "File%08u", i);
            Name n;
            n.handle = start + 16 * uintptr_t(i);
            n.found = find_handle(a, n.handle, text);
            n.unreadable = unreadable_why(t.blocks[i]);
            if (n.found.found && n.found.index != int32_t(i)) {
                h.no_placeholders = "the plugin's block table could not be located";
                placeholders.clear();
                break;
            }
            if (!n.found.found) {
                n.found.index = int32_t(i);
                n.found.size = t.blocks[i].file_size;
                if (n.unreadable.empty())
                    n.unreadable =
                        n.found.why.empty() ? "the plugin does not find its block" : n.found.why;
            }
            n.found.found = true; // it is there, by the tables
            n.name = text;
            placeholders[i] = n;
            if (n.unreadable.empty()) s.queue.push_back({text, "", n.handle});
        }
        s.run_queue();
    }
    std::set<std::string> keys; // of every name given so far
    for (const Name &m : c.names)
        keys.insert(archive_key(m.name));
    for (const Name &m : s.added)
        keys.insert(archive_key(m.name));
    for (auto &[i, n] : placeholders) {
        if (!s.unnamed.count(i)) continue; // named from content meanwhile
        std::string ext = ".xxx";
        if (n.unreadable.empty()) {
            std::vector<uint8_t> head;
            if (s.read({n.name, "", n.handle}, head_bytes, head))
                ext = content_type(head, n.found.size);
        }
        const char *type = type_text(ext);
        n.origin = std::string("no name found: a placeholder of block ") + std::to_string(i) +
                   (!n.unreadable.empty() ? ", its type unknown"
                    : type                ? std::string(", ") + type + " by its content"
                                          : ", its type not known from its content");
        n.name += ext;
        // A name the archive holds already takes precedence.
        while (keys.count(archive_key(n.name)))
            n.name.insert(n.name.rfind('.'), "~");
        keys.insert(archive_key(n.name));
        h.placeholders++;
        h.unreadable += !n.unreadable.empty();
        s.added.push_back(n);
    }

    // Folders keep the spelling their first name gives them.
    std::map<std::string, std::string> folders;
    for (const Name &n : c.names)
        for (size_t p = n.name.find('/'); p != std::string::npos; p = n.name.find('/', p + 1))
            folders.insert({folded(n.name.substr(0, p)), n.name.substr(0, p)});
    for (Name &n : s.added) {
        for (size_t p = n.name.find('/'); p != std::string::npos; p = n.name.find('/', p + 1)) {
            auto it = folders.insert({folded(n.name.substr(0, p)), n.name.substr(0, p)}).first;
            n.name.replace(0, p, it->second);
        }
        c.names.push_back(n);
    }
    std::stable_sort(c.names.begin(), c.names.end(),
                     [](const Name &x, const Name &y) { return folded(x.name) < folded(y.name); });
    assert(h.named + h.placeholders <= h.hidden);
    return h;
}

bool placeholder_form(const std::string &name) {
    if (name.size() < 12 || folded(name.substr(0, 4)) != "file") return false;
    for (size_t i = 4; i < 12; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::string scan_summary(const HiddenNames &h) {
    if (!h.hidden) return "";
    std::string s = "named from content: " + std::to_string(h.named) + " of " +
                    std::to_string(h.hidden) + " unnamed " + (h.hidden == 1 ? "file" : "files") +
                    ", from " + std::to_string(h.files_scanned) + " read (" +
                    std::to_string(h.bytes_scanned) + " bytes, " + std::to_string(h.candidates) +
                    " path-like strings tried)";
    if (h.bytes_capped) s += "; stopped at " + std::to_string(scan_bytes >> 20) + " MiB read";
    if (h.candidates_capped) s += "; stopped at " + std::to_string(scan_candidates) + " strings";
    return s;
}

} // namespace mpqhost
