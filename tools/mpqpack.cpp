// mpqpack: packs a directory tree into an MPQ archive that the plugin and
// the common MPQ tools read alike.
//
// Every regular file under DIR becomes an archive file named by its path
// relative to DIR with '\' as the separator. Archive names ignore letter
// case and the choice of '/' or '\', so two files whose names differ only
// in that way would take one place in the archive: such inputs are refused
// before anything is written. Every file is packed the same way (zlib by
// default, or DCL, imploded DCL, or stored as it is), in sectors, unless
// --compress mixed asks for the rotation that shows every kind the format
// knows:
//   - media that is already packed (.wav .ogg .mp3 .png .jpg .zip .gz ...)
//     is stored as it is;
//   - everything else is packed, rotating zlib, DCL with a method byte and
//     DCL by the imploded flag, with coded DCL literals for text; files
//     smaller than two sectors are single units, larger ones sectored
//     (every fifth with sector checksums);
//   - every second file is encrypted with the key of its plain name, and
//     every second of those has the key adjusted by position and size;
// --encrypt, --adjust-keys and --sector-checksums set those for every file
// instead. A list file (packed, encrypted, key adjusted) names every file,
// and an "(attributes)" file records each file's CRC32, MD5 and
// modification time unless --no-attributes is given.
#include "builder/mpq_builder.h"
#include "tools/archive_name.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *usage_text =
    "usage: mpqpack [options] OUT.mpq DIR\n"
    "Packs every file under DIR into the MPQ archive OUT.mpq. Names are the\n"
    "paths relative to DIR with '\\' as separator; two files whose names differ\n"
    "only in letter case or in '/' versus '\\' are refused, as the archive could\n"
    "hold only one of them. A list file names every file.\n"
    "\n"
    "options:\n"
    "  --compress METHOD   zlib (default), dcl (PKWARE DCL with a method byte),\n"
    "                      implode (DCL by the imploded flag), none (stored as is),\n"
    "                      or mixed (rotates methods, single units, encryption and\n"
    "                      sector checksums from file to file)\n"
    "  --encrypt           encrypt every file with the key of its plain name\n"
    "  --adjust-keys       encrypt, adjusting each key by the file's position and\n"
    "                      size\n"
    "  --sector-checksums  store a checksum for every sector of a packed file\n"
    "  --sector-shift N    sector size 512 << N (1..22, default 3: 4096 bytes;\n"
    "                      the common tools open no archive of 512-byte sectors)\n"
    "  --format-version N  header format: 0 (32 bytes, default) or 1 (44 bytes,\n"
    "                      with the high words of the table positions)\n"
    "  --no-attributes     do not write the \"(attributes)\" file (CRC32, MD5 and\n"
    "                      modification time of every file)\n"
    "  --quiet             print nothing but errors\n"
    "  --help              show this text\n"
    "  --version           print the version\n"
    "\n"
    "exit status: 0 packed, 1 failed, 2 wrong usage\n";

int usage_error(const std::string &message) {
    std::fprintf(stderr, "mpqpack: %s\n%s", message.c_str(), usage_text);
    return 2;
}

bool parse_number(const char *text, long min, long max, long &out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < min || v > max) return false;
    out = v;
    return true;
}

std::string lower_extension(const fs::path &p) {
    std::string e = p.extension().string();
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}

bool is_packed_media(const std::string &ext) {
    static const char *media[] = {".wav", ".ogg", ".mp3", ".png", ".jpg", ".jpeg",
                                  ".zip", ".gz",  ".bz2", ".xz",  ".mpq", ".webm"};
    for (const char *m : media)
        if (ext == m) return true;
    return false;
}

bool is_text(const std::string &ext) {
    static const char *text[] = {".txt", ".ini",  ".cfg", ".lua", ".j",   ".xml", ".csv",
                                 ".md",  ".json", ".slk", ".toc", ".fdf", ".html"};
    for (const char *t : text)
        if (ext == t) return true;
    return false;
}

// The --compress methods, each with the builder's packing; mixed has none.
struct Method {
    const char *name;
    mpqb::Packing packing;
    bool mixed;
};
const Method methods[] = {
    {"zlib", mpqb::Packing::Zlib, false},        {"dcl", mpqb::Packing::DclMethod, false},
    {"implode", mpqb::Packing::Imploded, false}, {"none", mpqb::Packing::None, false},
    {"mixed", mpqb::Packing::Zlib, true},
};

const char *storage_name(mpqb::Storage s) {
    switch (s) {
    case mpqb::Storage::Stored:
        return "stored";
    case mpqb::Storage::SingleUnit:
        return "single unit";
    case mpqb::Storage::Sectored:
        return "sectored";
    }
    return "?";
}

const char *packing_name(mpqb::Packing p) {
    switch (p) {
    case mpqb::Packing::None:
        return "plain";
    case mpqb::Packing::Zlib:
        return "zlib";
    case mpqb::Packing::DclMethod:
        return "dcl (method byte)";
    case mpqb::Packing::Imploded:
        return "dcl (imploded)";
    case mpqb::Packing::Bzip2:
        return "bzip2";
    case mpqb::Packing::Lzma:
        return "lzma";
    }
    return "?";
}

// A file's modification time as the format keeps it: 100 ns units since
// 1601-01-01 UTC.
uint64_t file_time_of(const fs::path &p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return 0;
    const int64_t unix_to_1601 = 11644473600;
    int64_t seconds = int64_t(st.st_mtim.tv_sec) + unix_to_1601;
    if (seconds < 0) return 0;
    return uint64_t(seconds) * 10000000u + uint64_t(st.st_mtim.tv_nsec) / 100u;
}

// Longest name the plugin hands out when it lists an archive.
const size_t longest_listed_name = 126;

} // namespace

int main(int argc, char **argv) {
    mpqb::ArchiveSpec spec;
    spec.attributes = true;
    spec.attributes_flags = mpqb::A_CRC32 | mpqb::A_FILE_TIME | mpqb::A_MD5;
    bool quiet = false, encrypt = false, adjust = false, checksums = false;
    const Method *method = &methods[0];
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long v;
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("mpqpack %s\n", MPQ_VERSION);
            return 0;
        } else if (a == "--sector-shift" || a == "--format-version") {
            if (i + 1 >= argc) return usage_error(a + " needs a value");
            bool shift = a == "--sector-shift";
            if (!parse_number(argv[++i], shift ? 1 : 0, shift ? 22 : 1, v))
                return usage_error(std::string("bad value for ") + a + ": " + argv[i] +
                                   (shift ? " (1 to 22)" : " (0 or 1)"));
            if (shift)
                spec.sector_shift = uint16_t(v);
            else
                spec.format_version = uint16_t(v);
        } else if (a == "--compress") {
            if (i + 1 >= argc) return usage_error(a + " needs a method");
            method = nullptr;
            for (const Method &m : methods)
                if (argv[i + 1] == std::string(m.name)) method = &m;
            if (!method)
                return usage_error(std::string("unknown method for --compress: ") + argv[i + 1]);
            i++;
        } else if (a == "--encrypt") {
            encrypt = true;
        } else if (a == "--adjust-keys") {
            encrypt = adjust = true;
        } else if (a == "--sector-checksums") {
            checksums = true;
        } else if (a == "--no-attributes") {
            spec.attributes = false;
        } else if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else if (a == "--") {
            for (i++; i < argc; i++)
                positional.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return usage_error("expected OUT.mpq and DIR");
    const fs::path out_path = positional[0], dir = positional[1];

    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "mpqpack: %s is not a directory\n", dir.string().c_str());
        return 1;
    }

    try {
        const fs::path out_abs = fs::weakly_canonical(out_path);
        std::vector<std::pair<std::string, fs::path>> found;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            if (fs::weakly_canonical(e.path()) == out_abs)
                continue; // never pack the archive being written
            std::string name = e.path().lexically_relative(dir).generic_string();
            std::replace(name.begin(), name.end(), '/', '\\');
            found.push_back({name, e.path()});
        }
        std::sort(found.begin(), found.end());

        // Names the archive could not tell apart, and names it keeps for
        // its own files, are refused before anything is read.
        const std::string reserved[] = {"(listfile)", "(attributes)"};
        std::map<std::string, std::string> taken;
        bool clash = false;
        for (const auto &[name, path] : found) {
            for (const std::string &r : reserved)
                if (archive_key(name) == archive_key(r)) {
                    std::fprintf(stderr, "mpqpack: %s: the archive keeps the name %s for itself\n",
                                 path.string().c_str(), r.c_str());
                    clash = true;
                }
            auto [it, fresh] = taken.insert({archive_key(name), name});
            if (fresh) continue;
            clash = true;
            std::fprintf(stderr,
                         "mpqpack: %s and %s name the same archive file (names ignore letter "
                         "case and '/' versus '\\'); rename one\n",
                         it->second.c_str(), name.c_str());
        }
        if (clash) return 1;

        const uint64_t sector_size = uint64_t(512) << spec.sector_shift;
        const mpqb::Packing rotation[] = {mpqb::Packing::Zlib, mpqb::Packing::DclMethod,
                                          mpqb::Packing::Imploded};
        const bool fixed_crypt = encrypt || adjust;
        uint64_t total = 0;
        for (size_t i = 0; i < found.size(); i++) {
            std::ifstream in(found[i].second, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "mpqpack: cannot read %s\n", found[i].second.string().c_str());
                return 1;
            }
            mpqb::FileSpec f;
            f.name = found[i].first;
            f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            f.file_time = file_time_of(found[i].second);
            total += f.data.size();
            if (total > 0xF0000000u) {
                std::fprintf(stderr, "mpqpack: too much data for a 32-bit archive\n");
                return 1;
            }
            if (f.name.size() > longest_listed_name && !quiet)
                std::fprintf(stderr,
                             "mpqpack: warning: %s is longer than %zu bytes: it is found by "
                             "name but not listed\n",
                             f.name.c_str(), longest_listed_name);
            const std::string ext = lower_extension(found[i].second);
            if (!method->mixed) {
                f.packing = method->packing;
                f.storage = f.packing == mpqb::Packing::None ? mpqb::Storage::Stored
                                                             : mpqb::Storage::Sectored;
                f.sector_crc = checksums;
                f.dcl_literal_mode = is_text(ext) ? 1 : 0;
            } else if (is_packed_media(ext)) {
                f.storage = mpqb::Storage::Stored;
                f.packing = mpqb::Packing::None;
            } else {
                f.packing = rotation[i % 3];
                f.storage = f.data.size() < 2 * sector_size ? mpqb::Storage::SingleUnit
                                                            : mpqb::Storage::Sectored;
                f.sector_crc = checksums || (f.storage == mpqb::Storage::Sectored && i % 5 == 0);
                f.dcl_literal_mode = is_text(ext) ? 1 : 0;
                f.dcl_dict = 4 + int(i % 3);
            }
            f.encrypted = fixed_crypt ? encrypt : method->mixed && i % 2 == 1;
            f.key_adjusted = fixed_crypt ? adjust : method->mixed && i % 4 == 3;
            spec.files.push_back(std::move(f));
        }

        mpqb::Archive ar = mpqb::build(spec);
        if (!mpqb::write_file(out_path.string(), ar.bytes)) {
            std::fprintf(stderr, "mpqpack: cannot write %s\n", out_path.string().c_str());
            return 1;
        }
        if (!quiet) {
            for (const mpqb::BlockInfo &b : ar.blocks) {
                if (b.name.empty()) continue;
                const mpqb::FileSpec *f = nullptr;
                for (const mpqb::FileSpec &s : spec.files)
                    if (s.name == b.name) f = &s;
                std::printf("%-40s %9u -> %9u  ", b.name.c_str(), b.file_size, b.stored_size);
                if (f)
                    std::printf("%s, %s", storage_name(f->storage),
                                f->storage == mpqb::Storage::Stored ? "plain"
                                                                    : packing_name(f->packing));
                else
                    std::printf("special");
                if (b.flags & mpqb::F_ENCRYPTED)
                    std::printf(", encrypted%s",
                                (b.flags & mpqb::F_KEY_ADJUSTED) ? ", key adjusted" : "");
                if (b.flags & mpqb::F_SECTOR_CRC) std::printf(", sector checksums");
                if (!b.unit_raw.empty() &&
                    std::all_of(b.unit_raw.begin(), b.unit_raw.end(), [](uint8_t r) { return r; }))
                    std::printf(", kept as it is (packing gains nothing)");
                std::printf("\n");
            }
            std::printf("%s: %zu files, %zu bytes, sector size %u\n", out_path.string().c_str(),
                        spec.files.size(), ar.bytes.size(), ar.sector_size);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mpqpack: %s\n", e.what());
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mpqpack: cannot write to standard output\n");
        return 1;
    }
    return 0;
}
