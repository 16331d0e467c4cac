#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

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

// A signed package promises that what runs as root is what was signed. A
// script or a directory that any local process may write would break the
// promise between the device's checks and the shell: it is not signed.
static int check_signable(const std::string& path, const std::string& rel, const struct stat& st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return 0;
    if (S_ISDIR(st.st_mode) || rel == CHECK_SCRIPT_NAME || rel == PATCH_SCRIPT_NAME)
        return fail(path.c_str(), "writable by group or others; a signed package lets no other process change it");
    return 0;
}

// Encrypts the tree at src, `rel` in the package, into dst; the control files
// stay plain. With `list`, every entry goes into it.
static int pack_tree(const std::string& src, const std::string& dst, const std::string& rel,
                     const EncryptKey& key, SignedList* list) {
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) return fail(src.c_str(), "cannot read", errno);
    if (list != nullptr && check_signable(src, rel, st) != 0) return -1;
    if (list != nullptr) (*list)[rel] = SignedFile{ENTRY_DIR, st.st_mode & 07777u, 0, {}, false, false};
    if (mkdir(dst.c_str(), 0700) != 0) return fail(dst.c_str(), "cannot create", errno);
    DIR* d = opendir(src.c_str());
    if (d == nullptr) return fail(src.c_str(), "cannot read", errno);
    int result = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string from = src + "/" + e->d_name, to = dst + "/" + e->d_name, entry = rel + "/" + e->d_name;
        SignedFile* signed_out = list != nullptr ? &(*list)[entry] : nullptr;
        struct stat est;
        if (lstat(from.c_str(), &est) != 0) result = fail(from.c_str(), "cannot read", errno);
        else if (check_kind(from, est) != 0) result = -1;
        else if (S_ISDIR(est.st_mode)) result = pack_tree(from, to, entry, key, list);
        else if (list != nullptr && check_signable(from, entry, est) != 0) result = -1;
        else if (is_control_file(entry.c_str()))
            result = write_package_file(from.c_str(), to.c_str(), nullptr, nullptr, 0, signed_out);
        else result = write_package_file(from.c_str(), to.c_str(), &key, nullptr, 0, signed_out);
        if (result != 0) break;
    }
    closedir(d);
    if (result == 0 && chmod(dst.c_str(), st.st_mode & 07777) != 0)
        return fail(dst.c_str(), "cannot set its mode", errno);
    return result;
}

// What the front end lays on the RAM disk: setup/ with its control files, and
// optionally the flash image. Anything else would be lost on the way.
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

int pack(const char* src, const char* out, const PackOptions& opts) {
    std::string partial;
    if (check_source(src) != 0 || make_partial(out, &partial) != 0) return -1;
    struct stat st;
    const std::string flash = std::string(src) + "/" FLASH_IMAGE_NAME;
    SignedList signed_list;
    SignedList* list = opts.sign_key != nullptr ? &signed_list : nullptr;
    int result = pack_tree(std::string(src) + "/" SETUP_DIR_NAME, partial + "/" SETUP_DIR_NAME, SETUP_DIR_NAME,
                           opts.key, list);
    if (result == 0 && lstat(flash.c_str(), &st) == 0)
        result = write_package_file(flash.c_str(), (partial + "/" FLASH_IMAGE_NAME).c_str(), &opts.key,
                                    opts.trailer_bytes, opts.trailer ? FLASH_TRAILER_LEN : 0,
                                    list != nullptr ? &signed_list[FLASH_IMAGE_NAME] : nullptr);
    if (result == 0 && list != nullptr) result = write_signed_list(signed_list, opts.sign_key, partial);
    return finish_partial(partial, out, result);
}

}  // namespace upgrade
