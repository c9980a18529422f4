// SPDX-License-Identifier: Zlib
// mpqpack: packs a directory tree into an MPQ archive that the plugin and
// the common MPQ tools read alike.
//
// Every regular file under DIR becomes an archive file named by its path
// relative to DIR with '\' as the separator. Archive names ignore letter
// case and the choice of '/' or '\', so two files whose names differ only
// in that way would take one place in the archive: such inputs are refused
// before anything is written. Every file is packed the same way (zlib by
// default, at level 6 unless --zlib-level says otherwise, or DCL, imploded
// DCL, or stored as it is), in sectors, unless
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
//
// The archive is written a unit at a time into a temporary file beside
// OUT, which takes OUT's name only once it is complete: a failure (a full
// disk, a file that cannot be read) leaves OUT as it was, and so does
// SIGINT, SIGTERM or SIGHUP, which removes the temporary file, says so and
// exits with 128 + the signal (tools/interrupt.h).
//
// Output: one line per file and the archive's totals on standard output,
// the totals alone when standard output is a terminal; there, while the
// files are packed, a progress bar on standard error when that is a
// terminal (tools/mpqhost/progress.h). --quiet prints only errors and
// warnings. An existing OUT
// is replaced only with --force. Only regular files are packed (a symbolic
// link to one packs its contents); links to folders, dangling links,
// FIFOs, sockets and devices are skipped with a warning, and a file name
// holding a '\' (which the archive would take as a folder) is refused.
#include "tools/format/writer.h"
#include "tools/archive_name.h"
#include "tools/interrupt.h"
#include "tools/mpqhost/progress.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *usage_text =
    "usage: mpqpack [options] OUT.mpq DIR\n"
    "Packs every file under DIR into the MPQ archive OUT.mpq. Names are the\n"
    "paths relative to DIR with '\\' as separator; two files whose names differ\n"
    "only in letter case or in '/' versus '\\' are refused, as the archive could\n"
    "hold only one of them, and so is a file name holding a '\\'. A list file\n"
    "names every file. Symbolic links to files pack the file; other links,\n"
    "FIFOs, sockets and devices are skipped with a warning. The archive is\n"
    "written beside OUT.mpq under a temporary name and renamed when complete;\n"
    "SIGINT, SIGTERM or SIGHUP removes it (exit status 128 + the signal).\n"
    "It prints a line per file and the totals; on a terminal the totals alone,\n"
    "and a progress bar while it packs.\n"
    "\n"
    "options:\n"
    "  --compress METHOD   zlib (default), dcl (PKWARE DCL with a method byte),\n"
    "                      implode (DCL by the imploded flag), none (stored as is),\n"
    "                      or mixed (rotates methods, single units, encryption and\n"
    "                      sector checksums from file to file)\n"
    "  --zlib-level N      how hard zlib packs: 1 (fastest) to 9 (smallest);\n"
    "                      default 6, which on 1 GB of text and programs packs in\n"
    "                      60% of the time of level 9, 0.3% larger (level 1: 40%\n"
    "                      of the time, 7.6% larger)\n"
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
    "  -f, --force         replace OUT.mpq when it exists\n"
    "  --quiet             print nothing but errors and warnings\n"
    "  --help              show this text\n"
    "  --version           print the version\n"
    "\n"
    "exit status: 0 packed, 1 failed, 2 wrong usage\n";

int usage_error(const std::string &message) {
    std::fprintf(stderr, "mpqpack: %s; see 'mpqpack --help'\n", message.c_str());
    return 2;
}

// The archive being written: a temporary file beside its final name.
struct Output {
    std::string final_path, temp_path;
    int fd = -1;
    ~Output() {
        if (fd >= 0) close(fd);
        mpqtool::HeldSignals held;
        if (!temp_path.empty()) unlink(temp_path.c_str());
        mpqtool::interrupt_disarm();
    }
};

[[noreturn]] void fail_io(const std::string &what, const std::string &path) {
    throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
}

bool open_output(Output &o, const std::string &path) {
    o.final_path = path;
    std::string temp = path + ".XXXXXX";
    mpqtool::HeldSignals held;
    o.fd = mkstemp(temp.data());
    if (o.fd < 0) {
        std::fprintf(stderr, "mpqpack: cannot create a file beside %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    o.temp_path = temp;
    mpqtool::interrupt_arm(AT_FDCWD, temp, temp);
    // mkstemp makes the file private; an archive gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(o.fd, 0666 & ~mask);
    return true;
}

void write_at(const Output &o, uint64_t pos, const uint8_t *data, size_t len) {
    while (len > 0) {
        ssize_t n = pwrite(o.fd, data, len, off_t(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            fail_io("write", o.final_path);
        }
        data += n;
        len -= size_t(n);
        pos += uint64_t(n);
    }
}

// Gives the complete archive its name: without `force` never over an
// existing file (link fails when the name is taken).
bool commit_output(Output &o, bool force) {
    if (fsync(o.fd) != 0 || close(o.fd) != 0) {
        o.fd = -1;
        std::fprintf(stderr, "mpqpack: cannot write %s: %s\n", o.final_path.c_str(),
                     std::strerror(errno));
        return false;
    }
    o.fd = -1;
    // Named and forgotten in one step: a signal finds it unfinished or done.
    mpqtool::HeldSignals held;
    const bool ok = force ? rename(o.temp_path.c_str(), o.final_path.c_str()) == 0
                          : link(o.temp_path.c_str(), o.final_path.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "mpqpack: %s: %s\n", o.final_path.c_str(),
                     errno == EEXIST ? "exists; give --force to replace it" : std::strerror(errno));
        return false;
    }
    if (!force) unlink(o.temp_path.c_str()); // linked: the temporary name goes
    o.temp_path.clear();
    mpqtool::interrupt_disarm();
    return true;
}

// The file whose contents the build is reading, kept open between pieces.
struct Source {
    const std::vector<std::pair<std::string, fs::path>> *files;
    size_t open_index = ~size_t(0);
    int fd = -1;
    ~Source() {
        if (fd >= 0) close(fd);
    }
    void read(size_t index, uint64_t offset, uint8_t *out, size_t len) {
        const std::string path = (*files)[index].second.string();
        if (index != open_index) {
            if (fd >= 0) close(fd);
            open_index = index;
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) fail_io("read", path);
        }
        while (len > 0) {
            ssize_t n = pread(fd, out, len, off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail_io("read", path);
            if (n == 0) throw std::runtime_error(path + " became shorter while it was packed");
            out += n;
            len -= size_t(n);
            offset += uint64_t(n);
        }
    }
};

// What a directory entry that is not packed is, or null for one that is.
const char *not_packed(const fs::directory_entry &e) {
    std::error_code ec;
    const fs::file_status target = e.status(ec);
    if (e.is_symlink(ec)) {
        if (!fs::exists(target)) return "a dangling symbolic link";
        if (fs::is_directory(target)) return "a symbolic link to a folder";
    }
    if (fs::is_regular_file(target) || fs::is_directory(target)) return nullptr;
    if (fs::is_fifo(target)) return "a FIFO";
    if (fs::is_socket(target)) return "a socket";
    if (fs::is_block_file(target) || fs::is_character_file(target)) return "a device";
    return "not a regular file";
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
    mpqf::Packing packing;
    bool mixed;
};
const Method methods[] = {
    {"zlib", mpqf::Packing::Zlib, false},        {"dcl", mpqf::Packing::DclMethod, false},
    {"implode", mpqf::Packing::Imploded, false}, {"none", mpqf::Packing::None, false},
    {"mixed", mpqf::Packing::Zlib, true},
};

const char *storage_name(mpqf::Storage s) {
    switch (s) {
    case mpqf::Storage::Stored:
        return "stored";
    case mpqf::Storage::SingleUnit:
        return "single unit";
    case mpqf::Storage::Sectored:
        return "sectored";
    }
    return "?";
}

const char *packing_name(mpqf::Packing p) {
    switch (p) {
    case mpqf::Packing::None:
        return "plain";
    case mpqf::Packing::Zlib:
        return "zlib";
    case mpqf::Packing::DclMethod:
        return "dcl (method byte)";
    case mpqf::Packing::Imploded:
        return "dcl (imploded)";
    case mpqf::Packing::Bzip2:
        return "bzip2";
    case mpqf::Packing::Lzma:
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

// The zlib level of packed units unless --zlib-level says otherwise.
const int default_zlib_level = 6;

// Longest name the plugin hands out when it lists an archive.
const size_t longest_listed_name = 126;

} // namespace

namespace {

// What the command line asks for.
struct Options {
    mpqf::ArchiveSpec spec;
    bool quiet = false, encrypt = false, adjust = false, checksums = false, force = false;
    const Method *method = &methods[0];
    fs::path out_path, dir;
};

// Reads the command line into `o`; an exit status when the run ends here
// (help, version, wrong usage), -1 when it goes on.
int parse_options(int argc, char **argv, Options &o) {
    o.spec.attributes = true;
    o.spec.zlib_level = default_zlib_level;
    o.spec.attributes_flags = mpqf::A_CRC32 | mpqf::A_FILE_TIME | mpqf::A_MD5;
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
        } else if (a == "--zlib-level") {
            if (i + 1 >= argc) return usage_error(a + " needs a value");
            if (!parse_number(argv[++i], 1, 9, v))
                return usage_error(std::string("bad value for ") + a + ": " + argv[i] +
                                   " (1 to 9)");
            o.spec.zlib_level = int(v);
        } else if (a == "--sector-shift" || a == "--format-version") {
            if (i + 1 >= argc) return usage_error(a + " needs a value");
            bool shift = a == "--sector-shift";
            if (!parse_number(argv[++i], shift ? 1 : 0, shift ? 22 : 1, v))
                return usage_error(std::string("bad value for ") + a + ": " + argv[i] +
                                   (shift ? " (1 to 22)" : " (0 or 1)"));
            if (shift)
                o.spec.sector_shift = uint16_t(v);
            else
                o.spec.format_version = uint16_t(v);
        } else if (a == "--compress") {
            if (i + 1 >= argc) return usage_error(a + " needs a method");
            o.method = nullptr;
            for (const Method &m : methods)
                if (argv[i + 1] == std::string(m.name)) o.method = &m;
            if (!o.method)
                return usage_error(std::string("unknown method for --compress: ") + argv[i + 1]);
            i++;
        } else if (a == "--encrypt") {
            o.encrypt = true;
        } else if (a == "--adjust-keys") {
            o.encrypt = o.adjust = true;
        } else if (a == "--sector-checksums") {
            o.checksums = true;
        } else if (a == "--no-attributes") {
            o.spec.attributes = false;
        } else if (a == "--force" || a == "-f") {
            o.force = true;
        } else if (a == "--quiet" || a == "-q") {
            o.quiet = true;
        } else if (a == "--") {
            for (i++; i < argc; i++)
                positional.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2)
        return usage_error(positional.size() < 2 ? "expected OUT.mpq and DIR"
                                                 : "too many arguments: expected OUT.mpq and DIR");
    o.out_path = positional[0];
    o.dir = positional[1];
    return -1;
}

// Every file under the folder that is packed: its archive name and its
// path, sorted by name. False, told, when a name holds a '\'.
bool collect_files(const Options &o, std::vector<std::pair<std::string, fs::path>> &found) {
    const fs::path out_abs = fs::weakly_canonical(o.out_path);
    bool refused = false;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(o.dir)) {
        if (const char *what = not_packed(e)) {
            std::fprintf(stderr, "mpqpack: warning: %s is %s; skipped\n", e.path().string().c_str(),
                         what);
            continue;
        }
        if (!e.is_regular_file()) continue;
        // The archive's own name, and the temporary files of this tool.
        if (fs::weakly_canonical(e.path()) == out_abs) continue;
        if (e.path().filename().string().rfind(o.out_path.filename().string() + ".", 0) == 0 &&
            e.path().parent_path() == out_abs.parent_path())
            continue;
        std::string name = e.path().lexically_relative(o.dir).generic_string();
        if (name.find('\\') != std::string::npos) {
            std::fprintf(stderr,
                         "mpqpack: %s: the name holds a '\\', which the archive would take "
                         "as a folder; rename it\n",
                         e.path().string().c_str());
            refused = true;
            continue;
        }
        std::replace(name.begin(), name.end(), '/', '\\');
        found.push_back({name, e.path()});
    }
    std::sort(found.begin(), found.end());
    return !refused;
}

// Names the archive could not tell apart, and names it keeps for its own
// files, are refused before anything is read; true, told, when one is.
bool names_clash(const std::vector<std::pair<std::string, fs::path>> &found) {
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
    return clash;
}

// How each found file is packed, into o.spec.files; false, told, when the
// files are too much for a 32-bit archive.
bool plan_files(Options &o, const std::vector<std::pair<std::string, fs::path>> &found) {
    const uint64_t sector_size = uint64_t(512) << o.spec.sector_shift;
    const mpqf::Packing rotation[] = {mpqf::Packing::Zlib, mpqf::Packing::DclMethod,
                                      mpqf::Packing::Imploded};
    const bool fixed_crypt = o.encrypt || o.adjust;
    const Method *method = o.method;
    uint64_t total = 0;
    for (size_t i = 0; i < found.size(); i++) {
        struct stat st;
        if (stat(found[i].second.c_str(), &st) != 0) fail_io("read", found[i].second.string());
        mpqf::FileSpec f;
        f.name = found[i].first;
        f.streamed_size = uint64_t(st.st_size);
        f.file_time = file_time_of(found[i].second);
        total += f.streamed_size;
        if (total > 0xF0000000u) {
            std::fprintf(stderr, "mpqpack: too much data for a 32-bit archive\n");
            return false;
        }
        if (f.name.size() > longest_listed_name && !o.quiet)
            std::fprintf(stderr,
                         "mpqpack: warning: %s is longer than %zu bytes: it is found by "
                         "name but not listed\n",
                         f.name.c_str(), longest_listed_name);
        const std::string ext = lower_extension(found[i].second);
        if (!method->mixed) {
            f.packing = method->packing;
            f.storage =
                f.packing == mpqf::Packing::None ? mpqf::Storage::Stored : mpqf::Storage::Sectored;
            f.sector_crc = o.checksums;
            f.dcl_literal_mode = is_text(ext) ? 1 : 0;
        } else if (is_packed_media(ext)) {
            f.storage = mpqf::Storage::Stored;
            f.packing = mpqf::Packing::None;
        } else {
            f.packing = rotation[i % 3];
            f.storage = f.streamed_size < 2 * sector_size ? mpqf::Storage::SingleUnit
                                                          : mpqf::Storage::Sectored;
            f.sector_crc = o.checksums || (f.storage == mpqf::Storage::Sectored && i % 5 == 0);
            f.dcl_literal_mode = is_text(ext) ? 1 : 0;
            f.dcl_dict = 4 + int(i % 3);
        }
        f.encrypted = fixed_crypt ? o.encrypt : method->mixed && i % 2 == 1;
        f.key_adjusted = fixed_crypt ? o.adjust : method->mixed && i % 4 == 3;
        o.spec.files.push_back(std::move(f));
    }
    return true;
}

// One line for each file written (not on a terminal, where the progress
// bar showed the files going by), then the archive's totals.
void print_summary(const Options &o, const mpqf::Archive &ar) {
    const bool each_file = !isatty(STDOUT_FILENO);
    for (const mpqf::BlockInfo &b : ar.blocks) {
        if (!each_file || b.name.empty()) continue;
        const mpqf::FileSpec *f = nullptr;
        for (const mpqf::FileSpec &s : o.spec.files)
            if (s.name == b.name) f = &s;
        std::printf("%-40s %9u -> %9u  ", b.name.c_str(), b.file_size, b.stored_size);
        if (f)
            std::printf("%s, %s", storage_name(f->storage),
                        f->storage == mpqf::Storage::Stored ? "plain" : packing_name(f->packing));
        else
            std::printf("special");
        if (b.flags & mpqf::F_ENCRYPTED)
            std::printf(", encrypted%s", (b.flags & mpqf::F_KEY_ADJUSTED) ? ", key adjusted" : "");
        if (b.flags & mpqf::F_SECTOR_CRC) std::printf(", sector checksums");
        if (!b.unit_raw.empty() &&
            std::all_of(b.unit_raw.begin(), b.unit_raw.end(), [](uint8_t r) { return r; }))
            std::printf(", kept as it is (packing gains nothing)");
        std::printf("\n");
    }
    std::printf("%s: %zu files, %llu bytes, sector size %u\n", o.out_path.string().c_str(),
                o.spec.files.size(), static_cast<unsigned long long>(ar.length), ar.sector_size);
}

// Packs the planned files into the output, a unit at a time; false, told,
// when the archive could not be put in place.
bool write_archive(const Options &o, const std::vector<std::pair<std::string, fs::path>> &found) {
    Output out;
    if (!open_output(out, o.out_path.string())) return false;
    Source source{&found};
    uint64_t total = 0, written = 0;
    for (const mpqf::FileSpec &f : o.spec.files)
        total += f.streamed_size;
    size_t files_done = 0;
    if (!o.quiet) mpqhost::progress_begin("packing", o.spec.files.size(), total);
    mpqf::Streamed to;
    to.read = [&](size_t file, uint64_t offset, uint8_t *data, size_t len) {
        source.read(file, offset, data, len);
        mpqhost::progress_bytes(len);
        if (offset + len == o.spec.files[file].streamed_size) {
            mpqhost::progress_file_done(0);
            files_done++;
        }
    };
    to.write = [&](uint64_t pos, const uint8_t *data, size_t len) {
        write_at(out, pos, data, len);
        mpqtool::interrupt_test_stall(written += len);
    };
    mpqf::Archive ar = mpqf::build(o.spec, to);
    // Empty files are never read.
    for (; files_done < o.spec.files.size(); files_done++)
        mpqhost::progress_file_done(0);
    mpqhost::progress_end();
    if (!commit_output(out, o.force)) return false;
    if (!o.quiet) print_summary(o, ar);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    int status = parse_options(argc, argv, o);
    if (status >= 0) return status;

    std::error_code ec;
    if (!fs::is_directory(o.dir, ec)) {
        std::fprintf(stderr, "mpqpack: %s is not a directory\n", o.dir.string().c_str());
        return 1;
    }
    std::error_code exists_ec;
    if (!o.force && fs::symlink_status(o.out_path, exists_ec).type() != fs::file_type::not_found &&
        !exists_ec) {
        std::fprintf(stderr, "mpqpack: %s: exists; give --force to replace it\n",
                     o.out_path.string().c_str());
        return 1;
    }

    mpqtool::interrupt_install("mpqpack");
    try {
        std::vector<std::pair<std::string, fs::path>> found;
        if (!collect_files(o, found) || names_clash(found) || !plan_files(o, found) ||
            !write_archive(o, found))
            return 1;
    } catch (const std::exception &e) {
        mpqhost::progress_suspend();
        std::fprintf(stderr, "mpqpack: %s\n", e.what());
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mpqpack: cannot write to standard output\n");
        return 1;
    }
    return 0;
}
