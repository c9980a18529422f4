// Safe extraction below a target folder; see safe_write.h.
#include "tools/mpqhost/safe_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mpqhost {

// Splits an archive name at either kind of slash, so "a\b/c" gives a, b, c. An empty return means
// the name was accepted; otherwise it is the reason, and parts may still hold the components
// before the bad one.
std::string check_name(const std::string &name, std::vector<std::string> &parts) {
    parts.clear();
    if (name.empty()) return "empty name";
    if (name[0] == '/' || name[0] == '\\') return "absolute name";
    std::string part;
    // The loop runs one step past the end and treats that step as a slash, so the last component
    // passes the same checks. A trailing slash therefore leaves an empty component: "a/" is
    // refused.
    for (size_t i = 0; i <= name.size(); i++) {
        char c = i < name.size() ? name[i] : '/';
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        if (part.empty()) return "empty path component";
        if (part == "..") return "'..' component";
        if (part == ".") return "'.' component";
        parts.push_back(part);
        part.clear();
    }
    return "";
}

bool open_target(const std::string &path, Target &target, std::string &why) {
    // The target itself is the user's choice: create it and its parents.
    for (size_t i = 1; i <= path.size(); i++) {
        // For "/tmp/out" the prefixes are "/tmp" and "/tmp/out"; starting at 1 skips the empty one
        // before the leading slash.
        if (i < path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            why = "cannot create folder " + prefix + ": " + strerror(errno);
            return false;
        }
    }
    // EEXIST above also covers a plain file of that name; O_DIRECTORY turns that case into an
    // error here.
    target.dirfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target.dirfd < 0) {
        why = std::string("cannot open folder: ") + strerror(errno);
        return false;
    }
    target.path = path;
    return true;
}

void close_target(Target &target) {
    if (target.dirfd >= 0) close(target.dirfd);
    target.dirfd = -1;
}

namespace {
std::string in_the_way(int err, const std::string &what) {
    if (err == ELOOP) return what + " is a symbolic link; not followed";
    if (err == ENOTDIR) return what + " exists and is not a folder";
    return what + ": " + strerror(err);
}
} // namespace

// Needs at least one entry in parts. On success out owns both the file and its parent folder until
// finish_file; on failure every descriptor opened here is closed again.
bool create_file(const Target &target, const std::vector<std::string> &parts, bool keep_existing,
                 OutFile &out, std::string &why) {
    out = OutFile{};
    // The walk closes each folder as it moves down, so it starts from a duplicate and target.dirfd
    // stays open for the next file.
    int dir = dup(target.dirfd);
    if (dir < 0) {
        why = strerror(errno);
        return false;
    }
    std::string walked;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        walked += (walked.empty() ? "" : "/") + parts[i];
        if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            why = "cannot create folder " + walked + ": " + strerror(errno);
            close(dir);
            return false;
        }
        // O_NOFOLLOW guards just the last component of a path, so each folder is opened singly,
        // relative to the one before.
        int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved because close may overwrite errno.
        int err = errno;
        close(dir);
        if (next < 0) {
            why = in_the_way(err, walked);
            return false;
        }
        dir = next;
    }
    const std::string &leaf = parts.back();
    // O_EXCL makes the open fail on any existing name, even a dangling link, so nothing is written
    // through an old entry.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, leaf.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && keep_existing) {
        out.existed = true;
        why = "exists; kept";
        close(dir);
        return false;
    }
    if (fd < 0 && errno == EEXIST) {
        // Something of that name is already inside the target. A folder stays;
        // anything else loses its name here and a fresh file takes it.
        struct stat st;
        // A link to a folder is not followed, so it counts as a link and is replaced.
        if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            why = "a folder of that name exists";
            close(dir);
            return false;
        }
        if (unlinkat(dir, leaf.c_str(), 0) == 0) fd = openat(dir, leaf.c_str(), flags, 0644);
    }
    if (fd < 0) {
        why = std::string("cannot create: ") + strerror(errno);
        close(dir);
        return false;
    }
    out.parent = dir;
    out.fd = fd;
    out.leaf = leaf;
    return true;
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped.
std::string write_all(const OutFile &out, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(out.fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot write: ") + strerror(errno);
        p += n;
        size -= static_cast<size_t>(n);
    }
    return "";
}

// Sets access and modification time alike. Call it after the last write_all, since a later write
// would update the modification time again.
std::string set_file_time(const OutFile &out, int64_t seconds, long nanoseconds) {
    const struct timespec t[2] = {{time_t(seconds), nanoseconds}, {time_t(seconds), nanoseconds}};
    if (futimens(out.fd, t) != 0) return std::string("cannot set its time: ") + strerror(errno);
    return "";
}

// A failed close can report a lost write, so a file meant to be kept is then removed too.
std::string finish_file(OutFile &out, bool keep) {
    std::string why;
    if (out.fd >= 0 && close(out.fd) != 0 && keep)
        why = std::string("cannot write: ") + strerror(errno);
    out.fd = -1;
    if (out.parent >= 0) {
        if (!keep || !why.empty()) unlinkat(out.parent, out.leaf.c_str(), 0);
        close(out.parent);
    }
    out.parent = -1;
    return why;
}

} // namespace mpqhost
