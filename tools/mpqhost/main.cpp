// mpqhost: a host engine in miniature for the MPQ plugin. It loads the
// plugin as an engine does, opens archives through the opener the plugin
// registers, and lists, prints, extracts and verifies their files through
// the archive's operations table and file streams alone; only `info` and
// the check against "(attributes)" read bytes the plugin does not offer
// (the stored header, the block count).
//
// Output: listings, file contents and summaries go to standard output;
// errors, the plugin's console messages and the progress bar go to
// standard error (the bar only when standard error is a terminal).
#include "tools/md5.h"
#include "tools/mpqhost/catalog.h"
#include "tools/mpqhost/host.h"
#include "tools/mpqhost/progress.h"
#include "tools/mpqhost/safe_write.h"

#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace mpqhost;

namespace {

const char *const general_usage =
    "Usage: mpqhost [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "Loads the MPQ plugin the way a game engine does and works on an MPQ archive\n"
    "through it.\n"
    "\n"
    "Commands:\n"
    "  list [-r] ARCHIVE [PATTERN]        list names matching PATTERN, with sizes\n"
    "  cat ARCHIVE NAME                   write one file's bytes to standard output\n"
    "  extract [-k] ARCHIVE DIR [PATTERN...]  write the files (all by default) under DIR\n"
    "  verify ARCHIVE                     read every listed file, check it against\n"
    "                                     the CRC32 and MD5 the archive records\n"
    "  info ARCHIVE                       show the header, tables and special files\n"
    "\n"
    "Options:\n"
    "  -l, --listfile FILE  also the names in FILE (one per line, or separated by\n"
    "                   ';'), for list, extract, verify and info; may be repeated.\n"
    "                   An archive without a list file needs it to name its files\n"
    "  --plugin PATH    load the plugin from PATH (default: mpq_plugin.so beside mpqhost,\n"
    "                   else " MPQHOST_INSTALLED_PLUGIN " from mpqhost's folder)\n"
    "  -d, --developer  set the host variable \"developer\" to 1, which shows the\n"
    "                   plugin's developer messages (MPQ_DEVELOPER=NUMBER sets it too)\n"
    "  --plain          the plugin's plain reading (host variable \"mpq_extended\" 0):\n"
    "                   zlib and DCL only, the archive at the start of the file, no\n"
    "                   protected tables. By default mpqhost sets it to 1 and reads\n"
    "                   every method, archives behind other data, protected tables\n"
    "  -h, --help       show this help; 'mpqhost COMMAND --help' shows a command's\n"
    "  --version        print the version\n"
    "\n"
    "In a PATTERN '*' matches any run of characters but '/', '?' any one character,\n"
    "and letter case is ignored. Names use '/' or '\\' between folders; a PATTERN\n"
    "ending in '/' means everything in that folder. A PATTERN that matches nothing\n"
    "is an error.\n"
    "\n"
    "Exit status: 0 success, 1 an archive the plugin refused, a file that failed or\n"
    "a PATTERN that matched nothing, 2 wrong usage, 3 a fatal error from the plugin\n"
    "(or a plugin that cannot be loaded).\n";

// Which options a command takes.
enum { OPT_RECURSIVE = 1, OPT_LISTFILE = 2, OPT_KEEP = 4 };

struct Command {
    const char *name;
    int min_args, max_args; // -1: no upper bound
    int options;
    const char *usage;
};

const Command commands[] = {
    {"list", 1, 2, OPT_RECURSIVE | OPT_LISTFILE,
     "Usage: mpqhost list [-r] [-l FILE] ARCHIVE [PATTERN]\n"
     "\n"
     "Lists the names that match PATTERN, one per line after the unpacked size,\n"
     "then a line with the count and the total size. Without PATTERN it shows the\n"
     "files of the top folder and its folders, each folder with a trailing '/' and\n"
     "the number of files inside it. A name the list file holds but the archive\n"
     "lacks is shown as missing.\n"
     "\n"
     "  -r, --recursive  also every name below the folders PATTERN matches\n"
     "                   ('mpqhost list -r ARCHIVE' lists every name)\n"
     "  -l, --listfile FILE  also the names in FILE that the archive holds\n"},
    {"cat", 2, 2, 0,
     "Usage: mpqhost cat ARCHIVE NAME\n"
     "\n"
     "Writes the bytes of the file NAME to standard output, read through a file\n"
     "stream in chunks. NAME need not be in the list file; case and the choice of\n"
     "'/' or '\\' do not matter.\n"},
    {"extract", 2, -1, OPT_LISTFILE | OPT_KEEP,
     "Usage: mpqhost extract [-k] [-l FILE] ARCHIVE DIR [PATTERN...]\n"
     "\n"
     "Writes every listed file whose name matches a PATTERN, or lies below a folder\n"
     "that matches one (default: all files), under DIR, which is created when\n"
     "missing. '/' and '\\' in names become folders. A name that is absolute or has\n"
     "an empty, '.' or '..' component is refused and skipped; nothing outside DIR\n"
     "is ever created or changed, and no symbolic link inside DIR is followed.\n"
     "A file that exists inside DIR is replaced, unless -k is given.\n"
     "\n"
     "  -k, --keep-existing  never replace anything that exists inside DIR\n"
     "  -l, --listfile FILE  also the names in FILE that the archive holds\n"
     "\n"
     "When standard error is a terminal, a progress bar is drawn there (files and\n"
     "bytes done, of the total, with a rate); otherwise only errors and the summary\n"
     "are printed.\n"},
    {"verify", 1, 1, OPT_LISTFILE,
     "Usage: mpqhost verify [-l FILE] ARCHIVE\n"
     "\n"
     "Reads every listed file whole and compares it with the CRC32 and MD5 that\n"
     "the archive's \"(attributes)\" records for it. Reports each file that fails:\n"
     "missing, a short read, an error message from the plugin, or a CRC32 or MD5\n"
     "that differs. The summary says what was checked. The exit status is 0 only\n"
     "when at least one file was read and none failed.\n"
     "\n"
     "  -l, --listfile FILE  also the names in FILE that the archive holds\n"},
    {"info", 1, 1, OPT_LISTFILE,
     "Usage: mpqhost info [-l FILE] ARCHIVE\n"
     "\n"
     "Shows the header as stored (format version, header size, sector size,\n"
     "archive size, positions and sizes of the hash and block tables), whether the\n"
     "archive has a list file and \"(attributes)\", and how many files are listed.\n"
     "\n"
     "  -l, --listfile FILE  also count the names in FILE that the archive holds\n"},
};

const Command *find_command(const std::string &name) {
    for (const Command &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

[[noreturn]] void usage_error(const char *format, const std::string &what) {
    fprintf(stderr, "mpqhost: ");
    fprintf(stderr, format, what.c_str());
    fprintf(stderr, "\nTry 'mpqhost --help' for more information.\n");
    exit(EXIT_USAGE);
}

// In the build tree the plugin lies beside mpqhost; installed, it lies in
// its folder of the libdir, found from the bindir by a relative path.
std::string default_plugin_path() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "mpq_plugin.so";
    self[n] = '\0';
    std::string dir(self);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    std::string beside = dir + "/mpq_plugin.so";
    if (access(beside.c_str(), F_OK) == 0) return beside;
    return dir + "/" MPQHOST_INSTALLED_PLUGIN;
}

std::string plural(uint64_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string write_stdout(const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot write to standard output: ") + strerror(errno);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return "";
}

// What the commands that walk names need: the open archive and its names.
struct Opened {
    Archive *archive = nullptr;
    Catalog catalog;
    ~Opened() { close_archive(archive); }
};

// Opens the archive and gathers its names. Without any name source at all
// (no list file, none given) says so and fails.
bool open_with_names(const std::string &path, const std::vector<std::string> &extra, Opened &o) {
    o.archive = open_archive(path);
    if (!o.archive) return false;
    o.catalog = build_catalog(o.archive, extra);
    if (!o.catalog.has_listfile && extra.empty()) {
        report("%s: the archive has no list file, so the names of its files are unknown; "
               "name them with --listfile FILE",
               path.c_str());
        return false;
    }
    return true;
}

std::string missing_why(const Name &n) {
    return n.found.why.empty() ? "missing: listed but not in the archive"
                               : "missing: " + n.found.why;
}

int cmd_list(const std::string &archive, const std::string *pattern, bool recursive,
             const std::vector<std::string> &extra) {
    Opened o;
    if (!open_with_names(archive, extra, o)) return EXIT_FAILED;
    const std::string p = pattern ? normal_pattern(*pattern) : "*";
    std::vector<const Name *> names = select_names(o.catalog, p, recursive);
    std::vector<Folder> folders;
    if (!recursive) folders = select_folders(o.catalog, p);
    if (pattern && names.empty() && folders.empty()) {
        report("%s: nothing matches '%s'", archive.c_str(), pattern->c_str());
        return EXIT_FAILED;
    }
    uint64_t files = 0, total = 0, missing = 0, inside = 0;
    for (const Name *n : names) {
        if (!n->found.found) {
            printf("%12s  %s\n", "missing", n->name.c_str());
            missing++;
            continue;
        }
        printf("%12" PRIu64 "  %s\n", n->found.size, n->name.c_str());
        files++;
        total += n->found.size;
    }
    for (const Folder &f : folders) {
        printf("%12s  %s/\n", plural(f.files, "file").c_str(), f.path.c_str());
        inside += f.files;
    }
    printf("%s, %s", plural(files, "file").c_str(), plural(total, "byte").c_str());
    if (!folders.empty())
        printf(", %s with %s inside", plural(folders.size(), "folder").c_str(),
               plural(inside, "file").c_str());
    if (missing) printf(", %" PRIu64 " missing", missing);
    printf("\n");
    return EXIT_OK;
}

int cmd_cat(const std::string &archive, const std::string &name) {
    Archive *a = open_archive(archive);
    if (!a) return EXIT_FAILED;
    std::string why = read_file(a, name, write_stdout);
    close_archive(a);
    if (!why.empty()) {
        report("%s: %s: %s", archive.c_str(), name.c_str(), why.c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int cmd_extract(const std::string &archive, const std::string &dir,
                const std::vector<std::string> &patterns, const std::vector<std::string> &extra,
                bool keep_existing) {
    Opened o;
    if (!open_with_names(archive, extra, o)) return EXIT_FAILED;
    std::vector<const Name *> names;
    std::set<const Name *> seen;
    uint64_t unmatched = 0;
    for (const std::string &p : patterns.empty() ? std::vector<std::string>{"*"} : patterns) {
        std::vector<const Name *> got = select_names(o.catalog, normal_pattern(p), true);
        if (got.empty() && !patterns.empty()) {
            report("%s: nothing matches '%s'", archive.c_str(), p.c_str());
            unmatched++;
        }
        for (const Name *n : got)
            if (seen.insert(n).second) names.push_back(n);
    }

    Target target;
    std::string why;
    if (!open_target(dir, target, why)) {
        report("%s: %s", dir.c_str(), why.c_str());
        return EXIT_FAILED;
    }
    uint64_t total = 0;
    for (const Name *n : names)
        total += n->found.size;

    uint64_t written = 0, written_bytes = 0, kept = 0, refused = 0, failed = 0;
    progress_begin("extracting", names.size(), total);
    for (const Name *n : names) {
        const uint64_t size = n->found.size;
        std::vector<std::string> parts;
        why = check_name(n->name, parts);
        if (!why.empty()) {
            report("%s: %s: refused (%s); not written", archive.c_str(), n->name.c_str(),
                   why.c_str());
            refused++;
            progress_file_done(size);
            continue;
        }
        if (!n->found.found) {
            report("%s: %s: %s; not written", archive.c_str(), n->name.c_str(),
                   missing_why(*n).c_str());
            failed++;
            progress_file_done(size);
            continue;
        }
        OutFile out;
        if (!create_file(target, parts, keep_existing, out, why)) {
            progress_file_done(size);
            if (out.existed) {
                kept++;
                continue;
            }
            report("%s: %s: %s", archive.c_str(), n->name.c_str(), why.c_str());
            failed++;
            continue;
        }
        uint64_t got = 0;
        why = read_file(o.archive, n->name, [&](const uint8_t *data, size_t len) {
            got += len;
            progress_bytes(len);
            return write_all(out, data, len);
        });
        std::string closing = finish_file(out, why.empty());
        if (why.empty()) why = closing;
        progress_file_done(got < size ? size - got : 0);
        if (!why.empty()) {
            report("%s: %s: %s; not written", archive.c_str(), n->name.c_str(), why.c_str());
            failed++;
            continue;
        }
        written++;
        written_bytes += got;
    }
    progress_end();
    close_target(target);

    printf("extracted %s (%s) into %s", plural(written, "file").c_str(),
           plural(written_bytes, "byte").c_str(), dir.c_str());
    if (kept) printf(", %" PRIu64 " kept as they were", kept);
    if (refused) printf(", %" PRIu64 " refused", refused);
    if (failed) printf(", %" PRIu64 " failed", failed);
    printf("\n");
    return refused || failed || unmatched ? EXIT_FAILED : EXIT_OK;
}

std::string hex(const uint8_t *bytes, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

int cmd_verify(const std::string &archive, const std::vector<std::string> &extra) {
    Header header;
    std::string why = read_header(archive, header);
    Opened o;
    if (!open_with_names(archive, extra, o)) {
        if (o.archive) printf("%s: no file read\n", archive.c_str());
        return EXIT_FAILED;
    }
    if (!why.empty()) header.block_count = 0; // the plugin reads it; no records then
    const Catalog &c = o.catalog;
    if (c.long_names)
        report("%s: warning: the list file holds %s longer than %zu bytes, which the plugin "
               "does not list; not verified",
               archive.c_str(), plural(c.long_names, "name").c_str(), longest_listed_name);
    if (c.names.empty()) {
        report("%s: no file read: %s", archive.c_str(),
               extra.empty() ? "the list file names no file" : "no list names any file");
        return EXIT_FAILED;
    }
    Attributes attrs = load_attributes(o.archive, header.block_count);
    bool attrs_fault = attrs.present && !attrs.fault.empty();
    if (attrs_fault)
        report("%s: (attributes): %s; no CRC32 or MD5 checked", archive.c_str(),
               attrs.fault.c_str());

    uint64_t total = 0, read_bytes = 0;
    for (const Name &n : c.names)
        total += n.found.size;
    uint64_t both = 0, crc_only = 0, md5_only = 0, unrecorded = 0, failed = 0;
    progress_begin("verifying", c.names.size(), total);
    for (const Name &n : c.names) {
        const uint64_t size = n.found.size;
        auto fail = [&](const std::string &what) {
            report("%s: %s: FAILED: %s", archive.c_str(), n.name.c_str(), what.c_str());
            failed++;
        };
        if (!n.found.found) {
            fail(missing_why(n));
            progress_file_done(0);
            continue;
        }
        uint64_t got = 0;
        uLong crc = crc32(0, nullptr, 0);
        md5::State md5_state;
        md5::init(md5_state);
        why = read_file(o.archive, n.name, [&](const uint8_t *data, size_t len) {
            got += len;
            crc = crc32(crc, data, static_cast<uInt>(len));
            md5::update(md5_state, data, len);
            progress_bytes(len);
            return std::string();
        });
        progress_file_done(got < size ? size - got : 0);
        read_bytes += got;
        if (!why.empty()) {
            fail(why);
            continue;
        }
        const size_t at = static_cast<size_t>(n.found.index);
        const uint32_t want_crc = at < attrs.crc.size() ? attrs.crc[at] : 0;
        static const std::array<uint8_t, 16> no_md5{};
        const std::array<uint8_t, 16> &want_md5 = at < attrs.md5.size() ? attrs.md5[at] : no_md5;
        uint8_t digest[16];
        md5::finish(md5_state, digest);
        std::string wrong;
        if (want_crc && want_crc != crc) {
            char text[96];
            snprintf(text, sizeof text, "CRC32 %08lx where \"(attributes)\" records %08x", crc,
                     want_crc);
            wrong = text;
        }
        if (want_md5 != no_md5 && memcmp(want_md5.data(), digest, 16) != 0)
            wrong += (wrong.empty() ? "" : "; ") + std::string("MD5 ") + hex(digest, 16) +
                     " where \"(attributes)\" records " + hex(want_md5.data(), 16);
        if (!wrong.empty()) {
            fail(wrong);
            continue;
        }
        if (want_crc && want_md5 != no_md5)
            both++;
        else if (want_crc)
            crc_only++;
        else if (want_md5 != no_md5)
            md5_only++;
        else
            unrecorded++;
    }
    progress_end();

    std::vector<std::string> parts;
    if (both) parts.push_back(std::to_string(both) + " matched their CRC32 and MD5");
    if (crc_only)
        parts.push_back(std::to_string(crc_only) + " matched their CRC32 (no MD5 recorded)");
    if (md5_only)
        parts.push_back(std::to_string(md5_only) + " matched their MD5 (no CRC32 recorded)");
    if (unrecorded)
        parts.push_back(std::to_string(unrecorded) +
                        (unrecorded == 1 ? " had no record" : " had no records") +
                        (attrs.present ? "" : " (the archive has no \"(attributes)\")"));
    if (failed) parts.push_back(std::to_string(failed) + " failed");
    std::string summary;
    for (const std::string &p : parts)
        summary += (summary.empty() ? "" : ", ") + p;
    printf("%s: %s read (%s); %s\n", archive.c_str(), plural(c.names.size(), "file").c_str(),
           plural(read_bytes, "byte").c_str(), summary.c_str());
    return failed || attrs_fault ? EXIT_FAILED : EXIT_OK;
}

int cmd_info(const std::string &archive, const std::vector<std::string> &extra) {
    Header h;
    std::string why = read_header(archive, h);
    if (!why.empty()) {
        report("%s: %s", archive.c_str(), why.c_str());
        return EXIT_FAILED;
    }
    printf("format version:  %u\n", h.format_version);
    printf("header size:     %u bytes\n", h.header_size);
    if (h.sector_shift < 23)
        printf("sector size:     %u bytes (shift %u)\n", 512u << h.sector_shift, h.sector_shift);
    else
        printf("sector size:     none (shift %u is too large)\n", h.sector_shift);
    printf("archive size:    %" PRIu64 " bytes (the header records %u)\n", h.file_size,
           h.archive_size);
    printf("hash table:      %u entries at %" PRIu64 "\n", h.hash_count, h.hash_pos);
    printf("block table:     %u entries at %" PRIu64 "\n", h.block_count, h.block_pos);
    Archive *a = open_archive(archive);
    if (!a) return EXIT_FAILED;
    Catalog c = build_catalog(a, extra);
    Attributes attrs = load_attributes(a, h.block_count);
    close_archive(a);
    printf("list file:       %s\n", c.has_listfile ? "yes" : "no");
    if (!attrs.present)
        printf("(attributes):    no\n");
    else if (!attrs.fault.empty())
        printf("(attributes):    unusable: %s\n", attrs.fault.c_str());
    else
        printf("(attributes):    %s\n", attribute_names(attrs.flags).c_str());
    uint64_t found = 0;
    for (const Name &n : c.names)
        found += n.found.found;
    printf("files listed:    %" PRIu64, found);
    if (found != c.names.size()) printf(" (and %zu missing)", c.names.size() - found);
    if (c.long_names) printf(" (and %zu names too long to list)", c.long_names);
    printf("\n");
    return EXIT_OK;
}

// The text of a list file given with --listfile.
bool read_text_file(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char **argv) {
    std::string plugin;
    bool developer = false, recursive = false, keep = false, help = false, only_positional = false;
    bool version = false, plain = false;
    std::vector<std::string> args, listfiles;
    int used = 0; // options given, as OPT_ bits
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](const std::string &name) {
            if (i + 1 >= argc) usage_error("option '%s' needs a value", name);
            return std::string(argv[++i]);
        };
        if (only_positional || arg.size() < 2 || arg[0] != '-') {
            args.push_back(arg);
        } else if (arg == "--") {
            only_positional = true;
        } else if (arg == "--help") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg == "--developer") {
            developer = true;
        } else if (arg == "--plain") {
            plain = true;
        } else if (arg == "--recursive") {
            recursive = true;
        } else if (arg == "--keep-existing") {
            keep = true;
        } else if (arg == "--listfile") {
            listfiles.push_back(value(arg));
        } else if (arg.rfind("--listfile=", 0) == 0) {
            listfiles.push_back(arg.substr(11));
        } else if (arg == "--plugin") {
            plugin = value(arg);
        } else if (arg.rfind("--plugin=", 0) == 0) {
            plugin = arg.substr(9);
        } else if (arg[1] == '-') {
            usage_error("unknown option '%s'", arg);
        } else {
            for (size_t k = 1; k < arg.size(); k++) {
                if (arg[k] == 'h')
                    help = true;
                else if (arg[k] == 'd')
                    developer = true;
                else if (arg[k] == 'r')
                    recursive = true;
                else if (arg[k] == 'k')
                    keep = true;
                else if (arg[k] == 'l') {
                    // The rest of the word, or the next word, is the file.
                    listfiles.push_back(k + 1 < arg.size() ? arg.substr(k + 1) : value("-l"));
                    break;
                } else
                    usage_error("unknown option '%s'", "-" + std::string(1, arg[k]));
            }
        }
    }
    used = (recursive ? OPT_RECURSIVE : 0) | (listfiles.empty() ? 0 : OPT_LISTFILE) |
           (keep ? OPT_KEEP : 0);

    if (version) {
        printf("mpqhost %s\n", MPQ_VERSION);
        return EXIT_OK;
    }
    const Command *command = nullptr;
    if (!args.empty()) {
        command = find_command(args[0]);
        if (!command) usage_error("unknown command '%s'", args[0]);
    }
    if (help) {
        fputs(command ? command->usage : general_usage, stdout);
    } else {
        if (!command) usage_error("%s", "no command given");
        int n = static_cast<int>(args.size()) - 1;
        if (n < command->min_args) usage_error("too few arguments for '%s'", command->name);
        if (command->max_args >= 0 && n > command->max_args)
            usage_error("too many arguments for '%s'", command->name);
        const std::pair<int, const char *> option_names[] = {
            {OPT_RECURSIVE, "-r"}, {OPT_LISTFILE, "-l"}, {OPT_KEEP, "-k"}};
        for (const auto &[bit, name] : option_names)
            if ((used & bit) && !(command->options & bit))
                usage_error("option %s",
                            std::string(name) + " does not belong to '" + command->name + "'");
    }
    int status = EXIT_OK;
    if (!help) {
        std::vector<std::string> extra;
        for (const std::string &path : listfiles) {
            extra.emplace_back();
            if (!read_text_file(path, extra.back())) {
                report("%s: cannot read the list file: %s", path.c_str(), strerror(errno));
                return EXIT_FAILED;
            }
        }
        float dev = 0.0f;
        if (developer)
            dev = 1.0f;
        else if (const char *env = getenv("MPQ_DEVELOPER"))
            dev = strtof(env, nullptr);
        if (plugin.empty()) plugin = default_plugin_path();
        if (!load_plugin(plugin, dev, !plain)) return EXIT_FATAL;

        const std::string cmd = command->name;
        const int n = static_cast<int>(args.size()) - 1;
        if (cmd == "list")
            status = cmd_list(args[1], n >= 2 ? &args[2] : nullptr, recursive, extra);
        else if (cmd == "cat")
            status = cmd_cat(args[1], args[2]);
        else if (cmd == "extract")
            status =
                cmd_extract(args[1], args[2],
                            std::vector<std::string>(args.begin() + 3, args.end()), extra, keep);
        else if (cmd == "verify")
            status = cmd_verify(args[1], extra);
        else
            status = cmd_info(args[1], extra);
    }
    // Whatever went to standard output must have arrived.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        report("cannot write to standard output: %s", strerror(errno));
        return EXIT_FAILED;
    }
    return status;
}
