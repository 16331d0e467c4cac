// Signed mode on the device: from the moment an entry of the package is
// verified until the scripts end, no process but root can change it, rename
// it or replace the tree it is in.
//
// The front end that unpacked the package owns its files and may still run.
// Before a name in the RAM disk's root is used, the root is made writable by
// root alone; before an entry is verified the device makes it its own:
// root's, with its signed mode (check_signed_entry lets no group or other
// write). Either change of a directory takes the directory's lock, which a
// rename, exchange or link into it holds from its permission check to its
// end: one already in flight ends first, one that comes later is refused.
// So no other user can open a file for writing anew, nor create, rename or
// remove in a directory. What such a user opened before is found by a write
// lease: the kernel grants one only while no other open file description
// refers to the file, a mapping included, and breaks it when anyone opens
// the file later. The device holds each file's lease until the hand-over and
// asks for it again there; the descriptors are close-on-exec, so the scripts
// start with none.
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
#include "package_format.h"

namespace upgrade {

static int take_fault(DecryptRun* run, Fault f, const char* path, int err = 0) {
    if (run != nullptr)
        fault(run, f, path, err);
    else
        tell_fault_on_device(nullptr, f, path, nullptr, err);
    return -1;
}

// Root's, with `mode`: fchown only where another owns it, fchmod where the
// mode is not `mode` by then, or always with `barrier`: the call waits for
// the directory's lock, so no rename begun in it before is still running.
static int make_own(int fd, struct stat* st, mode_t mode, bool barrier, int* err) {
    if ((st->st_uid != 0 || st->st_gid != 0) && (fchown(fd, 0, 0) != 0 || fstat(fd, st) != 0)) {
        *err = errno;
        return -1;
    }
    if ((barrier || (st->st_mode & 07777) != mode) && (fchmod(fd, mode) != 0 || fstat(fd, st) != 0)) {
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

// A file is held without its set-id bits until its bytes are the signed
// ones: made root's, another user's program with the signed mode 4755 would
// be a root program even though the device then refuses it.
int take_entry(DecryptRun* run, int fd, SignedFile* listed, EntryKind kind, struct stat* st, const char* path) {
    if (run->signed_list == nullptr || !run->steps->take) return 0;
    const bool dir = kind == ENTRY_DIR;
    int err;
    if (make_own(fd, st, dir ? listed->mode : listed->mode & ~(S_ISUID | S_ISGID), dir, &err) != 0)
        return take_fault(run, FAULT_TAKE, path, err);
    if (dir) {
        // Held, so that the hand-over looks names up in this very directory.
        listed->held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return listed->held >= 0 ? 0 : take_fault(run, FAULT_TAKE, path, errno);
    }
    if (lease(run, fd, path) != 0) return -1;
    listed->held = fd;
    // A second name made elsewhere may have come in just before the take.
    if (st->st_nlink == 1) return 0;
    fault(run, FAULT_SECOND_NAME, path);
    return -1;
}

int give_signed_mode(DecryptRun* run, const SignedFile* listed, const char* path) {
    if (run->signed_list == nullptr || !run->steps->take || listed->kind == ENTRY_DIR || listed->held < 0 ||
        (listed->mode & (S_ISUID | S_ISGID)) == 0)
        return 0;
    return fchmod(listed->held, listed->mode) == 0 ? 0 : take_fault(run, FAULT_TAKE, path, errno);
}

// The RAM disk's root, before any name in it is used: root's and writable by
// root alone, so that no other user can move setup/, the flash image or the
// list away and lay its own in their place. The fchmod is made even where
// the mode stays: it is the barrier for renames already in flight. What the
// root was is kept, to be given back when the package is refused.
int take_root(const char* root, TakenRoot* out) {
    out->fd = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (out->fd < 0 || fstat(out->fd, &st) != 0) {
        const int err = errno;
        if (out->fd >= 0) close(out->fd);
        out->fd = -1;
        return take_fault(nullptr, FAULT_TAKE, root, err);
    }
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->mode = st.st_mode & 07777;
    if ((st.st_uid != 0 && fchown(out->fd, 0, static_cast<gid_t>(-1)) != 0) ||
        fchmod(out->fd, out->mode & ~(S_IWGRP | S_IWOTH)) != 0) {
        const int err = errno;
        give_back_root(out);
        return take_fault(nullptr, FAULT_TAKE, root, err);
    }
    return 0;
}

// As far as the device can: the front end may write where it wrote before.
void give_back_root(TakenRoot* root) {
    if (root->fd < 0) return;
    if (fchown(root->fd, root->uid, root->gid) == 0) fchmod(root->fd, root->mode);
    close(root->fd);
    root->fd = -1;
}

// The list itself, held as a file is, and still the bytes that verified.
int take_list(int root_fd, const char* path, const uint8_t digest[DIGEST_LEN], int* list_fd) {
    int fd, err;
    struct stat st;
    Fault why;
    if (open_checked(root_fd, SIGNED_LIST_NAME, false, &fd, &st, &why, &err) != 0)
        return take_fault(nullptr, FAULT_TAKE, path, err != 0 ? err : EINVAL);
    DigestCtx md = new_digest();
    int result = make_own(fd, &st, st.st_mode & 0644, false, &err) != 0 ? take_fault(nullptr, FAULT_TAKE, path, err)
                                                                         : lease(nullptr, fd, path);
    if (result == 0 && (!md || digest_of(fd, static_cast<size_t>(st.st_size), md.get(), &err) != 0 ||
                        digest_is(md.get(), digest) != 0)) {
        tell_list_fault_on_device(LIST_CHANGED, path, 0);
        result = -1;
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    *list_fd = fd;
    return 0;
}

// A lease broken since it was taken: another process opened the file.
static bool still_held(int fd) {
    return fcntl(fd, F_GETLEASE) == F_WRLCK;
}

// The hand-over runs the scripts and the patch stages the flash image by
// their names: each must still lead to the inode the device verified and
// holds, looked up in the held directory above it, never through a link.
struct HandOverName {
    const char* parent;  // null: the RAM disk's root
    const char* rel;
};
static const HandOverName HAND_OVER_NAMES[] = {
    {nullptr, SETUP_DIR_NAME},
    {SETUP_DIR_NAME, CHECK_SCRIPT_NAME},
    {SETUP_DIR_NAME, PATCH_SCRIPT_NAME},
    {nullptr, FLASH_IMAGE_NAME},
};

static int held_fd(const DecryptRun* run, const char* rel) {
    if (rel == nullptr) return run->root_fd;
    auto it = run->signed_list->find(rel);
    return it != run->signed_list->end() ? it->second.held : -1;
}

static bool leads_to_held(const DecryptRun* run, const HandOverName& n) {
    const int dir = held_fd(run, n.parent), held = held_fd(run, n.rel);
    if (dir < 0 || held < 0) return true;  // not taken: refused already
    const char* name = n.parent == nullptr ? n.rel : n.rel + strlen(n.parent) + 1;
    struct stat at, own;
    return fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(held, &own) == 0 && at.st_dev == own.st_dev &&
           at.st_ino == own.st_ino;
}

void tell_signed_changed(DecryptRun* run, int list_fd) {
    if (run->signed_list == nullptr) return;
    if (list_fd >= 0 && !still_held(list_fd))
        fault(run, FAULT_OPENED, (std::string(run->root) + "/" SIGNED_LIST_NAME).c_str());
    for (const auto& [rel, entry] : *run->signed_list)
        if (entry.kind != ENTRY_DIR && entry.held >= 0 && !still_held(entry.held))
            fault(run, FAULT_OPENED, (std::string(run->root) + "/" + rel).c_str());
    if (run->root_fd < 0) return;
    for (const HandOverName& n : HAND_OVER_NAMES)
        if (!leads_to_held(run, n)) fault(run, FAULT_REPLACED, (std::string(run->root) + "/" + n.rel).c_str());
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
