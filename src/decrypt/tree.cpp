#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "decrypt.h"
#include "device.h"
#include "file.h"

namespace upgrade {

static const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One path for the whole walk: a name is appended going down and cut going
// up, so a level of the tree costs the stack a few dozen bytes, whatever the
// longest path. The path limit is the device's: what the entry's path would
// be under RAMDISK_DIR, wherever the package lies.
struct TreeWalk {
    char path[PATH_MAX + TREE_PATH_MAX];
    size_t len;
    size_t root_len;
    struct stat st;
};

// A run that only reads leaves even the directories' access times alone (the
// flag is for their owner and root only).
static int open_dir(const DecryptRun* run, int dirfd, const char* name) {
    if (run->steps->writable) return openat(dirfd, name, DIR_FLAGS);
    int fd = openat(dirfd, name, DIR_FLAGS | O_NOATIME);
    return fd < 0 && errno == EPERM ? openat(dirfd, name, DIR_FLAGS) : fd;
}

static int walk(DecryptRun* run, TreeWalk* w, int fd);

// One entry of a directory, whose path w->path now is: control files are
// left to the run, directories walked, everything else is a package file.
static void visit_entry(DecryptRun* run, TreeWalk* w, int dirfd, const char* name) {
    const char* rel = w->path + w->root_len + 1;
    if (fstatat(dirfd, name, &w->st, AT_SYMLINK_NOFOLLOW) != 0) {
        fault(run, FAULT_STAT, w->path, errno);
    } else if (is_control_file(rel)) {
        if (check_signed_control(run, dirfd, name, w->path, rel) == 0 && run->steps->control != nullptr)
            run->steps->control(run, dirfd, name, w->path);
    } else if (S_ISDIR(w->st.st_mode)) {
        walk(run, w, open_dir(run, dirfd, name));
    } else {
        visit_file(run, dirfd, name, w->path, rel);
    }
}

// Walks the directory open at `fd`, which it closes; w->path is its path.
// Every entry is reached through its parent's descriptor and never through a
// link, so neither a link in the package nor one swapped in during the walk
// leads outside it; files reject links and special files themselves.
static int walk(DecryptRun* run, TreeWalk* w, int fd) {
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        if (err == EACCES || err == EPERM) unread_tree(run, w->path + w->root_len + 1);
        fault(run, FAULT_DIR_OPEN, w->path, err);
        if (fd >= 0) close(fd);
        return -1;
    }
    // A directory a signed package does not list is not walked: nothing in
    // it can be listed either.
    if (enter_signed_dir(run, fd, w->path + w->root_len + 1, w->path) != 0) {
        closedir(d);
        return -1;
    }
    // The run's own work on the directory reports its own failures.
    struct stat st;
    const bool visited = run->steps->enter != nullptr;
    if (visited && (fstat(fd, &st) != 0 || run->steps->enter(run, w->path, &st) != 0)) {
        closedir(d);
        return -1;
    }
    const size_t dir_len = w->len;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const size_t name_len = strlen(name);
        // The entry's path under the root: this directory's (w->len - w->root_len
        // - 1 bytes), then "/" and the name.
        if (!fits_device(w->len - w->root_len + name_len)) {
            fault(run, FAULT_PATH_LONG, w->path, 0, name);
            continue;
        }
        w->path[dir_len] = '/';
        memcpy(w->path + dir_len + 1, name, name_len + 1);
        w->len = dir_len + 1 + name_len;
        visit_entry(run, w, dirfd(d), name);
        w->path[dir_len] = '\0';
        w->len = dir_len;
    }
    closedir(d);
    if (visited && run->steps->leave != nullptr && run->steps->leave(run, w->path, &st) != 0) return -1;
    return 0;
}

// The path of `rel` under the root, as the walk starts it.
static int start_path(DecryptRun* run, TreeWalk* w, const char* rel) {
    const size_t root_len = strlen(run->root), rel_len = strlen(rel);
    if (root_len + 1 + rel_len >= PATH_MAX) return -1;
    memcpy(w->path, run->root, root_len);
    w->path[root_len] = '/';
    memcpy(w->path + root_len + 1, rel, rel_len + 1);
    w->root_len = root_len;
    w->len = root_len + 1 + rel_len;
    return 0;
}

int decrypt_tree(DecryptRun* run) {
    TreeWalk w;
    if (start_path(run, &w, SETUP_DIR_NAME) != 0) {
        fault(run, FAULT_DIR_OPEN, run->root);
        return -1;
    }
    if (run->root_fd >= 0) return walk(run, &w, open_dir(run, run->root_fd, SETUP_DIR_NAME));
    return walk(run, &w, open_dir(run, AT_FDCWD, w.path));
}

int decrypt_file(DecryptRun* run, const char* rel) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", run->root, rel) >= static_cast<int>(sizeof path)) {
        fault(run, FAULT_OPEN, run->root, ENAMETOOLONG);
        return -1;
    }
    if (run->root_fd >= 0) return visit_file(run, run->root_fd, rel, path, rel);
    return visit_file(run, AT_FDCWD, path, path, rel);
}

// A package has a flash image: the device reports its absence as the failure
// to open it, and a signed device hands over to no package with a failure.
int decrypt_package(DecryptRun* run) {
    int result = decrypt_tree(run);
    decrypt_file(run, FLASH_IMAGE_NAME);
    tell_signed_absent(run);
    return result;
}

}  // namespace upgrade
