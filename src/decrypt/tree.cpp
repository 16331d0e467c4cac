#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decrypt.h"
#include "device.h"
#include "file.h"
#include "messages.h"

namespace upgrade {

static const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Only the four control files directly under the setup directory are exempt.
static int is_control_file(const char* path) {
    const size_t prefix = sizeof(SETUP_DIR "/") - 1;
    if (strncmp(path, SETUP_DIR "/", prefix) != 0) return 0;
    for (const char* name : CONTROL_FILES)
        if (strcmp(path + prefix, name) == 0) return 1;
    return 0;
}

// One path for the whole walk: a name is appended going down and cut going
// up, so a level of the tree costs the stack a few dozen bytes, whatever the
// longest path. The stat of an entry is used before the walk goes deeper.
struct TreeWalk {
    char path[TREE_PATH_MAX];
    size_t len;
    struct stat st;
};

// Walks the directory open at `fd`, which it closes; w->path is its path.
// Every entry is reached through its parent's descriptor and never through a
// link, so neither a link in the package nor one swapped in during the walk
// leads outside it; files reject links and special files themselves.
static int walk(TreeWalk* w, int fd) {
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        say(stderr, "Can't open %s\n", w->path);
        if (fd >= 0) close(fd);
        return -1;
    }
    const size_t dir_len = w->len;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const size_t name_len = strlen(name);
        if (dir_len + 1 + name_len >= sizeof w->path) {
            say(stdout, "Path too long: %s/%s\n", w->path, name);
            continue;
        }
        w->path[dir_len] = '/';
        memcpy(w->path + dir_len + 1, name, name_len + 1);
        w->len = dir_len + 1 + name_len;
        const bool stat_ok = fstatat(dirfd(d), name, &w->st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!stat_ok) say(stdout, "Unable to stat file: %s\n", w->path);
        if (stat_ok && !is_control_file(w->path)) {
            if (S_ISDIR(w->st.st_mode))
                walk(w, openat(dirfd(d), name, DIR_FLAGS));
            else
                decrypt_file_at(dirfd(d), name, w->path);
        }
        w->path[dir_len] = '\0';
        w->len = dir_len;
    }
    closedir(d);
    return 0;
}

int decrypt_tree(const char* dir) {
    TreeWalk w;
    const size_t len = strlen(dir);
    if (len >= sizeof w.path) {
        say(stderr, "Can't open %s\n", dir);
        return -1;
    }
    memcpy(w.path, dir, len + 1);
    w.len = len;
    return walk(&w, open(dir, DIR_FLAGS));
}

}  // namespace upgrade
