// Signed mode on the device: from the moment an entry of the package is
// verified until the scripts end, no process but root can change it, rename
// it or replace the tree it is in.
//
// The front end that unpacked the package owns its files and may still run.
// Before an entry is verified the device makes it its own: root's, with its
// signed mode set again (chown clears the set-id bits), and that mode lets no
// group or other write (check_signed_entry). Then no other user can open a
// file for writing anew, nor create, rename or remove in a directory. What
// such a user opened before is found by a write lease: the kernel grants one
// only while no other open file description refers to the file, a mapping
// included, and breaks it when anyone opens the file later. The device holds
// each file's lease until the hand-over and asks for it again there; the
// descriptors are close-on-exec, so the scripts start with none.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "decrypt.h"
#include "file.h"
#include "messages.h"

namespace upgrade {

static int take_fault(DecryptRun* run, Fault f, const char* path, int err = 0) {
    if (run != nullptr)
        fault(run, f, path, err);
    else
        tell_fault_on_device(nullptr, f, path, nullptr, err);
    return -1;
}

// Root's, with `mode`: fchown only where another owns it, fchmod only where
// the mode is not `mode` by then.
static int make_own(int fd, struct stat* st, mode_t mode, int* err) {
    if ((st->st_uid != 0 || st->st_gid != 0) && (fchown(fd, 0, 0) != 0 || fstat(fd, st) != 0)) {
        *err = errno;
        return -1;
    }
    if ((st->st_mode & 07777) != mode && (fchmod(fd, mode) != 0 || fstat(fd, st) != 0)) {
        *err = errno;
        return -1;
    }
    return 0;
}

// A lease on the file at `fd`, proof that no other descriptor or mapping of
// it is left from before it was made the device's own.
static int lease(DecryptRun* run, int fd, const char* path) {
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return 0;
    return take_fault(run, errno == EAGAIN || errno == EBUSY ? FAULT_HELD : FAULT_TAKE, path, errno);
}

int take_entry(DecryptRun* run, int fd, SignedFile* listed, EntryKind kind, struct stat* st, const char* path) {
    if (run->signed_list == nullptr || !run->steps->take) return 0;
    int err;
    if (make_own(fd, st, listed->mode, &err) != 0) return take_fault(run, FAULT_TAKE, path, err);
    if (kind != ENTRY_DIR) {
        if (lease(run, fd, path) != 0) return -1;
        listed->held = fd;
    }
    // Judged again as it is now the device's: the front end may have changed
    // it up to the moment it was taken.
    return check_signed_entry(run, listed, kind, *st, path);
}

// The RAM disk's root: root's, and sticky where others may write in it, so
// that no other user can move setup/, the flash image or the list away and
// lay its own in their place. tmpfs's own root-owned 1777 is left as it is.
static int take_root(const char* root, int* fd_out) {
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        return take_fault(nullptr, FAULT_TAKE, root, err);
    }
    mode_t mode = st.st_mode & 07777;
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) mode |= S_ISVTX;
    if ((st.st_uid != 0 && fchown(fd, 0, static_cast<gid_t>(-1)) != 0) ||
        ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)) {
        const int err = errno;
        close(fd);
        return take_fault(nullptr, FAULT_TAKE, root, err);
    }
    *fd_out = fd;
    return 0;
}

// The list itself, held as a file is, and still the bytes that verified.
static int take_list(int root_fd, const std::string& path, const uint8_t digest[DIGEST_LEN], int* list_fd) {
    int fd, err;
    struct stat st;
    Fault why;
    if (open_checked(root_fd, SIGNED_LIST_NAME, false, &fd, &st, &why, &err) != 0)
        return take_fault(nullptr, FAULT_TAKE, path.c_str(), err != 0 ? err : EINVAL);
    DigestCtx md = new_digest();
    int result = make_own(fd, &st, st.st_mode & 0644, &err) != 0 ? take_fault(nullptr, FAULT_TAKE, path.c_str(), err)
                                                                  : lease(nullptr, fd, path.c_str());
    if (result == 0 && (!md || digest_of(fd, static_cast<size_t>(st.st_size), md.get(), &err) != 0 ||
                        digest_is(md.get(), digest) != 0)) {
        tell_list_fault_on_device(LIST_CHANGED, path.c_str(), 0);
        result = -1;
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    *list_fd = fd;
    return 0;
}

int take_package_root(const char* root, const uint8_t list_digest[DIGEST_LEN], int* list_fd) {
    int root_fd;
    if (take_root(root, &root_fd) != 0) return -1;
    const int result = take_list(root_fd, std::string(root) + "/" SIGNED_LIST_NAME, list_digest, list_fd);
    close(root_fd);
    return result;
}

// A lease broken since it was taken: another process opened the file.
static bool still_held(int fd) {
    return fcntl(fd, F_GETLEASE) == F_WRLCK;
}

void tell_signed_opened(DecryptRun* run, int list_fd) {
    if (run->signed_list == nullptr) return;
    if (list_fd >= 0 && !still_held(list_fd))
        fault(run, FAULT_OPENED, (std::string(run->root) + "/" SIGNED_LIST_NAME).c_str());
    for (const auto& [rel, entry] : *run->signed_list)
        if (entry.held >= 0 && !still_held(entry.held))
            fault(run, FAULT_OPENED, (std::string(run->root) + "/" + rel).c_str());
}

void release_held(DecryptRun* run) {
    if (run->signed_list == nullptr) return;
    for (auto& [rel, entry] : *run->signed_list) {
        if (entry.held >= 0) close(entry.held);
        entry.held = -1;
    }
}

// Every file of a package is held at once: a descriptor each, more than a
// launcher's usual limit of 1024. Root may raise it.
static struct rlimit limit_before;
static bool limit_raised;

void begin_holding(size_t entries) {
    // A lease broken by another process's open is told by SIGIO, whose
    // default ends the program; the broken lease is found at the hand-over.
    signal(SIGIO, SIG_IGN);
    struct rlimit want;
    if (getrlimit(RLIMIT_NOFILE, &limit_before) != 0) return;
    want = limit_before;
    const rlim_t need = static_cast<rlim_t>(entries) + 64;
    if (want.rlim_cur != RLIM_INFINITY && want.rlim_cur < need) want.rlim_cur = need;
    if (want.rlim_max != RLIM_INFINITY && want.rlim_max < want.rlim_cur) want.rlim_max = want.rlim_cur;
    limit_raised = setrlimit(RLIMIT_NOFILE, &want) == 0;
}

void end_holding() {
    signal(SIGIO, SIG_DFL);
    if (limit_raised) setrlimit(RLIMIT_NOFILE, &limit_before);
}

}  // namespace upgrade
