#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decrypt.h"
#include "device.h"
#include "file.h"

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

// Walks the directory open at `fd`, which it closes. Every entry is reached
// through its parent's descriptor and never through a link, so neither a link
// in the package nor one swapped in during the walk leads outside it; files
// reject links and special files themselves.
static int walk(int fd, const char* dir) {
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        fprintf(stderr, "Can't open %s\n", dir);
        if (fd >= 0) close(fd);
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        char path[TREE_PATH_MAX];
        int len = snprintf(path, sizeof path, "%s/%s", dir, name);
        if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
            printf("Path too long: %s/%s\n", dir, name);
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            printf("Unable to stat file: %s\n", path);
            continue;
        }
        if (is_control_file(path)) continue;
        if (S_ISDIR(st.st_mode))
            walk(openat(dirfd(d), name, DIR_FLAGS), path);
        else
            decrypt_file_at(dirfd(d), name, path);
    }
    closedir(d);
    return 0;
}

int decrypt_tree(const char* dir) {
    return walk(open(dir, DIR_FLAGS), dir);
}

}  // namespace upgrade
