#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "package.h"

namespace upgrade {

int make_partial(const char* out, std::string* partial) {
    struct stat st;
    if (lstat(out, &st) == 0) return fail(out, "already exists");
    std::string dir_buf = out, base_buf = out;
    *partial = std::string(dirname(&dir_buf[0])) + "/." + basename(&base_buf[0]) + ".partial-XXXXXX";
    if (mkdtemp(&(*partial)[0]) == nullptr) return fail(out, "cannot create beside it", errno);
    return 0;
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// A package may give a directory a mode its owner cannot write or even read
// into; ours to remove, it is opened up first. A directory that could not be
// read is opened now and walked on the next pass.
static bool unread;

static int open_up(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DNR) unread = true;
    if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
    return 0;
}

static void remove_tree(const std::string& dir) {
    do {
        unread = false;
        nftw(dir.c_str(), open_up, 16, FTW_PHYS);
    } while (unread);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int finish_partial(const std::string& partial, const char* out, int result) {
    if (result == 0 && chmod(partial.c_str(), 0755) != 0) result = fail(partial.c_str(), "cannot set its mode", errno);
    if (result == 0 && renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, out, RENAME_NOREPLACE) != 0)
        result = fail(out, "cannot be created", errno);
    if (result != 0) remove_tree(partial);
    return result;
}

}  // namespace upgrade
