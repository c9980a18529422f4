// SPDX-License-Identifier: Zlib
// Safe extraction below a target folder; see safe_write.h.
#include "tools/mpqhost/safe_write.h"

#include "tools/interrupt.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mpqhost {

// Turns archive names into files below one folder, going from descriptor to descriptor so that a
// swapped path cannot redirect a write. check_name yields the components that create_file walks
// from the descriptor open_target stored; write_all and set_file_time work on the open temporary
// file, and finish_file names or removes it. A file that create_file made must reach finish_file,
// which closes both descriptors and ends the signal cleanup.
std::string check_name(const std::string &name, std::vector<std::string> &parts) {
    parts.clear();
    if (name.empty()) return "empty name";
    if (name[0] == '/' || name[0] == '\\') return "absolute name";
    std::string part;
    for (size_t i = 0; i <= name.size(); i++) {
        // A separator is imagined after the last character, so the last component passes the same
        // checks: "a/b" gives a and b, while "a/" is refused because nothing stands between its
        // '/' and the imagined one. After a refusal `parts` may hold the components split so far,
        // so it counts only with an empty return.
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
        if (i < path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        // For "out/x" this makes "out", then "out/x". EEXIST is accepted even when a plain file
        // has the name; the O_DIRECTORY open below then fails for it.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            why = "cannot create folder " + prefix + ": " + strerror(errno);
            return false;
        }
    }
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

bool create_file(const Target &target, const std::vector<std::string> &parts, bool keep_existing,
                 OutFile &out, std::string &why) {
    // Forgets what `out` held without closing it, so an earlier file must be finished first. On
    // failure both descriptors stay -1, which makes finish_file do nothing.
    out = OutFile{};
    // A copy, because the walk closes each folder it leaves and target.dirfd must stay open for
    // the next file.
    int dir = dup(target.dirfd);
    if (dir < 0) {
        why = strerror(errno);
        return false;
    }
    std::string walked;
    // Stops before the last component, which is the file itself. `parts` must not be empty, since
    // back() is taken below; a name check_name accepts gives at least one.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        walked += (walked.empty() ? "" : "/") + parts[i];
        if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            why = "cannot create folder " + walked + ": " + strerror(errno);
            close(dir);
            return false;
        }
        // mkdirat also reports EEXIST for a link of that name, so it is this open with O_NOFOLLOW
        // that keeps the walk inside the target.
        int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept before close, which may overwrite errno.
        int err = errno;
        close(dir);
        if (next < 0) {
            why = in_the_way(err, walked);
            return false;
        }
        dir = next;
    }
    const std::string &leaf = parts.back();
    struct stat st;
    // Looks at the name itself, so a link counts as existing even when what it points to is
    // missing.
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Something of that name is already inside the target. A folder
        // stays; anything else is replaced when the new file is finished.
        if (keep_existing) {
            out.existed = true;
            why = "exists; kept";
            close(dir);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            why = "a folder of that name exists";
            close(dir);
            return false;
        }
    }
    std::string shown = target.path;
    for (const std::string &p : parts)
        shown += "/" + p;
    // The temporary name: the leaf, cut so that the suffix fits a name.
    const std::string stem = leaf.substr(0, std::min<size_t>(leaf.size(), NAME_MAX - 15));
    // The sequence runs on across calls, and the letters come from its high bits because the low
    // bits repeat after short periods. Uniqueness rests on O_EXCL below, not on the seed. With a
    // NAME_MAX of 255 the stem has at most 240 bytes, leaving 9 for ".mpqhost-" and 6 for the
    // letters.
    static uint64_t seed = uint64_t(getpid()) * 0x9E3779B97F4A7C15u ^ uint64_t(time(nullptr));
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        temp = stem + ".mpqhost-";
        for (int i = 0; i < 6; i++) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            temp += letters[(seed >> 33) % 62];
        }
        // Held over both the creation and the arming, so that no signal comes between them and
        // leaves a temporary file nobody removes.
        mpqtool::HeldSignals held;
        fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
            mpqtool::interrupt_arm(dir, temp, shown.substr(0, shown.size() - leaf.size()) + temp);
        else if (errno != EEXIST)
            break;
    }
    if (fd < 0) {
        why = std::string("cannot create: ") + strerror(errno);
        close(dir);
        return false;
    }
    // From here `out` owns the folder's descriptor, which finish_file needs for the rename and
    // then closes.
    out.parent = dir;
    out.fd = fd;
    out.leaf = leaf;
    out.temp = temp;
    out.keep_existing = keep_existing;
    return true;
}

std::string write_all(const OutFile &out, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the rest is offered again from where it
        // stopped.
        ssize_t n = write(out.fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot write: ") + strerror(errno);
        p += n;
        size -= static_cast<size_t>(n);
    }
    return "";
}

// Call it after the last write_all, since a later write would set the modification time anew, and
// before finish_file, which closes the descriptor.
std::string set_file_time(const OutFile &out, int64_t seconds, long nanoseconds) {
    const struct timespec t[2] = {{time_t(seconds), nanoseconds}, {time_t(seconds), nanoseconds}};
    if (futimens(out.fd, t) != 0) return std::string("cannot set its time: ") + strerror(errno);
    return "";
}

std::string finish_file(OutFile &out, bool keep) {
    std::string why;
    // close can be the first to report a failed write, so with `keep` an error here leads to
    // removal instead of naming.
    if (out.fd >= 0 && close(out.fd) != 0 && keep)
        why = std::string("cannot write: ") + strerror(errno);
    out.fd = -1;
    if (out.parent >= 0) {
        // The name is taken, or the temporary file removed, in one step with
        // forgetting it, so that a signal finds it either unfinished or done.
        mpqtool::HeldSignals held;
        if (keep && why.empty()) {
            // Without replacing: a link fails on a name taken meanwhile.
            const bool named =
                out.keep_existing
                    ? linkat(out.parent, out.temp.c_str(), out.parent, out.leaf.c_str(), 0) == 0
                    : renameat(out.parent, out.temp.c_str(), out.parent, out.leaf.c_str()) == 0;
            // errno is read before the unlinkat below can change it.
            if (!named)
                why = errno == EEXIST ? "appeared while it was written; kept"
                                      : std::string("cannot name it: ") + strerror(errno);
            // After linkat the file has two names and the temporary one must go; after a
            // successful renameat it is already gone.
            if (!named || out.keep_existing) unlinkat(out.parent, out.temp.c_str(), 0);
        } else {
            unlinkat(out.parent, out.temp.c_str(), 0);
        }
        mpqtool::interrupt_disarm();
        close(out.parent);
    }
    out.parent = -1;
    return why;
}

} // namespace mpqhost
