#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "device.h"
#include "file.h"
#include "package.h"

namespace upgrade {

// The device decrypts regular files only and leaves links and special files
// as they are, so a package that holds one could not work: refuse it here.
static int check_kind(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return fail(path.c_str(), "is a symbolic link; the device would not decrypt it");
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return fail(path.c_str(), "is a special file; the device would not decrypt it");
    return 0;
}

// A signed package promises that what runs as root is what was signed. An
// entry that any local process may write (a script, a control file the
// scripts trust, a payload the patch installs, a directory) would break the
// promise between the device's checks and the end of the scripts: the device
// refuses it, so it is not signed.
static int check_signable(const std::string& path, const struct stat& st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return 0;
    return fail(path.c_str(), "writable by group or others; a signed package lets no other process change it");
}

// The device runs check and patch directly: without an execute bit the shell
// could not start them, and the package would never install.
static int check_runnable(const std::string& path, const std::string& rel, const struct stat& st) {
    if ((rel == CHECK_SCRIPT_NAME || rel == PATCH_SCRIPT_NAME) && (st.st_mode & 0111) == 0)
        return fail(path.c_str(), "not executable; the device runs it directly");
    return 0;
}

// The device walks no path of TREE_PATH_MAX bytes or more under its RAM disk.
static bool fits_device(const std::string& rel) {
    return sizeof RAMDISK_DIR + rel.size() < TREE_PATH_MAX;
}

static const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens a regular file of SRC as the device opens one: never through a link,
// never a special file, and read as the very inode whose kind and mode are
// checked. 0, or -1 told.
static int open_source(int dirfd, const char* name, const std::string& from, int* in, struct stat* st) {
    int err;
    Fault why;
    if (open_checked(dirfd, name, false, in, st, &why, &err) == 0) return 0;
    return why == FAULT_LINK || why == FAULT_SPECIAL ? check_kind(from, *st) : fail(from.c_str(), "cannot read", err);
}

// One file of the tree, `name` in `dirfd`, as `rel` in the package.
static int pack_file(int dirfd, const char* name, const std::string& from, const Partial& out,
                     const std::string& rel, const EncryptKey& key, SignedList* list) {
    int in;
    struct stat st;
    if (open_source(dirfd, name, from, &in, &st) != 0) return -1;
    int result = check_runnable(from, rel, st);
    if (result == 0 && list != nullptr) result = check_signable(from, st);
    if (result == 0)
        result = write_package_file(in, st, from.c_str(), out, rel, is_control_file(rel.c_str()) ? nullptr : &key,
                                    nullptr, 0, list != nullptr ? &(*list)[rel] : nullptr);
    close(in);
    return result;
}

// Encrypts the tree open at `fd` (closed here), src in the plain package and
// `rel` in the package, into the partial directory; the control files stay
// plain. With `list`, every entry goes into it. Every entry is reached
// through its parent's descriptor and never through a link: a directory
// swapped for a link while the tree is read cannot bring a file from
// outside into the package.
static int pack_tree(int fd, const std::string& src, const Partial& out, const std::string& rel,
                     const EncryptKey& key, SignedList* list) {
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        if (fd >= 0) close(fd);
        return fail(src.c_str(), "cannot read", err);
    }
    struct stat st;
    int result = fstat(fd, &st) == 0 ? 0 : fail(src.c_str(), "cannot read", errno);
    if (result == 0 && list != nullptr) result = check_signable(src, st);
    if (result == 0 && list != nullptr) (*list)[rel] = SignedFile{ENTRY_DIR, st.st_mode & 07777u, 0, {}, false, false};
    if (result == 0 && mkdirat(out.fd, rel.c_str(), 0700) != 0)
        result = fail(out.shown_path(rel).c_str(), "cannot create", errno);
    while (result == 0) {
        const struct dirent* e = readdir(d);
        if (e == nullptr) break;
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const std::string from = src + "/" + name, entry = rel + "/" + name;
        struct stat est;
        if (!fits_device(entry)) result = fail(from.c_str(), fault_text(FAULT_PATH_LONG).words);
        else if (fstatat(fd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) result = fail(from.c_str(), "cannot read", errno);
        else if (check_kind(from, est) != 0) result = -1;
        else if (S_ISDIR(est.st_mode)) result = pack_tree(openat(fd, name, DIR_FLAGS), from, out, entry, key, list);
        else result = pack_file(fd, name, from, out, entry, key, list);
    }
    closedir(d);
    if (result == 0 && fchmodat(out.fd, rel.c_str(), st.st_mode & 07777, 0) != 0)
        return fail(out.shown_path(rel).c_str(), "cannot set its mode", errno);
    return result;
}

// What the front end lays on the RAM disk: setup/ with its control files, and
// the flash image. Anything else would be lost on the way.
static int check_source(const std::string& src) {
    struct stat st;
    const std::string setup = src + "/" SETUP_DIR_NAME;
    if (lstat(setup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(setup.c_str(), "not a directory; a package needs its setup directory");
    for (const char* name : CONTROL_FILES) {
        const std::string path = setup + "/" + name;
        if (lstat(path.c_str(), &st) != 0) return fail(path.c_str(), "control file missing", errno);
        if (!S_ISREG(st.st_mode)) return fail(path.c_str(), "control file is not a regular file");
    }
    // The device hands over only to both scripts, each a file of its own; it
    // tells a package without its flash image as a failure, and a signed
    // device refuses it.
    for (const char* rel : {CHECK_SCRIPT_NAME, PATCH_SCRIPT_NAME, FLASH_IMAGE_NAME}) {
        const std::string path = src + "/" + rel;
        if (lstat(path.c_str(), &st) != 0)
            return fail(path.c_str(), strcmp(rel, FLASH_IMAGE_NAME) == 0
                                          ? "missing; the device fails a package without its flash image"
                                          : "missing; the device hands over only to check and patch",
                        errno);
        if (S_ISDIR(st.st_mode)) return fail(path.c_str(), "is a directory; the device needs a file here");
    }
    DIR* d = opendir(src.c_str());
    if (d == nullptr) return fail(src.c_str(), "cannot read", errno);
    int result = 0;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || strcmp(n, SETUP_DIR_NAME) == 0) continue;
        const std::string path = src + "/" + n;
        if (strcmp(n, FLASH_IMAGE_NAME) != 0) {
            result = fail(path.c_str(), "not part of a package (only " SETUP_DIR_NAME "/ and " FLASH_IMAGE_NAME ")");
        } else if (lstat(path.c_str(), &st) != 0) {
            result = fail(path.c_str(), "cannot read", errno);
        } else if (S_ISDIR(st.st_mode)) {
            result = fail(path.c_str(), "is a directory, not a flash image");
        } else {
            result = check_kind(path, st);
        }
        if (result != 0) break;
    }
    closedir(d);
    return result;
}

// The flash image, beside setup/ in the directory open at `fd`.
static int pack_flash(int fd, const std::string& src, const Partial& out, const PackOptions& opts,
                      SignedList* list) {
    const std::string from = src + "/" FLASH_IMAGE_NAME;
    int in;
    struct stat st;
    if (open_source(fd, FLASH_IMAGE_NAME, from, &in, &st) != 0) return -1;
    int result = list != nullptr ? check_signable(from, st) : 0;
    if (result == 0)
        result = write_package_file(in, st, from.c_str(), out, FLASH_IMAGE_NAME, &opts.key, opts.trailer_bytes,
                                    opts.trailer ? FLASH_TRAILER_LEN : 0,
                                    list != nullptr ? &(*list)[FLASH_IMAGE_NAME] : nullptr);
    close(in);
    return result;
}

int pack(const char* src, const char* out, const PackOptions& opts) {
    Partial partial;
    if (check_source(src) != 0) return -1;
    const int fd = open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(src, "cannot read", errno);
    if (make_partial(out, src, &partial) != 0) {
        close(fd);
        return finish_partial(&partial, -1);
    }
    SignedList signed_list;
    SignedList* list = opts.sign_key != nullptr ? &signed_list : nullptr;
    int result = pack_tree(openat(fd, SETUP_DIR_NAME, DIR_FLAGS), std::string(src) + "/" SETUP_DIR_NAME,
                           partial, SETUP_DIR_NAME, opts.key, list);
    if (result == 0) result = pack_flash(fd, src, partial, opts, list);
    close(fd);
    if (result == 0 && list != nullptr) result = write_signed_list(signed_list, opts, opts.signer, partial);
    return finish_partial(&partial, result);
}

}  // namespace upgrade
