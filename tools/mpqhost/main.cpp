// SPDX-License-Identifier: Zlib
// mpqhost: a host engine in miniature for the MPQ plugin. It loads the
// plugin as an engine does, opens archives through the opener the plugin
// registers, and lists, prints, extracts and verifies their files through
// the archive's operations table and file streams alone; only the
// archive's tables are read by the tool itself (tools/mpqhost/tables.h), to
// count the files no name reaches, to match "(attributes)" records to
// files, and for what `list -v` shows, and the bytes its signatures cover,
// to check them (tools/mpqhost/signature.h). Files no list file names get
// names from the archive's content or placeholders, and a placeholder's file
// is read through the plugin by its handle (tools/mpqhost/hidden_names.h).
//
// Output: listings, file contents and summaries go to standard output;
// errors, the plugin's console messages and the progress bar go to
// standard error (the bar only when standard error is a terminal).
#include "tools/archive_name.h"
#include "tools/interrupt.h"
#include "tools/mpqhost/catalog.h"
#include "tools/mpqhost/hidden_names.h"
#include "tools/mpqhost/host.h"
#include "tools/mpqhost/plain_why.h"
#include "tools/mpqhost/progress.h"
#include "tools/mpqhost/safe_write.h"
#include "tools/mpqhost/signature.h"
#include "tools/mpqhost/tables.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace mpqhost;

namespace {

// MPQHOST_INSTALLED_PLUGIN is pasted in between adjacent literals, so it must itself be a string
// literal. main prints this text with fputs when help is asked for without a command, so a percent
// sign in it needs no doubling.
const char *const general_usage =
    "Usage: mpqhost [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "Loads the MPQ plugin the way a game engine does and works on an MPQ archive\n"
    "through it.\n"
    "\n"
    "Commands:\n"
    "  list [-rv] ARCHIVE [PATTERN]       list names matching PATTERN, with sizes\n"
    "  cat ARCHIVE NAME                   write one file's bytes to standard output\n"
    "  extract [-k] ARCHIVE DIR [PATTERN...]  write the files (all by default) under DIR\n"
    "  verify ARCHIVE                     read every listed file, check it against\n"
    "                                     the CRC32 and MD5 the archive records,\n"
    "                                     and check the archive's signatures\n"
    "  info ARCHIVE                       show the header, tables, special files\n"
    "                                     and signatures\n"
    "\n"
    "Options:\n"
    "  -l, --listfile FILE  also the names in FILE (one per line, or separated by\n"
    "                   ';') that the archive holds, for list, extract, verify and\n"
    "                   info; may be repeated. Names the archive lacks are skipped.\n"
    "                   A built-in list of names that game archives often hold is\n"
    "                   always tried. Files no list file names are named from the\n"
    "                   path-like strings in the archive's own files where one\n"
    "                   reaches them, else given placeholder names of block index\n"
    "                   and content type (File00000002.wav)\n"
    "  --plugin PATH    load the plugin from PATH (default: mpq_plugin.so beside mpqhost,\n"
    "                   else " MPQHOST_INSTALLED_PLUGIN " from mpqhost's folder)\n"
    "  -d, --developer  set the host variable \"developer\" to 1, which shows the\n"
    "                   plugin's developer messages (MPQ_DEVELOPER=NUMBER sets it too)\n"
    "  --plain          the plugin's plain reading (host variable \"mpq_extended\" 0):\n"
    "                   zlib and DCL only, the archive at the start of the file, no\n"
    "                   protected tables. By default mpqhost sets it to 1 and reads\n"
    "                   every method, archives behind other data, protected tables;\n"
    "                   where the plain reading refuses an archive, it says why\n"
    "  --unit-limit N   set the host variable \"mpq_unit_limit\" to N: a file unit\n"
    "                   (a sector, or a file kept in one piece) that unpacks to more\n"
    "                   than N MiB fails with \"file too large for mpq_unit_limit\".\n"
    "                   By default no limit (0)\n"
    "  -h, --help       show this help; 'mpqhost COMMAND --help' shows a command's\n"
    "  --version        print the version\n"
    "\n"
    "In a PATTERN '*' matches any run of characters but '/', '?' any one character,\n"
    "and letter case is ignored. Names use '/' or '\\' between folders; a PATTERN\n"
    "ending in '/' means everything in that folder. A PATTERN that matches nothing\n"
    "is an error.\n"
    "\n"
    "Exit status: 0 success (files that cannot be read without their name are said\n"
    "and passed over), 1 an archive the plugin refused, a file that failed, a\n"
    "signature that does not verify, a name extract could not write or a PATTERN\n"
    "that matched nothing, 2 wrong usage, 3 a fatal error from the plugin (or a\n"
    "plugin that cannot be loaded).\n";

// Which options a command takes.
enum { OPT_RECURSIVE = 1, OPT_LISTFILE = 2, OPT_KEEP = 4, OPT_VERBOSE = 8, OPT_SIGNED_NAME = 16 };

// The argument counts leave out the command name: for "extract A D p" main compares 3 with them.
// options is a mask of OPT_ bits, and main refuses a given option whose bit the row lacks. Options
// without a bit, such as --plugin, --plain or -d, are therefore taken with every command.
struct Command {
    const char *name;
    int min_args, max_args; // -1: no upper bound
    int options;
    const char *usage;
};

// A row alone does not make a command work. main picks the function by comparing names, and its
// last branch runs cmd_info for whatever is left, so a new row needs a branch of its own there.
// The min_args of a row also guards the fixed args[1] and args[2] that main hands on.
const Command commands[] = {
    {"list", 1, 2, OPT_RECURSIVE | OPT_LISTFILE | OPT_VERBOSE,
     "Usage: mpqhost list [-rv] [-l FILE] ARCHIVE [PATTERN]\n"
     "\n"
     "Lists the names that match PATTERN, sorted with letter case ignored, one per\n"
     "line after the unpacked size, then a line with the count and the total size,\n"
     "and a line with how many files of the archive no name reaches, if any.\n"
     "Without PATTERN it shows the files of the top folder and its folders, each\n"
     "folder with a trailing '/' and the number of files inside it. A name the\n"
     "archive's list file holds but the archive lacks is shown as missing; a name\n"
     "that extract would refuse (absolute, or with a '..' part) says so.\n"
     "\n"
     "  -r, --recursive  also every name below the folders PATTERN matches, and a\n"
     "                   PATTERN without '/' matches file names in every folder\n"
     "                   (mpqhost list -r ARCHIVE lists every name,\n"
     "                   mpqhost list -r ARCHIVE '*.wav' every WAV file)\n"
     "  -v, --verbose    also the packed size, the ratio, the file time recorded in\n"
     "                   \"(attributes)\" (UTC), the packing methods of its units\n"
     "                   (\"raw\" for a unit kept as it is), the block flags, where a\n"
     "                   name no list file gives came from, and what the scan of\n"
     "                   the archive's content for names found\n"
     "  -l, --listfile FILE  also the names in FILE that the archive holds\n"},
    {"cat", 2, 2, 0,
     "Usage: mpqhost cat ARCHIVE NAME\n"
     "\n"
     "Writes the bytes of the file NAME to standard output, read through a file\n"
     "stream in chunks. NAME need not be in the list file; case and the choice of\n"
     "'/' or '\\' do not matter. A placeholder name (File00000002.wav, see list)\n"
     "reads the file of that block.\n"},
    {"extract", 2, -1, OPT_LISTFILE | OPT_KEEP,
     "Usage: mpqhost extract [-k] [-l FILE] ARCHIVE DIR [PATTERN...]\n"
     "\n"
     "Writes every listed file whose name matches a PATTERN, or lies below a folder\n"
     "that matches one (default: all files), under DIR, which is created when\n"
     "missing. '/' and '\\' in names become folders. A name that is absolute or has\n"
     "an empty, '.' or '..' component is refused and skipped; nothing outside DIR\n"
     "is ever created or changed, and no symbolic link inside DIR is followed.\n"
     "A file that exists inside DIR is replaced, unless -k is given. Each file is\n"
     "written under a temporary name beside its own (NAME.mpqhost-XXXXXX) and\n"
     "checked against the CRC32 and MD5 \"(attributes)\" records; it takes its name\n"
     "only when complete and checked. One that fails is removed and reported,\n"
     "and what had its name stays. A file packed with ADPCM is lossy: when it\n"
     "differs from the original those records are of, it is said so and written.\n"
     "The file times recorded there are given to the files written. A name of the\n"
     "archive's list file that the archive does not hold is reported and skipped.\n"
     "A refused name, a name too long for the plugin to list, and a file that\n"
     "failed make the status 1. On SIGINT, SIGTERM or SIGHUP the unfinished file\n"
     "is removed, said so, and the status is 128 + the signal (130 for SIGINT).\n"
     "Files under placeholder names are written too; one that cannot be read\n"
     "without its name (an encrypted single unit or unpacked file) is said and\n"
     "passed over, and leaves the status 0.\n"
     "\n"
     "  -k, --keep-existing  never replace anything that exists inside DIR\n"
     "  -l, --listfile FILE  also the names in FILE that the archive holds\n"
     "\n"
     "When standard error is a terminal, a progress bar is drawn there (files and\n"
     "bytes done, of the total, with a rate); otherwise only errors and the summary\n"
     "are printed.\n"},
    {"verify", 1, 1, OPT_LISTFILE | OPT_SIGNED_NAME,
     "Usage: mpqhost verify [-l FILE] [--signed-name NAME] ARCHIVE\n"
     "\n"
     "Reads every listed file whole and compares it with the CRC32 and MD5 that\n"
     "the archive's \"(attributes)\" records for it. Reports each file that fails:\n"
     "missing, a short read, an error message from the plugin, or a CRC32 or MD5\n"
     "that differs. A lossy file (packed with ADPCM) that differs from what is\n"
     "recorded, the original's checksums, is reported as such and does not fail;\n"
     "nor does a name of the archive's list file that the archive does not hold\n"
     "(no hash entry carries it). Files under placeholder names are read too; one\n"
     "that cannot be read without its name is said in the summary and is no\n"
     "failure. The summary says what was checked. Then checks each signature the\n"
     "archive carries (the weak one in \"(signature)\", the strong one after the\n"
     "archive) and says which key verified it, or why it does not verify. The exit\n"
     "status is 0 only when at least one file was read, none failed and every\n"
     "signature verified.\n"
     "\n"
     "  -l, --listfile FILE  also the names in FILE that the archive holds\n"
     "  --signed-name NAME   check a strong signature under the file name NAME\n"
     "                   (it covers the name the file was signed under; default:\n"
     "                   the archive's own file name)\n"
     "\n"
     "The keys known are Blizzard's weak key and the Warcraft III map key. To test\n"
     "archives signed with a key of one's own, MPQHOST_SIGNATURE_KEYS=FILE adds the\n"
     "public keys of the PEM file FILE.\n"},
    {"info", 1, 1, OPT_LISTFILE | OPT_SIGNED_NAME,
     "Usage: mpqhost info [-l FILE] [--signed-name NAME] ARCHIVE\n"
     "\n"
     "Shows the header as stored (format version, header size, sector size,\n"
     "archive size, positions and sizes of the hash and block tables), where the\n"
     "archive starts when it lies behind other data, how the tables of a protected\n"
     "archive are read, whether the archive has a list file and \"(attributes)\",\n"
     "how many files are listed, the names found in the archive's content and\n"
     "where, the placeholders given, and each signature it carries with the key\n"
     "that verified it, or why it does not verify (as verify checks them).\n"
     "\n"
     "  -l, --listfile FILE  also count the names in FILE that the archive holds\n"
     "  --signed-name NAME   check a strong signature under the file name NAME\n"},
};

// The match is exact, letter case included. The loop goes by reference, so the pointer returned is
// into the constant table and stays valid for the whole run.
const Command *find_command(const std::string &name) {
    for (const Command &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// The format must hold exactly one %s, which takes `what`; text from the command line goes in as
// that argument and never as the format, so percent signs in it do no harm. The function does not
// return, and main relies on this when it uses `command` after the check for null.
[[noreturn]] void usage_error(const char *format, const std::string &what) {
    fprintf(stderr, "mpqhost: ");
    fprintf(stderr, format, what.c_str());
    fprintf(stderr, "\nTry 'mpqhost --help' for more information.\n");
    exit(EXIT_USAGE);
}

// In the build tree the plugin lies beside mpqhost; installed, it lies in
// its folder of the libdir, found from the bindir by a relative path. When
// it is not there, the places earlier releases put it are tried: the
// multiarch libdir (a CMake install under /usr) and lib/ (the Debian
// package). Nothing found: the installed path, which the error then names.
std::string default_plugin_path() {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so one byte of the buffer is held back for the one
    // added below. When the link cannot be read, the bare file name is all that is left to offer.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "mpq_plugin.so";
    self[n] = '\0';
    std::string dir(self);
    size_t slash = dir.rfind('/');
    // "/usr/bin/mpqhost" gives "/usr/bin". For a program in the root folder the result is empty,
    // and the "/" added below still makes a correct absolute path of it.
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    const char *const places[] = {"mpq_plugin.so", MPQHOST_INSTALLED_PLUGIN,
                                  MPQHOST_MULTIARCH_PLUGIN, "../lib/mpq_plugin/mpq_plugin.so"};
    // The first place that exists wins, so the order decides when several plugins are installed:
    // the one beside the program comes before the installed ones. Only existence is tested here;
    // whether the file loads is found out by load_plugin.
    for (const char *place : places) {
        std::string path = dir + "/" + place;
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return dir + "/" MPQHOST_INSTALLED_PLUGIN;
}

// Gives "0 files", "1 file", "2 files". It just appends an s, so it fits only words that form
// their plural that way.
std::string plural(uint64_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The sink cmd_cat hands to the readers. It writes to the descriptor directly and not through
// stdio, so its errors come back at once as the text that stops the read, and not at the flush at
// the end of main.
std::string write_stdout(const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        // A signal that arrives before anything is written is no failure; the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot write to standard output: ") + strerror(errno);
        // write may take less than it was given, as a pipe does. Of 4096 bytes with 1000 taken,
        // the next turn offers the remaining 3096.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return "";
}

// What the commands that walk names need: the open archive, its names,
// its tables as the tool reads them, and its "(attributes)".
struct Opened {
    std::string path;
    Archive *archive = nullptr;
    Catalog catalog;
    Tables tables;
    Attributes attrs;
    HiddenNames hidden; // how the files no list file names were named
    // The archive is closed on every way out of a command, also after an early return. The
    // destructor runs with a null pointer as well when the opening failed. Keep passing this
    // struct by reference: a copy would hold the same pointer, and its destructor would close the
    // archive a second time.
    ~Opened() { close_archive(archive); }
};

// Returns an empty text when the tables could not be read or when no file is left without a name,
// and the callers then print no line. It counts against the catalog as it stands at the call, so
// the call before name_hidden in open_with_names can see fewer names than the ones after it.
std::string hidden_line(const Opened &o) {
    if (!o.tables.read) return "";
    Hidden h = hidden_files(o.tables, named_blocks(o.catalog));
    if (!h.files) return "";
    return std::string(h.files == 1 ? "1 file in the archive is"
                                    : plural(h.files, "file") + " in the archive are") +
           " not named by any list file (" + plural(h.bytes, "byte") + ")";
}

// The signatures the archive carries, checked.
std::vector<SignatureCheck> signatures_of(const Opened &o, const std::string &signed_name) {
    // The weak signature is looked up as an ordinary file of the archive; its block index goes to
    // check_signatures, with -1 standing for an archive that has none. The call is made in both
    // cases, since a strong signature does not lie in a file of the archive.
    const Found weak = find_file(o.archive, "(signature)");
    std::string problem;
    std::vector<SignatureCheck> out =
        check_signatures(o.path, o.tables, weak.found ? weak.index : -1, signed_name, problem);
    // The problem is printed here and not handed on. The callers see only the list of checks and
    // judge by that.
    if (!problem.empty()) report("%s", problem.c_str());
    return out;
}

// Opens the archive and gathers its names. Without any name at all (no
// list file, none of the known names, nothing from the user's list files)
// says so and fails.
bool open_with_names(const std::string &path, const std::vector<std::string> &extra, Opened &o) {
    // The steps depend on each other: the catalog needs the open archive, load_attributes needs
    // the block count that read_tables finds, and name_hidden needs both tables and catalog. After
    // a false return, o.archive tells the two cases apart: null when the archive did not open, set
    // when it opened but has no names. cmd_verify uses that.
    o.path = path;
    o.archive = open_archive(path);
    if (!o.archive) return false;
    o.catalog = build_catalog(o.archive, extra);
    read_tables(path, extended_reading(), o.tables);
    // Without the tables the plugin still knows the files; only the records
    // of "(attributes)" cannot be matched to them then.
    o.attrs = load_attributes(o.archive, o.tables.found.block_count);
    // Both conditions must hold. An archive with a list file that yields no name passes here, and
    // the caller has to cope with an empty catalog, as cmd_verify does with its own check.
    if (!o.catalog.has_listfile && o.catalog.names.empty()) {
        std::string hidden = hidden_line(o);
        report("%s: the archive has no list file and holds none of the well-known names%s; "
               "name its files with --listfile FILE",
               path.c_str(), hidden.empty() ? "" : (": " + hidden).c_str());
        return false;
    }
    // This runs after the check for names, so an archive with neither list file nor known names
    // fails before any placeholder is given. cmd_info makes the same calls itself without that
    // check and so can still describe such an archive.
    o.hidden = name_hidden(o.archive, o.tables, o.catalog);
    return true;
}

// A message the plugin printed during the lookup takes the place of the general text, because it
// says more than that the name was not found.
std::string missing_why(const Name &n) {
    return n.found.why.empty() ? "missing: listed but not in the archive"
                               : "missing: " + n.found.why;
}

// A name of the archive's own list file that the archive does not hold:
// the plugin does not find it and no hash entry carries it. The list file
// is out of date, which is no failure of the archive's files.
bool stale_name(const Opened &o, const Name &n) {
    // All four conditions are needed. If the plugin gave a reason, or the hash table does carry
    // the name, the file is there but cannot be had, which is a failure. Without readable tables
    // nothing can be said about the hash entry, so the name is not called stale and counts as
    // missing.
    return !n.found.found && n.found.why.empty() && o.tables.read &&
           !hash_entry_for(o.tables, n.name);
}
const char *const stale_text = "not in the archive, though its list file names it; skipped";

// Why a name cannot be written below a folder, or an empty text.
std::string unsafe_why(const Name &n) {
    // The folder parts are thrown away, since the listing only wants the reason. cmd_extract calls
    // check_name itself because it needs the parts to create the file.
    std::vector<std::string> parts;
    return check_name(n.name, parts);
}

// Two lower-case digits for each byte, leading zero kept: the bytes 10 and 255 give "0aff". The
// buffer of 3 holds the two digits and the terminating zero.
std::string hex(const uint8_t *bytes, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

// "(attributes)" file times count 100 ns units from 1601-01-01 UTC.
constexpr int64_t unix_from_1601 = 11644473600;

// The recorded file time of a block as "YYYY-MM-DD HH:MM:SS" UTC, or "-".
std::string time_text(const Attributes &at, int32_t index) {
    // An index of -1, an index past the recorded times and a recorded time of 0 all end as 0,
    // which is shown as "-".
    const uint64_t t = index >= 0 && size_t(index) < at.time.size() ? at.time[size_t(index)] : 0;
    if (!t) return "-";
    // The division turns 100 ns units into seconds, and the subtraction moves the start to 1970:
    // 116444736000000000 becomes 11644473600 seconds and then 0, which prints as 1970-01-01
    // 00:00:00. The signed type is needed because dates before 1970 come out negative.
    time_t seconds = time_t(int64_t(t / 10000000) - unix_from_1601);
    struct tm tm;
    char text[32];
    if (!gmtime_r(&seconds, &tm) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm))
        return "-";
    return text;
}

// Reading one file whole through the plugin, checked against the CRC32
// and MD5 "(attributes)" records for it. `sink` gets every chunk.
struct Checked {
    // This must be looked at first: when it is set, the other results do not mean a match. It is
    // empty for a lossy file too, although that one differs from its records.
    std::string why; // empty: read whole, and equal to what is recorded
    // Also counts the bytes of a read that broke off, which the callers need to settle the
    // progress bar.
    uint64_t got = 0;
    // Set only after a whole read, and only for a checksum that is recorded. They stay set for a
    // lossy file, so a caller that counts matches has to test `lossy` before them.
    bool crc = false, md5 = false; // what it was checked against
    // Read whole, packed with ADPCM, and unlike its records: those are of
    // the original, which a lossy file does not give back.
    bool lossy = false;
};
const char *const lossy_text = "lossy: its recorded checksums are of the original";
// Reads the file once and feeds each chunk to the CRC32, the MD5 and the caller's sink, so
// checking needs no second pass. The bytes reach the sink before the checksums are known; a caller
// that keeps them must wait for the result, as cmd_extract does by passing it to finish_file.
Checked read_checked(const Opened &o, const Name &n, const ChunkSink &sink) {
    Checked c;
    if (!n.found.found) {
        c.why = missing_why(n);
        return c;
    }
    // Called with a null buffer, crc32 returns the value a zlib checksum starts from.
    uLong crc = crc32(0, nullptr, 0);
    EVP_MD_CTX *md5 = EVP_MD_CTX_new();
    if (!md5 || !EVP_DigestInit_ex(md5, EVP_md5(), nullptr)) {
        EVP_MD_CTX_free(md5);
        c.why = "no MD5 from libcrypto";
        return c;
    }
    // The chunk is counted and hashed before the sink sees it, so `got` includes a chunk the sink
    // then fails on. The sink's text is returned unchanged, and one that is not empty ends the
    // read.
    const ChunkSink check = [&](const uint8_t *data, size_t len) {
        c.got += len;
        crc = crc32(crc, data, static_cast<uInt>(len));
        EVP_DigestUpdate(md5, data, len);
        return sink(data, len);
    };
    // A handle marks a file under a placeholder name. The plugin does not know that name, so the
    // file is read by its handle and the name serves only for messages. Any other file is read by
    // name.
    c.why = n.handle ? read_handle(o.archive, n.handle, n.name, check)
                     : read_file(o.archive, n.name, check);
    // The digest is finished and the context freed before the read's result is looked at, so that
    // the early return below leaks nothing. After a failed read the digest is simply not used.
    uint8_t digest[16];
    EVP_DigestFinal_ex(md5, digest, nullptr);
    EVP_MD_CTX_free(md5);
    if (!c.why.empty()) return c;
    // An index of -1 turns into a huge value here and fails both size tests below, so such a file
    // counts as having no records.
    const size_t at = static_cast<size_t>(n.found.index);
    // 0 stands for "no CRC32 recorded", whether the list is too short or holds a 0. A file whose
    // real CRC32 is 0, as that of an empty file is, therefore counts as unrecorded on this side.
    // For MD5, 16 zero bytes mean the same.
    const uint32_t want_crc = at < o.attrs.crc.size() ? o.attrs.crc[at] : 0;
    static const std::array<uint8_t, 16> no_md5{};
    const std::array<uint8_t, 16> &want_md5 = at < o.attrs.md5.size() ? o.attrs.md5[at] : no_md5;
    c.crc = want_crc != 0;
    c.md5 = want_md5 != no_md5;
    // A checksum that is not recorded can never make a file differ. Whether the file is lossy is
    // asked only after a difference, so a file packed with ADPCM that does match its records
    // counts as an ordinary match.
    const bool differs =
        (c.crc && want_crc != crc) || (c.md5 && memcmp(want_md5.data(), digest, 16) != 0);
    if (differs && lossy_file(o.path, o.tables, n.found.index, n.name)) {
        c.lossy = true;
        return c;
    }
    // The file is not lossy from here on, so every difference is a failure. When both checksums
    // differ, the two texts are joined with "; " and `why` names both.
    if (c.crc && want_crc != crc) {
        char text[96];
        snprintf(text, sizeof text, "CRC32 %08lx where \"(attributes)\" records %08x", crc,
                 want_crc);
        c.why = text;
    }
    if (c.md5 && memcmp(want_md5.data(), digest, 16) != 0)
        c.why += (c.why.empty() ? "" : "; ") + std::string("MD5 ") + hex(digest, 16) +
                 " where \"(attributes)\" records " + hex(want_md5.data(), 16);
    return c;
}

// One row of `list -v`: size, packed size, ratio, time, method(s), flags.
std::string verbose_row(const Opened &o, const Name &n) {
    const int32_t i = n.found.index;
    char text[160];
    // Without a block entry the columns that come from the tables show "?", while the size the
    // plugin reported and the recorded time are still given. The columns keep their widths, so the
    // rows stay aligned.
    if (!o.tables.read || i < 0 || size_t(i) >= o.tables.blocks.size()) {
        snprintf(text, sizeof text, "%12" PRIu64 "  %12s  %5s  %-19s", n.found.size, "?", "?",
                 time_text(o.attrs, i).c_str());
        return std::string(text) + "  ?  ?";
    }
    const Block &b = o.tables.blocks[size_t(i)];
    char ratio[16] = "-";
    // An empty file keeps the "-", which also avoids dividing by zero. The product is made in 64
    // bits, because a packed size above about 42 million times 100 no longer fits 32. The result
    // is cut to a whole number: 300 bytes packed from 1200 give 25%, and 2 from 3 give 66%.
    if (b.file_size)
        snprintf(ratio, sizeof ratio, "%4u%%",
                 unsigned(uint64_t(b.stored_size) * 100 / b.file_size));
    snprintf(text, sizeof text, "%12" PRIu64 "  %12u  %5s  %-19s", n.found.size, b.stored_size,
             ratio, time_text(o.attrs, i).c_str());
    // For a placeholder an empty name is passed, because the shown name is the tool's own and not
    // the one the file was stored under.
    return std::string(text) + "  " + methods_of(o.path, o.tables, i, n.handle ? "" : n.name) +
           "  " + mpqf::flag_names(b.flags);
}

int cmd_list(const std::string &archive, const std::string *pattern, bool recursive, bool verbose,
             const std::vector<std::string> &extra) {
    Opened o;
    if (!open_with_names(archive, extra, o)) return EXIT_FAILED;
    // Without a pattern "*" is used. As '*' does not match '/', this gives the top folder's files,
    // with the folders added from select_folders.
    const std::string p = pattern ? normal_pattern(*pattern) : "*";
    std::vector<const Name *> names = select_names(o.catalog, p, recursive, recursive);
    std::vector<Folder> folders;
    // Folder rows are made only for the flat listing. With -r the names below the folders are
    // listed themselves, and folder rows would show the same files twice.
    if (!recursive) folders = select_folders(o.catalog, p);
    // Only a pattern the user gave can fail for matching nothing. Without one, an empty result
    // prints "0 files, 0 bytes" and succeeds.
    if (pattern && names.empty() && folders.empty()) {
        report("%s: nothing matches '%s'", archive.c_str(), pattern->c_str());
        return EXIT_FAILED;
    }
    if (verbose)
        printf("%12s  %12s  %5s  %-19s  %s\n", "size", "packed", "ratio", "time",
               "methods  flags  name");
    // `files` and `total` cover the names the archive holds, without the missing ones. `unsafe`
    // and `unnamed` are counted inside `files`, so the numbers of the last line are not meant to
    // add up: 5 files of which 2 are not extractable print "5 files, ..., 2 not extractable".
    uint64_t files = 0, total = 0, missing = 0, inside = 0, unsafe = 0, unnamed = 0;
    for (const Name *n : names) {
        if (!n->found.found) {
            printf("%12s  %s\n", "missing", n->name.c_str());
            missing++;
            continue;
        }
        std::string why = unsafe_why(*n);
        std::string row = verbose ? verbose_row(o, *n) : std::to_string(n->found.size);
        std::string note = why.empty() ? "" : "  (not extractable: " + why + ")";
        if (verbose && !n->origin.empty()) note += "  (" + n->origin + ")";
        if (!n->unreadable.empty())
            note += "  (cannot be read without its name: " + n->unreadable + ")";
        // The width of 12 lines up the plain sizes with the "missing" and folder rows. A verbose
        // row is longer than that already and passes through as it is.
        printf("%12s  %s%s\n", row.c_str(), n->name.c_str(), note.c_str());
        unsafe += !why.empty();
        unnamed += !n->unreadable.empty();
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
    if (unsafe) printf(", %" PRIu64 " not extractable", unsafe);
    if (unnamed) printf(", %" PRIu64 " not readable without a name", unnamed);
    printf("\n");
    std::string hidden = hidden_line(o);
    if (!hidden.empty()) printf("%s\n", hidden.c_str());
    // What the scan for names found is printed only with -v, and only if there is something to
    // tell.
    if (verbose && !scan_summary(o.hidden).empty()) printf("%s\n", scan_summary(o.hidden).c_str());
    if (verbose && o.catalog.skipped)
        printf("%s of the given list files not in the archive, skipped\n",
               plural(o.catalog.skipped, "name").c_str());
    return EXIT_OK;
}

int cmd_cat(const std::string &archive, const std::string &name) {
    Archive *a = open_archive(archive);
    if (!a) return EXIT_FAILED;
    // The name is tried directly first, which needs neither catalog nor tables. The text that
    // comes back is compared word for word below to decide whether to try placeholders, so the
    // wording read_file uses for a name it does not find must stay the same as the one tested
    // there.
    std::string why = read_file(a, name, write_stdout);
    // Closed here because the search for a placeholder opens the same archive again through an
    // Opened of its own.
    close_archive(a);
    // A placeholder is the tool's own name: its file is read by handle.
    if (why == "not found in the archive" && placeholder_form(name)) {
        // Placeholders exist only after the hidden files have been named, so the whole catalog has
        // to be built to find out which block the name stands for.
        Opened o;
        if (!open_with_names(archive, {}, o)) return EXIT_FAILED;
        // Names are compared by archive_key and not as typed. Names without a handle are passed
        // over, as they were already tried by read_file. When nothing fits, `why` keeps the text
        // of the first try and is reported below.
        for (const Name &n : o.catalog.names)
            if (n.handle && archive_key(n.name) == archive_key(name)) {
                why = n.unreadable.empty() ? read_handle(o.archive, n.handle, n.name, write_stdout)
                                           : "cannot be read without its name: " + n.unreadable;
                break;
            }
    }
    if (!why.empty()) {
        report("%s: %s: %s", archive.c_str(), name.c_str(), why.c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int cmd_extract(const std::string &archive, const std::string &dir,
                const std::vector<std::string> &patterns, const std::vector<std::string> &extra,
                bool keep_existing) {
    // The work has two stages. First the names are chosen, before anything on disk is touched;
    // then each is checked, read and written, and ends in exactly one of the counters the summary
    // prints.
    Opened o;
    if (!open_with_names(archive, extra, o)) return EXIT_FAILED;
    std::vector<const Name *> names;
    // A file that several patterns take is written once, at the place of the first match: '*.wav'
    // and 'sound/' may both select sound/a.wav. The set compares addresses, which works because
    // select_names points into o.catalog and the catalog no longer changes.
    std::set<const Name *> seen;
    uint64_t unmatched = 0, unlisted = 0;
    // No pattern at all is treated as the single pattern "*". The vector the condition yields
    // lives until the loop ends, so the references into it are good throughout.
    for (const std::string &p : patterns.empty() ? std::vector<std::string>{"*"} : patterns) {
        const std::string np = normal_pattern(p);
        // As list -r takes it: a pattern without '/' in every folder.
        std::vector<const Name *> got = select_names(o.catalog, np, true, true);
        // Names the plugin does not list cannot be read by listing; each
        // one a pattern takes is reported.
        size_t long_hits = 0;
        for (const std::string &l : o.catalog.long_names)
            if (patterns.empty() || wildcard_match(np, l)) {
                report("%s: %s: longer than %zu bytes, which the plugin does not list; "
                       "not written",
                       archive.c_str(), l.c_str(), longest_listed_name);
                long_hits++;
            }
        unlisted += long_hits;
        // A pattern that takes only names too long to list has matched something and is not
        // reported as unmatched. Those names still make the status 1, because `refused` starts
        // from their number.
        if (got.empty() && !long_hits && !patterns.empty()) {
            report("%s: nothing matches '%s'", archive.c_str(), p.c_str());
            // Counted and not returned at once, so that the other patterns are still served. The
            // count makes the status 1 at the end.
            unmatched++;
        }
        for (const Name *n : got)
            if (seen.insert(n).second) names.push_back(n);
    }

    // Where the patterns match nothing, nothing is made.
    if (names.empty() && unmatched) return EXIT_FAILED;
    Target target;
    std::string why;
    if (!open_target(dir, target, why)) {
        report("%s: %s", dir.c_str(), why.c_str());
        return EXIT_FAILED;
    }
    // A signal from here on removes the file being written.
    mpqtool::interrupt_install("mpqhost");
    // `total` is what the progress bar runs up to; each name below accounts for its full size,
    // whichever way it ends. `streamed` runs on across all files and is not reset between them.
    uint64_t total = 0, streamed = 0;
    for (const Name *n : names)
        total += n->found.size;

    uint64_t written = 0, written_bytes = 0, kept = 0, refused = unlisted, failed = 0, stale = 0;
    uint64_t unnamed = 0; // cannot be read without a name: told, but no failure
    progress_begin("extracting", names.size(), total);
    // The order of the tests decides how a name is counted. An unsafe name is refused even if it
    // is also missing, and a stale name must be caught before the general test for missing files,
    // since it is not found either and would otherwise count as a failure.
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
        if (stale_name(o, *n)) {
            report("%s: %s: %s", archive.c_str(), n->name.c_str(), stale_text);
            stale++;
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
        if (!n->unreadable.empty()) {
            report("%s: %s: cannot be read without its name: %s; not written", archive.c_str(),
                   n->name.c_str(), n->unreadable.c_str());
            unnamed++;
            progress_file_done(size);
            continue;
        }
        OutFile out;
        // A false return has two meanings, told apart by out.existed: with -k something already
        // has the name and is kept, which is no failure; otherwise `why` says what went wrong.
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
        // Each chunk goes from the plugin through the checksums in read_checked to the file
        // without being kept in memory. The text of write_all goes back to the reader, so a failed
        // write ends the read and comes out as c.why.
        Checked c = read_checked(o, *n, [&](const uint8_t *data, size_t len) {
            progress_bytes(len);
            std::string wrote = write_all(out, data, len);
            mpqtool::interrupt_test_stall(streamed += len);
            return wrote;
        });
        why = c.why;
        const size_t at = size_t(n->found.index);
        // A file is given its time only after a clean read, and only when one other than 0 is
        // recorded for its block.
        if (why.empty() && at < o.attrs.time.size() && o.attrs.time[at]) {
            const uint64_t t = o.attrs.time[at];
            // The quotient gives the seconds and the remainder the part below a second in
            // nanoseconds: a remainder of 1234567 units becomes 123456700 ns. It is done before
            // finish_file, and a failure here means the file is not kept.
            why = set_file_time(out, int64_t(t / 10000000) - unix_from_1601,
                                long(t % 10000000) * 100);
        }
        // Called for every file that was created, whether it succeeded or not: the flag says
        // whether it may take its name or must be removed. An error in finishing is used only when
        // there was none before, so the first cause is what gets reported.
        std::string closing = finish_file(out, why.empty());
        if (why.empty()) why = closing;
        // The chunks have already moved the bar, so only the rest is added: a file of 1000 bytes
        // that failed after 400 adds 600. The comparison keeps the unsigned subtraction from
        // wrapping when more bytes came than were announced.
        progress_file_done(c.got < size ? size - c.got : 0);
        if (!why.empty()) {
            report("%s: %s: %s; not written", archive.c_str(), n->name.c_str(), why.c_str());
            failed++;
            continue;
        }
        if (c.lossy) report("%s: %s: %s; written", archive.c_str(), n->name.c_str(), lossy_text);
        written++;
        written_bytes += c.got;
    }
    progress_end();
    close_target(target);

    printf("extracted %s (%s) into %s", plural(written, "file").c_str(),
           plural(written_bytes, "byte").c_str(), dir.c_str());
    if (kept) printf(", %" PRIu64 " kept as they were", kept);
    if (refused) printf(", %" PRIu64 " refused", refused);
    if (failed) printf(", %" PRIu64 " failed", failed);
    if (stale) printf(", %" PRIu64 " listed but not in the archive", stale);
    if (unnamed) printf(", %" PRIu64 " not readable without a name", unnamed);
    printf("\n");
    // Files without names are mentioned only when everything was asked for. A run with patterns
    // chose its files, and the others are not its concern.
    if (patterns.empty()) {
        std::string hidden = hidden_line(o);
        const std::string &why_not = o.hidden.no_placeholders;
        if (!hidden.empty())
            printf("%s; not extracted%s\n", hidden.c_str(),
                   why_not.empty() ? "" : (" (" + why_not + ")").c_str());
    }
    // Kept, stale and unnamed files leave the status 0. Long names count through `refused`.
    return refused || failed || unmatched ? EXIT_FAILED : EXIT_OK;
}

int cmd_verify(const std::string &archive, const std::vector<std::string> &extra,
               const std::string &signed_name) {
    Opened o;
    if (!open_with_names(archive, extra, o)) {
        // Here the archive opened but offered no names, and open_with_names has said why; the line
        // tells standard output that nothing was read. If the archive did not open, only the error
        // is printed.
        if (o.archive) printf("%s: no file read\n", archive.c_str());
        return EXIT_FAILED;
    }
    const Catalog &c = o.catalog;
    // This is a warning only: unlike in extract, names too long to list do not change the exit
    // status.
    if (!c.long_names.empty())
        report("%s: warning: the list file holds %s longer than %zu bytes, which the plugin "
               "does not list; not verified",
               archive.c_str(), plural(c.long_names.size(), "name").c_str(), longest_listed_name);
    std::vector<const Name *> names;
    uint64_t unnamed = 0; // cannot be read without a name: no failure
    // Files that cannot be read without their name are set aside before the loop. They take part
    // neither in the progress total nor in the number of files read, and appear only in the
    // summary.
    for (const Name &n : c.names) {
        if (n.unreadable.empty())
            names.push_back(&n);
        else
            unnamed++;
    }
    if (names.empty()) {
        report("%s: no file read: %s", archive.c_str(),
               extra.empty() ? "the list file names no file" : "no list names any file");
        return EXIT_FAILED;
    }
    const Attributes &attrs = o.attrs;
    // An "(attributes)" file that is there but unusable does not stop the reading, yet it makes
    // the status 1 at the end even if every file reads well. An archive that has none at all is
    // not faulted for it.
    bool attrs_fault = attrs.present && !attrs.fault.empty();
    if (attrs_fault)
        report("%s: (attributes): %s; no CRC32 or MD5 checked", archive.c_str(),
               attrs.fault.c_str());

    uint64_t total = 0, read_bytes = 0;
    for (const Name *n : names)
        total += n->found.size;
    uint64_t both = 0, crc_only = 0, md5_only = 0, unrecorded = 0, failed = 0, stale = 0;
    uint64_t lossy = 0;
    progress_begin("verifying", names.size(), total);
    for (const Name *n : names) {
        if (stale_name(o, *n)) {
            report("%s: %s: %s", archive.c_str(), n->name.c_str(), stale_text);
            stale++;
            progress_file_done(n->found.size);
            continue;
        }
        // The bytes are not kept; the sink only moves the bar and always lets the read go on. The
        // comparison itself happens in read_checked.
        Checked r = read_checked(o, *n, [](const uint8_t *, size_t len) {
            progress_bytes(len);
            return std::string();
        });
        progress_file_done(r.got < n->found.size ? n->found.size - r.got : 0);
        read_bytes += r.got;
        // The order matters. A failure hides everything else, and lossy comes before the matches
        // because such a file still has crc and md5 set. Each name lands in exactly one counter,
        // so the parts of the summary other than the uncounted unnamed files add up to the number
        // of names.
        if (!r.why.empty()) {
            report("%s: %s: FAILED: %s", archive.c_str(), n->name.c_str(), r.why.c_str());
            failed++;
        } else if (r.lossy) {
            report("%s: %s: %s", archive.c_str(), n->name.c_str(), lossy_text);
            lossy++;
        } else if (r.crc && r.md5) {
            both++;
        } else if (r.crc) {
            crc_only++;
        } else if (r.md5) {
            md5_only++;
        } else {
            unrecorded++;
        }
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
    if (lossy)
        parts.push_back(std::to_string(lossy) +
                        " lossy (packed with ADPCM; their records are of the original)");
    if (failed) parts.push_back(std::to_string(failed) + " failed");
    if (stale) parts.push_back(std::to_string(stale) + " listed but not in the archive");
    if (unnamed)
        parts.push_back(std::to_string(unnamed) + " cannot be read without " +
                        (unnamed == 1 ? "its name" : "their names") + " (not counted)");
    // There is at least one part, because the names are not empty here and each was counted
    // somewhere. The result reads like "3 matched their CRC32 and MD5, 1 failed".
    std::string summary;
    for (const std::string &p : parts)
        summary += (summary.empty() ? "" : ", ") + p;
    // Failed files are included, stale names are not: 10 names of which 2 are stale give 8. If
    // every name is stale this is 0, which makes the status 1 below.
    const uint64_t read_files = names.size() - stale;
    printf("%s: %s read (%s); %s\n", archive.c_str(), plural(read_files, "file").c_str(),
           plural(read_bytes, "byte").c_str(), summary.c_str());
    std::string hidden = hidden_line(o);
    if (!hidden.empty()) printf("%s: %s; not verified\n", archive.c_str(), hidden.c_str());
    bool signatures_ok = true;
    for (const SignatureCheck &s : signatures_of(o, signed_name)) {
        if (s.verified)
            printf("%s: %s: %s\n", archive.c_str(), signature_what(s).c_str(),
                   signature_result(s).c_str());
        else
            report("%s: %s: %s", archive.c_str(), signature_what(s).c_str(),
                   signature_result(s).c_str());
        // One signature that does not verify is enough to fail. An archive without signatures
        // leaves this true and passes.
        signatures_ok = signatures_ok && s.verified;
    }
    return failed || attrs_fault || !read_files || !signatures_ok ? EXIT_FAILED : EXIT_OK;
}

int cmd_info(const std::string &archive, const std::vector<std::string> &extra,
             const std::string &signed_name) {
    Opened o;
    o.path = archive;
    // The tool reads the header itself before the plugin is asked, so an archive the plugin
    // refuses still has its header shown. `why` may be set although the header was found, when the
    // tables could not be read; it is kept and printed further down.
    const std::string why = read_tables(archive, extended_reading(), o.tables);
    const Tables &t = o.tables;
    const mpqf::Found &f = t.found;
    const mpqf::Header &h = f.header;
    if (!f.header_found) {
        report("%s: %s", archive.c_str(), why.c_str());
        // In the plain reading a second line can say why that reading refuses the archive. In the
        // extended reading the question does not arise.
        const std::string plain = extended_reading() ? "" : plain_refusal(archive);
        if (!plain.empty()) report("%s: %s", archive.c_str(), plain.c_str());
        return EXIT_FAILED;
    }
    // A base of 0 means the archive starts the file and needs no line. Otherwise the user-data
    // header is tested first, then the map block, and any other data in front gets the general
    // wording.
    if (f.base) {
        const std::string behind =
            f.user_data >= 0 ? "behind a user-data header at " + std::to_string(f.user_data)
            : f.map_block    ? std::string("behind a Warcraft III map block; read in the "
                                              "32-byte layout")
                             : std::string("behind other data");
        printf("archive start:   %" PRIu64 " bytes into the file (%s)\n", f.base, behind.c_str());
    }
    printf("format version:  %u\n", h.format_version);
    printf("header size:     %u bytes\n", h.header_size);
    // The limit is tested before the shift is made, since shifting a 32-bit value by 32 or more is
    // undefined. A shift of 3 gives 512 * 8 = 4096 bytes.
    if (h.sector_shift < mpqf::SECTOR_SHIFT_LIMIT)
        printf("sector size:     %u bytes (shift %u)\n", 512u << h.sector_shift, h.sector_shift);
    else
        printf("sector size:     none (shift %u is too large)\n", h.sector_shift);
    // The first number is measured, from the start of the archive to the end of the file; the one
    // in brackets is what the header claims. They differ when data follows the archive or the
    // header is wrong.
    printf("archive size:    %" PRIu64 " bytes (the header records %u)\n", t.file_size - f.base,
           h.archive_size);
    // Positions as stored, counted from the archive header, and where that
    // puts them in the file when it is elsewhere.
    auto at = [](uint64_t stored, uint64_t in_file) {
        // A stored position of 1000 that lies at 1512 in the file gives "1000 (1512 in the file)";
        // when both are equal the number stands alone.
        std::string s = std::to_string(stored);
        if (in_file != stored) s += " (" + std::to_string(in_file) + " in the file)";
        return s;
    };
    // The high part is widened before it is shifted, otherwise its bits would be lost. High 1 and
    // low 32 give 4294967328.
    const uint64_t hash_stored = uint64_t(h.hash_table_pos_hi) << 32 | h.hash_table_pos;
    const uint64_t block_stored = uint64_t(h.block_table_pos_hi) << 32 | h.block_table_pos;
    printf("hash table:      %u entries at %s\n", h.hash_table_count,
           at(hash_stored, found_pos(f, hash_stored)).c_str());
    printf("block table:     %u entries at %s\n", h.block_table_count,
           at(block_stored, found_pos(f, block_stored)).c_str());
    for (const mpqf::Trick &trick : f.tricks)
        printf("protected:       %s\n", mpqf::trick_text(trick).c_str());
    // From here on the plugin is needed. If it refuses the archive the status is 1, but what was
    // printed above stays. The calls that follow keep the order of open_with_names, with the
    // tables already read.
    o.archive = open_archive(archive);
    if (!o.archive) return EXIT_FAILED;
    o.catalog = build_catalog(o.archive, extra);
    o.attrs = load_attributes(o.archive, f.block_count);
    o.hidden = name_hidden(o.archive, o.tables, o.catalog);
    const Catalog &c = o.catalog;
    const Attributes &attrs = o.attrs;
    printf("list file:       %s\n", c.has_listfile ? "yes" : "no");
    if (!attrs.present)
        printf("(attributes):    no\n");
    else if (!attrs.fault.empty())
        printf("(attributes):    unusable: %s\n", attrs.fault.c_str());
    else
        printf("(attributes):    %s\n", attribute_names(attrs.flags).c_str());
    // Only names without an origin are counted here; those found in the content or made up as
    // placeholders carry one and are shown separately below. Of 12 such names with 10 found, the
    // line reads "10 (and 2 missing)".
    uint64_t found = 0;
    uint64_t listed = 0;
    for (const Name &n : c.names)
        if (n.origin.empty()) {
            listed++;
            found += n.found.found;
        }
    printf("files listed:    %" PRIu64, found);
    if (found != listed) printf(" (and %" PRIu64 " missing)", listed - found);
    if (!c.long_names.empty()) printf(" (and %zu names too long to list)", c.long_names.size());
    printf("\n");
    if (!why.empty()) printf("tables:          not read by the tool: %s\n", why.c_str());
    if (!scan_summary(o.hidden).empty()) printf("%s\n", scan_summary(o.hidden).c_str());
    // Names with an origin but no handle are those found in the archive's content, listed with the
    // place they came from. Placeholders have a handle and are only counted, in the next lines.
    for (const Name &n : c.names)
        if (!n.origin.empty() && !n.handle) printf("  %s: %s\n", n.name.c_str(), n.origin.c_str());
    if (o.hidden.placeholders) {
        printf("placeholders:    %s", plural(o.hidden.placeholders, "file").c_str());
        if (o.hidden.unreadable)
            printf(", %" PRIu64 " of them not readable without a name", o.hidden.unreadable);
        printf("\n");
    }
    std::string hidden = hidden_line(o);
    if (!hidden.empty())
        printf("%s%s\n", hidden.c_str(),
               o.hidden.no_placeholders.empty() ? "" : ("; " + o.hidden.no_placeholders).c_str());
    // The signature check works from the tables. When they could not be read no signature line is
    // printed, not even "none", because nothing is known; the reason was given in the "tables"
    // line.
    if (t.read) {
        const std::vector<SignatureCheck> signatures = signatures_of(o, signed_name);
        if (signatures.empty()) printf("signature:       none\n");
        for (const SignatureCheck &s : signatures)
            printf("signature:       %s: %s\n", signature_what(s).c_str(),
                   signature_result(s).c_str());
    }
    // info reports and does not judge: missing names or a signature that does not verify leave the
    // status 0. verify is the command whose status depends on them.
    return EXIT_OK;
}

// The text of a list file given with --listfile.
bool read_text_file(const std::string &path, std::string &text) {
    // Opened as binary so that the bytes arrive unchanged, line ends included. Reaching the end is
    // no error, and an empty file succeeds with an empty text; only a failure to open or a bad
    // stream returns false.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

// Goes from cheap to costly: the options are parsed, version and help answered, the arguments
// checked against the command's row, the list files read, and only then is the plugin loaded and
// the command run. Wrong usage therefore never gets as far as loading the plugin.
int main(int argc, char **argv) {
    std::string plugin;
    bool developer = false, recursive = false, keep = false, help = false, only_positional = false;
    bool version = false, verbose = false, plain = false;
    std::vector<std::string> args, listfiles;
    std::string signed_name;
    // --signed-name sets its bit while parsing, since afterwards an empty value could not be told
    // from an option that was not given. The other bits are worked out from their variables after
    // the loop.
    int used = 0; // options given, as OPT_ bits
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the next word as the value and moves the loop's own index past it, so that word is
        // not parsed again. The word is taken as it is, even when it begins with '-'.
        auto value = [&](const std::string &name) {
            if (i + 1 >= argc) usage_error("option '%s' needs a value", name);
            return std::string(argv[++i]);
        };
        // A lone "-" and an empty word are arguments and not options. The size is tested first, so
        // the later branches can look at arg[1].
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
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--plain") {
            plain = true;
        } else if (arg == "--recursive") {
            recursive = true;
        } else if (arg == "--keep-existing") {
            keep = true;
        } else if (arg == "--listfile") {
            listfiles.push_back(value(arg));
        } else if (arg.rfind("--listfile=", 0) == 0) {
            // The number given to substr, here and in the other "--name=" forms, is the length of
            // the prefix with its '='. It must be changed together with the text.
            listfiles.push_back(arg.substr(11));
        } else if (arg == "--signed-name") {
            signed_name = value(arg);
            used |= OPT_SIGNED_NAME;
        } else if (arg.rfind("--signed-name=", 0) == 0) {
            signed_name = arg.substr(14);
            used |= OPT_SIGNED_NAME;
        } else if (arg == "--unit-limit" || arg.rfind("--unit-limit=", 0) == 0) {
            std::string n = arg == "--unit-limit" ? value(arg) : arg.substr(13);
            char *end = nullptr;
            double mib = strtod(n.c_str(), &end);
            // An empty value has to be tested by itself, since strtod then stops at the
            // terminating zero as it does after a good number. *end catches a rest as in "5x",
            // !(mib >= 0) catches negative numbers and also NaN, which fails every comparison, and
            // the upper bound catches infinity.
            if (n.empty() || *end || !(mib >= 0) || mib > 1e6)
                usage_error("option '--unit-limit' needs a number of MiB, not '%s'", n);
            // This may come before the plugin is loaded, because the plugin reads the variable
            // when it opens an archive.
            set_unit_limit((float)mib);
        } else if (arg == "--plugin") {
            plugin = value(arg);
        } else if (arg.rfind("--plugin=", 0) == 0) {
            plugin = arg.substr(9);
        } else if (arg[1] == '-') {
            usage_error("unknown option '%s'", arg);
        } else {
            // Short options may share one word, so "-rv" sets both. The scan starts after the '-'.
            for (size_t k = 1; k < arg.size(); k++) {
                if (arg[k] == 'h')
                    help = true;
                else if (arg[k] == 'd')
                    developer = true;
                else if (arg[k] == 'v')
                    verbose = true;
                else if (arg[k] == 'r')
                    recursive = true;
                else if (arg[k] == 'k')
                    keep = true;
                else if (arg[k] == 'l') {
                    // The rest of the word, or the next word, is the file.
                    listfiles.push_back(k + 1 < arg.size() ? arg.substr(k + 1) : value("-l"));
                    // The rest of the word belonged to the file name. In "-rlnames.txt" the r is
                    // an option and "names.txt" the value; without the break its letters would be
                    // read as options.
                    break;
                } else
                    usage_error("unknown option '%s'", "-" + std::string(1, arg[k]));
            }
        }
    }
    used |= (recursive ? OPT_RECURSIVE : 0) | (listfiles.empty() ? 0 : OPT_LISTFILE) |
            (keep ? OPT_KEEP : 0) | (verbose ? OPT_VERBOSE : 0);

    if (version) {
        printf("mpqhost %s\n", MPQ_VERSION);
        return EXIT_OK;
    }
    const Command *command = nullptr;
    if (!args.empty()) {
        // Looked up before help is handled, so "mpqhost nosuch --help" is an error and not the
        // general help.
        command = find_command(args[0]);
        if (!command) usage_error("unknown command '%s'", args[0]);
    }
    if (help) {
        fputs(command ? command->usage : general_usage, stdout);
    } else {
        if (!command) usage_error("%s", "no command given");
        // The command name is taken off, to match how min_args and max_args count.
        int n = static_cast<int>(args.size()) - 1;
        if (n < command->min_args) usage_error("too few arguments for '%s'", command->name);
        if (command->max_args >= 0 && n > command->max_args)
            usage_error("too many arguments for '%s'", command->name);
        const std::pair<int, const char *> option_names[] = {{OPT_RECURSIVE, "-r"},
                                                             {OPT_LISTFILE, "-l"},
                                                             {OPT_KEEP, "-k"},
                                                             {OPT_VERBOSE, "-v"},
                                                             {OPT_SIGNED_NAME, "--signed-name"}};
        // Options that only some commands take are refused elsewhere instead of being ignored:
        // "cat -r" stops here with status 2.
        for (const auto &[bit, name] : option_names)
            if ((used & bit) && !(command->options & bit))
                usage_error("option %s",
                            std::string(name) + " does not belong to '" + command->name + "'");
    }
    int status = EXIT_OK;
    if (!help) {
        std::vector<std::string> extra;
        for (const std::string &path : listfiles) {
            // One text for each list file, read into place. They are read before the plugin is
            // loaded, so a mistyped path is reported without it.
            extra.emplace_back();
            if (!read_text_file(path, extra.back())) {
                report("%s: cannot read the list file: %s", path.c_str(), strerror(errno));
                return EXIT_FAILED;
            }
        }
        float dev = 0.0f;
        // The option wins over the environment variable. A value in MPQ_DEVELOPER that is no
        // number gives 0, as strtof returns that when it can convert nothing.
        if (developer)
            dev = 1.0f;
        else if (const char *env = getenv("MPQ_DEVELOPER"))
            dev = strtof(env, nullptr);
        if (plugin.empty()) plugin = default_plugin_path();
        if (!load_plugin(plugin, dev, !plain)) return EXIT_FATAL;

        const std::string cmd = command->name;
        // args[0] is the command, so the archive is args[1]. The check against min_args has
        // already made sure that the elements used below exist; for extract the range from the
        // fourth element on may be empty, which means all files.
        const int n = static_cast<int>(args.size()) - 1;
        if (cmd == "list")
            status = cmd_list(args[1], n >= 2 ? &args[2] : nullptr, recursive, verbose, extra);
        else if (cmd == "cat")
            status = cmd_cat(args[1], args[2]);
        else if (cmd == "extract")
            status =
                cmd_extract(args[1], args[2],
                            std::vector<std::string>(args.begin() + 3, args.end()), extra, keep);
        else if (cmd == "verify")
            status = cmd_verify(args[1], extra, signed_name);
        else
            status = cmd_info(args[1], extra, signed_name);
    }
    // Whatever went to standard output must have arrived.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        // ferror also catches a write that failed earlier, when the buffer was emptied in the
        // middle of a listing and the last flush had nothing left to complain about. The status
        // then becomes 1 even if the command itself succeeded.
        report("cannot write to standard output: %s", strerror(errno));
        return EXIT_FAILED;
    }
    return status;
}
