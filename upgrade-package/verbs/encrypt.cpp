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
#include "files/files.h"
#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"
#include "verbs/verbs.h"

namespace upgrade {

static const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens a regular file of SRC as the device opens one: never through a link,
// never a special file, and read as the very inode whose kind and mode are
// checked. 0, or -1 reported.
static int open_source(int dirfd, const char* name, const std::string& from, int* in, struct stat* st) {
    int err;
    Fault why;
    if (open_checked(dirfd, name, false, in, st, &why, &err) == 0) return 0;
    return why == FAULT_LINK || why == FAULT_SPECIAL ? check_kind(from, *st) : fail_as(CODE_HOST, from.c_str(), "cannot read", err);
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
        return fail_as(CODE_HOST, src.c_str(), "cannot read", err);
    }
    struct stat st;
    int result = fstat(fd, &st) == 0 ? 0 : fail_as(CODE_HOST, src.c_str(), "cannot read", errno);
    if (result == 0 && list != nullptr) result = check_signable(src, st);
    if (result == 0 && list != nullptr) (*list)[rel] = SignedFile{ENTRY_DIR, st.st_mode & 07777u, 0, {}, false, false};
    if (result == 0 && mkdirat(out.fd, rel.c_str(), 0700) != 0)
        result = fail_as(CODE_OUTPUT, out.shown_path(rel).c_str(), "cannot create", errno);
    while (result == 0) {
        const struct dirent* e = readdir(d);
        if (e == nullptr) break;
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const std::string from = src + "/" + name, entry = rel + "/" + name;
        struct stat est;
        if (!fits_device(entry.size())) result = fail_as(CODE_PACKAGE, from.c_str(), fault_text(FAULT_PATH_LONG).words);
        else if (fstatat(fd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) result = fail_as(CODE_HOST, from.c_str(), "cannot read", errno);
        else if (check_kind(from, est) != 0) result = -1;
        else if (S_ISDIR(est.st_mode)) result = pack_tree(openat(fd, name, DIR_FLAGS), from, out, entry, key, list);
        else result = pack_file(fd, name, from, out, entry, key, list);
    }
    closedir(d);
    if (result == 0 && fchmodat(out.fd, rel.c_str(), st.st_mode & 07777, 0) != 0)
        return fail_as(CODE_OUTPUT, out.shown_path(rel).c_str(), "cannot set its mode", errno);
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

// What encrypt made, for --json's document: OUT, its trailer, and what its
// list says of it.
static void describe(const char* out, const PackOptions& opts, Report* report) {
    char trailer[2 * FLASH_TRAILER_LEN + 1];
    hex_encode(opts.trailer_bytes, FLASH_TRAILER_LEN, trailer);
    uint8_t id[KEY_ID_LEN];
    const bool signed_list = opts.signer != nullptr && key_id(opts.signer, id) == 0;
    report->doc = {{"package", out}, {"trailer", opts.trailer ? Json(trailer) : Json()}, {"signed", signed_list}};
    if (signed_list) report->doc.update(list_said(id, opts.compatible, opts.version));
}

int pack(const char* src, const char* out, const PackOptions& opts, Report* report) {
    Partial partial;
    const int fd = open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_as(CODE_HOST, src, "cannot read", errno);
    if (check_package_shape(fd, src, false) != 0 || make_partial(out, src, &partial) != 0) {
        close(fd);
        return finish_partial(&partial, -1);
    }
    SignedList signed_list;
    SignedList* list = opts.sign_key != nullptr ? &signed_list : nullptr;
    int result = pack_tree(openat(fd, SETUP_DIR_NAME, DIR_FLAGS), std::string(src) + "/" SETUP_DIR_NAME,
                           partial, SETUP_DIR_NAME, opts.key, list);
    if (result == 0) result = pack_flash(fd, src, partial, opts, list);
    close(fd);
    if (result == 0 && list != nullptr) result = write_signed_list(signed_list, opts, partial);
    result = finish_partial(&partial, result);
    if (result == 0 && report->json) describe(out, opts, report);
    return result;
}

}  // namespace upgrade
