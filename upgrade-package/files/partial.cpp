#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "files/files.h"
#include "report/report.h"
#include "shown.h"

namespace upgrade {

// OUT's parent may be writable by others (a home directory that root writes
// into with sudo): its entries may be swapped at any time. So the partial
// directory is made and then only ever reached through the descriptor held
// on it; its name in the parent is looked at only to rename it, and a name
// that no longer leads to it fails the run.

static const char PARTIAL_TAG[] = ".partial-";

static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// 1 when `name` in `parent` is the directory open at `fd`.
static bool names(int parent, const char* name, int fd) {
    struct stat at, held;
    return fstatat(parent, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 && same_file(at, held);
}

// Removes everything under the directory open at `fd` (which stays open),
// with calls that are safe in a signal handler: directories are read with
// getdents64 into one static buffer, read again from the start after each
// subdirectory (whose reading reused the buffer) and after each pass that
// removed something, and opened up first, since a package may give a
// directory a mode its owner cannot write into.
static void remove_under(int fd) {
    static char buf[32768];
    for (bool removed = true; removed;) {
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0) return;
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            struct stat st;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISDIR(st.st_mode)) {
                removed |= unlinkat(fd, name, 0) == 0;
                continue;
            }
            char dir[NAME_MAX + 1];  // the buffer is read again below
            memcpy(dir, name, strnlen(name, NAME_MAX) + 1);
            fchmodat(fd, dir, 0700, 0);
            const int sub = openat(fd, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            remove_under(sub);
            close(sub);
            removed |= unlinkat(fd, dir, AT_REMOVEDIR) == 0;
            break;
        }
    }
}

// The partial directory of this run, for the signal handler.
static int held_parent = -1, held_fd = -1;
static char held_name[NAME_MAX + 1];

static void remove_partial() {
    remove_under(held_fd);
    if (names(held_parent, held_name, held_fd)) unlinkat(held_parent, held_name, AT_REMOVEDIR);
}

// Ctrl-C, a terminal hung up, a kill: the partial output goes (for extract
// it is plaintext), then the signal ends the program as it would have.
static void on_signal(int sig) {
    remove_partial();
    signal(sig, SIG_DFL);
    raise(sig);
}

static const int STOPS[] = {SIGINT, SIGTERM, SIGHUP};
static const size_t N_STOPS = sizeof STOPS / sizeof STOPS[0];

// What the run found for each, given back at its end. A signal ignored by
// whoever started the tool (nohup, a script's background job) stays
// ignored: it would not have ended the run, so it gets no clean-up either.
static struct sigaction found[N_STOPS];

static void catch_signals(bool on) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : STOPS) sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < N_STOPS; i++) {
        if (!on)
            sigaction(STOPS[i], &found[i], nullptr);
        else if (sigaction(STOPS[i], nullptr, &found[i]) == 0 && found[i].sa_handler != SIG_IGN)
            sigaction(STOPS[i], &sa, nullptr);
    }
}

// Held back while the run ends, so that the handler never empties a
// directory that has just become OUT; one that came meanwhile then ends
// the program as it would have.
static void hold_signals(bool hold) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOPS) sigaddset(&set, sig);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// What a run killed outright (SIGKILL, a power cut) left beside OUT.
static void tell_leftovers(int parent, const std::string& dir, const std::string& prefix) {
    const int fd = dup(parent);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    while (const struct dirent* e = readdir(d))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            fprintf(stderr, "upgrade-package: %s: left by an earlier run that was stopped; remove it\n",
                    shown((dir + "/" + e->d_name).c_str()).c_str());
    closedir(d);
}

static int make_name(const std::string& prefix, std::string* name) {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint8_t random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    *name = prefix;
    for (uint8_t r : random) *name += LETTERS[r % (sizeof LETTERS - 1)];
    return 0;
}

// Where there is no openat2 (Linux before 5.6, qemu-user 7): each prefix of
// the path looked at without following it. Only a fallback: a link laid
// between two looks is not seen, where openat2 resolves the path once.
static int stat_walking(int dir, const char* path, struct stat* st) {
    const std::string whole = path;
    for (size_t at = whole.find('/', 1);; at = whole.find('/', at + 1)) {
        if (fstatat(dir, whole.substr(0, at).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISLNK(st->st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (at == std::string::npos) return 0;
    }
}

int stat_without_links(int dir, const char* path, struct stat* st) {
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;  // a link at the end too: ELOOP
    how.resolve = RESOLVE_NO_SYMLINKS | (dir == AT_FDCWD ? 0 : RESOLVE_BENEATH);
    const int fd = static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
    if (fd < 0) return errno == ENOSYS ? stat_walking(dir, path, st) : -1;
    const int result = fstat(fd, st);
    close(fd);
    return result;
}

bool is_within(const char* dir, const char* top) {
    char* d = realpath(dir, nullptr);
    char* t = realpath(top, nullptr);
    const size_t len = t != nullptr ? strlen(t) : 0;
    const bool within = d != nullptr && t != nullptr && strncmp(d, t, len) == 0 &&
                        (d[len] == '\0' || d[len] == '/' || strcmp(t, "/") == 0);
    free(d);
    free(t);
    return within;
}

// The partial directory made, checked as ours, and left to the signal
// handler to remove should the run be stopped.
static int make_held(Partial* p, const char* out, const std::string& prefix) {
    struct stat st;
    int err = EEXIST;
    for (int tries = 0; tries < 100 && err == EEXIST; tries++) {
        if (make_name(prefix, &p->name) != 0) return fail_as(CODE_OUTPUT, out, "cannot create beside it", errno);
        err = mkdirat(p->parent, p->name.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (err != 0) return fail_as(CODE_OUTPUT, out, "cannot create beside it", err);
    p->fd = openat(p->parent, p->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Ours: made by this process just now, and still empty.
    if (p->fd < 0 || fstat(p->fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700 ||
        st.st_nlink != 2) {
        if (p->fd >= 0) close(p->fd);
        p->fd = -1;
        return fail_as(CODE_OUTPUT, out, "the directory made beside it was replaced at once; nothing was written");
    }
    held_parent = p->parent;
    held_fd = p->fd;
    snprintf(held_name, sizeof held_name, "%s", p->name.c_str());
    catch_signals(true);
    return 0;
}

int make_partial(const char* out, const char* input, Partial* p) {
    std::string dir_buf = out, base_buf = out;
    const std::string dir = dirname(&dir_buf[0]);
    p->out_name = basename(&base_buf[0]);
    p->out = out;
    // Written inside what is read, it would be read as it is written.
    if (is_within(dir.c_str(), input))
        return fail_as(CODE_PATH, out, ("inside " + shown(input) + ", which it is made from").c_str());
    p->parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (p->parent < 0) return fail_as(CODE_OUTPUT, out, "cannot create beside it", errno);
    struct stat st;
    if (fstatat(p->parent, p->out_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail_as(CODE_PATH, out, "already exists");
    const std::string prefix = "." + p->out_name + PARTIAL_TAG;
    tell_leftovers(p->parent, dir, prefix);
    // A signal that comes before the handler knows the directory waits for it.
    hold_signals(true);
    const int result = make_held(p, out, prefix);
    hold_signals(false);
    return result;
}

int finish_partial(Partial* p, int result) {
    if (p->fd < 0) {
        if (p->parent >= 0) close(p->parent);
        return -1;
    }
    const char* out = p->out.c_str();
    hold_signals(true);
    if (result == 0 && fchmod(p->fd, 0755) != 0) result = fail_as(CODE_OUTPUT, out, "cannot set its mode", errno);
    // Renamed only while the name still leads to it, and found under OUT's
    // name after: else whatever was laid there instead is not ours.
    if (result == 0 && !names(p->parent, p->name.c_str(), p->fd))
        result = fail_as(CODE_OUTPUT, out, "the directory it was written in was moved by another process; nothing is left");
    if (result == 0 && renameat2(p->parent, p->name.c_str(), p->parent, p->out_name.c_str(), RENAME_NOREPLACE) != 0)
        result = fail_as(CODE_OUTPUT, out, "cannot be created", errno);
    if (result == 0 && !names(p->parent, p->out_name.c_str(), p->fd)) {
        result = fail_as(CODE_OUTPUT, out, "replaced by another process as it was made; nothing is left");
        remove_under(p->fd);
    }
    if (result != 0) remove_partial();
    catch_signals(false);
    close(p->fd);
    close(p->parent);
    p->fd = p->parent = -1;
    hold_signals(false);
    return result;
}

std::string Partial::shown_path(const std::string& rel) const {
    return rel.empty() ? out : out + "/" + rel;
}

}  // namespace upgrade
