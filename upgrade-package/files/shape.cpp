#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "device.h"
#include "files/files.h"
#include "report/report.h"

namespace upgrade {

// What a package must be for the device to install it, checked on a plain
// package before encrypt makes one of it and on an encrypted one before sign
// signs it: both would otherwise ship what no device takes.

int check_kind(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return fail_as(CODE_PACKAGE, path.c_str(), "is a symbolic link; the device would not decrypt it");
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return fail_as(CODE_PACKAGE, path.c_str(), "is a special file; the device would not decrypt it");
    return 0;
}

int check_signable(const std::string& path, const struct stat& st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return 0;
    return fail_as(CODE_PACKAGE, path.c_str(), "writable by group or others; a signed package lets no other process change it");
}

int check_runnable(const std::string& path, const std::string& rel, const struct stat& st) {
    if ((rel == CHECK_SCRIPT_NAME || rel == PATCH_SCRIPT_NAME) && (st.st_mode & 0111) == 0)
        return fail_as(CODE_PACKAGE, path.c_str(), "not executable; the device runs it directly");
    return 0;
}

// setup/ with its control files and both scripts, and the flash image,
// looked at in the directory open at `fd`, never through a link.
static int check_parts(int fd, const std::string& top) {
    struct stat st;
    const std::string setup = top + "/" SETUP_DIR_NAME;
    if (fstatat(fd, SETUP_DIR_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return fail_as(CODE_PACKAGE, setup.c_str(), "not a directory; a package needs its setup directory");
    for (const char* name : CONTROL_FILES) {
        const std::string rel = std::string(SETUP_DIR_NAME "/") + name, path = setup + "/" + name;
        if (fstatat(fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_as(CODE_HOST, path.c_str(), errno == ENOENT ? "control file missing" : "cannot be read", errno);
        if (!S_ISREG(st.st_mode)) return fail_as(CODE_PACKAGE, path.c_str(), "control file is not a regular file");
    }
    // The device hands over only to both scripts, each a file of its own; it
    // reports a package without its flash image as a failure, and a signed
    // device refuses it.
    for (const char* rel : {CHECK_SCRIPT_NAME, PATCH_SCRIPT_NAME, FLASH_IMAGE_NAME}) {
        const std::string path = top + "/" + rel;
        if (fstatat(fd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_as(CODE_HOST, path.c_str(), errno != ENOENT                   ? "cannot be read"
                                                    : strcmp(rel, FLASH_IMAGE_NAME) == 0 ? "missing; the device fails a package "
                                                                                           "without its flash image"
                                                                                         : "missing; the device hands over only to "
                                                                                           "check and patch",
                           errno);
        if (S_ISDIR(st.st_mode)) return fail_as(CODE_PACKAGE, path.c_str(), "is a directory; the device needs a file here");
    }
    return 0;
}

int check_package_shape(int fd, const std::string& top, bool signed_list_allowed) {
    if (check_parts(fd, top) != 0) return -1;
    const int dup_fd = dup(fd);
    DIR* d = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
    if (d == nullptr) {
        const int err = errno;
        if (dup_fd >= 0) close(dup_fd);
        return fail_as(CODE_HOST, top.c_str(), "cannot read", err);
    }
    rewinddir(d);
    int result = 0;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || strcmp(n, SETUP_DIR_NAME) == 0) continue;
        const std::string path = top + "/" + n;
        struct stat st;
        const bool flash = strcmp(n, FLASH_IMAGE_NAME) == 0;
        if (!flash && !(signed_list_allowed && strcmp(n, SIGNED_LIST_NAME) == 0)) {
            result = fail_as(CODE_PACKAGE, path.c_str(), signed_list_allowed
                                                             ? "not part of a package (only " SETUP_DIR_NAME "/, " FLASH_IMAGE_NAME
                                                               " and " SIGNED_LIST_NAME ")"
                                                             : "not part of a package (only " SETUP_DIR_NAME "/ and " FLASH_IMAGE_NAME
                                                               ")");
        } else if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = fail_as(CODE_HOST, path.c_str(), "cannot read", errno);
        } else if (flash && S_ISDIR(st.st_mode)) {
            result = fail_as(CODE_PACKAGE, path.c_str(), "is a directory, not a flash image");
        } else if (!flash && !S_ISREG(st.st_mode)) {
            result = fail_as(CODE_PACKAGE, path.c_str(), "not a regular file; the device refuses such a list");
        } else {
            result = check_kind(path, st);
        }
        if (result != 0) break;
    }
    closedir(d);
    return result;
}

}  // namespace upgrade
