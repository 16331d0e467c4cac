// Signed mode on the device: what the run leaves in the RAM disk's root goes.
// The device's own directory is root's and is removed as root; the front
// end's old setup/, moved into it at the install, is its owner's and is
// removed with no more right than its owner has: the owner may have moved
// into it, through a descriptor held from before, a directory of another
// owner or a mount point, and root must not act there for it.
//
// Both removals are best effort, never through a link, as deep as a package
// goes, and at most a budget of entries: the front end may still add to its
// old tree through a descriptor it holds, and must not hold up the hand-over
// so. Neither enters a directory of another owner or of another file
// system. What is left stays where it is.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device_decrypt.h"
#include "device.h"

namespace upgrade {

namespace {

struct Walk {
    uid_t owner;  // whose directories are entered
    dev_t dev;    // on which file system
    size_t budget;
};

void remove_entry(Walk* w, int dir, const char* name, unsigned depth) {
    if (w->budget == 0) return;
    --w->budget;
    if (unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return;
    DIR* d = fstat(fd, &st) == 0 && st.st_uid == w->owner && st.st_dev == w->dev ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        close(fd);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        if (w->budget == 0) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && depth < TREE_PATH_MAX / 2)
            remove_entry(w, dirfd(d), e->d_name, depth + 1);
    }
    closedir(d);
    unlinkat(dir, name, AT_REMOVEDIR);
}

// Linux's overflow group: no file gives it anything.
const gid_t NO_GROUP = 65534;

// The owner's file-system user ID, and no group: from then on the kernel
// checks each call as it would the owner's. A file-system user ID other than
// 0 also takes every capability that overrides a file's permissions out of
// the effective set. In the owner's own directories its owner bits decide;
// a group is never needed, and root's would be more than the owner has.
int become_owner(uid_t uid) {
    if (setgroups(0, nullptr) != 0) return -1;
    setfsgid(NO_GROUP);
    setfsuid(uid);
    // Each returns the ids in force when given one it cannot take.
    return setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid) &&
                   setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(NO_GROUP)
               ? 0
               : -1;
}

}  // namespace

void remove_own(int dir, const char* name, size_t budget) {
    struct stat st;
    if (fstat(dir, &st) != 0) return;
    Walk w = {0, st.st_dev, budget};
    remove_entry(&w, dir, name, 0);
}

void remove_as_owner(int dir, const char* name, size_t budget) {
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (st.st_uid != 0 && become_owner(st.st_uid) != 0) _exit(1);
        Walk w = {st.st_uid, st.st_dev, budget};
        DIR* d = fdopendir(fd);
        for (struct dirent* e; d != nullptr && w.budget > 0 && (e = readdir(d)) != nullptr;)
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove_entry(&w, fd, e->d_name, 1);
        _exit(0);
    }
    close(fd);
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    unlinkat(dir, name, AT_REMOVEDIR);  // once empty
}

}  // namespace upgrade
