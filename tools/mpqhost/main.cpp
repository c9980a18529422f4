// mpqhost: a host engine in miniature for the MPQ plugin. It loads the
// plugin as an engine does, opens archives through the opener the plugin
// registers, and lists, prints, extracts and verifies their files through
// the archive's operations table and file streams alone.
//
// Output: listings, file contents and summaries go to standard output;
// errors, the plugin's console messages and the progress bar go to
// standard error (the bar only when standard error is a terminal).
#include "tools/mpqhost/host.h"
#include "tools/mpqhost/progress.h"
#include "tools/mpqhost/safe_write.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    "  extract ARCHIVE DIR [PATTERN...]   write the files (all by default) under DIR\n"
    "  verify ARCHIVE                     read every listed file and report failures\n"
    "\n"
    "Options:\n"
    "  --plugin PATH    load the plugin from PATH (default: mpq_plugin.so beside mpqhost,\n"
    "                   else " MPQHOST_INSTALLED_PLUGIN " from mpqhost's folder)\n"
    "  -d, --developer  set the host variable \"developer\" to 1, which shows the\n"
    "                   plugin's developer messages (MPQ_DEVELOPER=NUMBER sets it too)\n"
    "  -h, --help       show this help; 'mpqhost COMMAND --help' shows a command's\n"
    "  --version        print the version\n"
    "\n"
    "In a PATTERN '*' matches any run of characters but '/', '?' any one character,\n"
    "and letter case is ignored. Names use '/' or '\\' between folders.\n"
    "\n"
    "Exit status: 0 success, 1 an archive the plugin refused or a file that failed,\n"
    "2 wrong usage, 3 a fatal error from the plugin (or a plugin that cannot be loaded).\n";

struct Command {
    const char *name;
    int min_args, max_args; // -1: no upper bound
    const char *usage;
};

const Command commands[] = {
    {"list", 1, 2,
     "Usage: mpqhost list [-r] ARCHIVE [PATTERN]\n"
     "\n"
     "Lists the names in the archive's list file that match PATTERN (default '*',\n"
     "which does not cross '/': the top folder), one per line after the unpacked\n"
     "size, then a line with the count and the total size.\n"
     "\n"
     "  -r, --recursive  also every name below the folders PATTERN matches\n"
     "                   ('mpqhost list -r ARCHIVE' lists every name)\n"},
    {"cat", 2, 2,
     "Usage: mpqhost cat ARCHIVE NAME\n"
     "\n"
     "Writes the bytes of the file NAME to standard output, read through a file\n"
     "stream in chunks. NAME need not be in the list file; case and the choice of\n"
     "'/' or '\\' do not matter.\n"},
    {"extract", 2, -1,
     "Usage: mpqhost extract ARCHIVE DIR [PATTERN...]\n"
     "\n"
     "Writes every listed file whose name matches a PATTERN, or lies below a folder\n"
     "that matches one (default: all files), under DIR, which is created when\n"
     "missing. '/' and '\\' in names become folders. A name that is absolute or has\n"
     "an empty, '.' or '..' component is refused and skipped; nothing outside DIR\n"
     "is ever created or changed, and no symbolic link inside DIR is followed.\n"
     "A file that exists inside DIR is replaced.\n"
     "\n"
     "When standard error is a terminal, a progress bar is drawn there (files and\n"
     "bytes done, of the total, with a rate); otherwise only errors and the summary\n"
     "are printed.\n"},
    {"verify", 1, 1,
     "Usage: mpqhost verify ARCHIVE\n"
     "\n"
     "Reads every listed file whole and reports each that fails: not found, a\n"
     "short read, or an error message from the plugin. The exit status is 0 only\n"
     "when every listed file read fully.\n"},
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

int cmd_list(const std::string &archive, const std::string &pattern, bool recursive) {
    Archive *a = open_archive(archive);
    if (!a) return EXIT_FAILED;
    std::vector<Entry> entries = enumerate_tree(a, pattern, recursive);
    uint64_t total = 0;
    for (const Entry &e : entries) {
        printf("%12" PRIu64 "  %s\n", e.size, e.name.c_str());
        total += e.size;
    }
    printf("%s, %s\n", plural(entries.size(), "file").c_str(), plural(total, "byte").c_str());
    close_archive(a);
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
                std::vector<std::string> patterns) {
    Archive *a = open_archive(archive);
    if (!a) return EXIT_FAILED;
    if (patterns.empty()) patterns.push_back("*");
    std::vector<Entry> entries;
    std::set<std::string> seen;
    for (const std::string &p : patterns)
        for (Entry &e : enumerate_tree(a, p, true))
            if (seen.insert(e.name).second) entries.push_back(std::move(e));

    Target target;
    std::string why;
    if (!open_target(dir, target, why)) {
        report("%s: %s", dir.c_str(), why.c_str());
        close_archive(a);
        return EXIT_FAILED;
    }
    uint64_t total = 0;
    for (const Entry &e : entries)
        total += e.size;

    uint64_t written = 0, written_bytes = 0, refused = 0, failed = 0;
    progress_begin("extracting", entries.size(), total);
    for (const Entry &e : entries) {
        std::vector<std::string> parts;
        why = check_name(e.name, parts);
        if (!why.empty()) {
            report("%s: %s: refused (%s); not written", archive.c_str(), e.name.c_str(),
                   why.c_str());
            refused++;
            progress_file_done(e.size);
            continue;
        }
        if (!has_file(a, e.name)) {
            report("%s: %s: not found in the archive; not written", archive.c_str(),
                   e.name.c_str());
            failed++;
            progress_file_done(e.size);
            continue;
        }
        OutFile out;
        if (!create_file(target, parts, out, why)) {
            report("%s: %s: %s", archive.c_str(), e.name.c_str(), why.c_str());
            failed++;
            progress_file_done(e.size);
            continue;
        }
        uint64_t got = 0;
        why = read_file(a, e.name, [&](const uint8_t *data, size_t size) {
            got += size;
            progress_bytes(size);
            return write_all(out, data, size);
        });
        std::string closing = finish_file(out, why.empty());
        if (why.empty()) why = closing;
        progress_file_done(got < e.size ? e.size - got : 0);
        if (!why.empty()) {
            report("%s: %s: %s; not written", archive.c_str(), e.name.c_str(), why.c_str());
            failed++;
            continue;
        }
        written++;
        written_bytes += got;
    }
    progress_end();
    close_target(target);
    close_archive(a);

    printf("extracted %s (%s) into %s", plural(written, "file").c_str(),
           plural(written_bytes, "byte").c_str(), dir.c_str());
    if (refused) printf(", %" PRIu64 " refused", refused);
    if (failed) printf(", %" PRIu64 " failed", failed);
    printf("\n");
    return refused || failed ? EXIT_FAILED : EXIT_OK;
}

int cmd_verify(const std::string &archive) {
    Archive *a = open_archive(archive);
    if (!a) return EXIT_FAILED;
    std::vector<Entry> entries = enumerate_tree(a, "*", true);
    uint64_t total = 0, read_bytes = 0, failed = 0;
    for (const Entry &e : entries)
        total += e.size;
    progress_begin("verifying", entries.size(), total);
    for (const Entry &e : entries) {
        uint64_t got = 0;
        std::string why = read_file(a, e.name, [&](const uint8_t *, size_t size) {
            got += size;
            progress_bytes(size);
            return std::string();
        });
        progress_file_done(got < e.size ? e.size - got : 0);
        read_bytes += got;
        if (!why.empty()) {
            report("%s: %s: FAILED: %s", archive.c_str(), e.name.c_str(), why.c_str());
            failed++;
        }
    }
    progress_end();
    close_archive(a);
    if (failed)
        printf("%s: %s of %s failed\n", archive.c_str(), plural(failed, "file").c_str(),
               std::to_string(entries.size()).c_str());
    else
        printf("%s: all %s (%s) read fully\n", archive.c_str(),
               plural(entries.size(), "file").c_str(), plural(read_bytes, "byte").c_str());
    return failed ? EXIT_FAILED : EXIT_OK;
}

} // namespace

int main(int argc, char **argv) {
    std::string plugin;
    bool developer = false, recursive = false, help = false, only_positional = false;
    bool version = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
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
        } else if (arg == "--recursive") {
            recursive = true;
        } else if (arg == "--plugin") {
            if (i + 1 >= argc) usage_error("option '%s' needs a path", arg);
            plugin = argv[++i];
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
                else
                    usage_error("unknown option '%s'", "-" + std::string(1, arg[k]));
            }
        }
    }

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
        return EXIT_OK;
    }
    if (!command) usage_error("%s", "no command given");
    int n = static_cast<int>(args.size()) - 1;
    if (n < command->min_args) usage_error("too few arguments for '%s'", command->name);
    if (command->max_args >= 0 && n > command->max_args)
        usage_error("too many arguments for '%s'", command->name);
    if (recursive && strcmp(command->name, "list") != 0)
        usage_error("option -r belongs to 'list', not '%s'", command->name);

    float dev = 0.0f;
    if (developer)
        dev = 1.0f;
    else if (const char *env = getenv("MPQ_DEVELOPER"))
        dev = strtof(env, nullptr);
    if (plugin.empty()) plugin = default_plugin_path();
    if (!load_plugin(plugin, dev)) return EXIT_FATAL;

    const std::string cmd = command->name;
    if (cmd == "list") return cmd_list(args[1], n >= 2 ? args[2] : "*", recursive);
    if (cmd == "cat") return cmd_cat(args[1], args[2]);
    if (cmd == "extract")
        return cmd_extract(args[1], args[2],
                           std::vector<std::string>(args.begin() + 3, args.end()));
    return cmd_verify(args[1]);
}
