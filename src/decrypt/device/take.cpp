// Signed mode on the device: the RAM disk's root, taken before any name in it
// is used, so that no other user can move setup/, the flash image or the
// list away and lay its own in their place.
//
// The front end that unpacked the package may own the root and still run.
// The root is made root's and writable by root alone, and loses its set-id
// bits: in a set-group-ID root, what the scripts create would take the front
// end's group. The fchmod is made even where the mode stays: it waits for the
// directory's lock, which a rename, exchange or link into it holds from its
// permission check to its end, so one already in flight ends first and one
// that comes later is refused.
// Then every ACL entry and extended attribute another user may have set on
// it goes: a default ACL is inherited by whatever is created in the root,
// the device's own tree and the scripts' directories alike.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device_decrypt.h"
#include "messages.h"

namespace upgrade {

static int take_fault(const char* path, int err) {
    tell_fault_on_device(nullptr, FAULT_TAKE, path, nullptr, err);
    return -1;
}

// An owner sets names in the user namespace and ACLs (system.posix_acl_*);
// trusted and security names need privileges it does not have, and the
// security module's own labels are not the owner's to give.
static bool owners_attribute(const char* name) {
    return strncmp(name, "security.", 9) != 0 && strncmp(name, "trusted.", 8) != 0;
}

// The names of the owner's attributes on the directory at `fd`, or -1 with
// errno. A file system without extended attributes has none.
static int owners_names(int fd, std::vector<std::string>* names) {
    names->clear();
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : -1;
    std::vector<char> list(static_cast<size_t>(size) + 1, '\0');
    const ssize_t got = flistxattr(fd, list.data(), list.size() - 1);
    if (got < 0) return -1;
    for (const char* name = list.data(); name < list.data() + got; name += strlen(name) + 1)
        if (owners_attribute(name)) names->emplace_back(name);
    return 0;
}

// What the root carries before the device changes it, to be given back.
static int keep_attributes(int fd, std::vector<std::pair<std::string, std::string>>* kept) {
    std::vector<std::string> names;
    if (owners_names(fd, &names) != 0) return -1;
    for (const std::string& name : names) {
        const ssize_t len = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (len < 0) return -1;
        std::string value(static_cast<size_t>(len), '\0');
        if (fgetxattr(fd, name.c_str(), &value[0], value.size()) != len) return -1;
        kept->emplace_back(name, value);
    }
    return 0;
}

// Listed again once the root is root's: nothing can be added after.
static int strip_attributes(int fd) {
    std::vector<std::string> names;
    if (owners_names(fd, &names) != 0) return -1;
    for (const std::string& name : names)
        if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return -1;
    return 0;
}

int take_root(const char* root, TakenRoot* out) {
    out->xattrs.clear();
    out->fd = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (out->fd < 0 || fstat(out->fd, &st) != 0) {
        const int err = errno;
        if (out->fd >= 0) close(out->fd);
        out->fd = -1;
        return take_fault(root, err);
    }
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->mode = st.st_mode & 07777;
    // The fchmod also lowers an access ACL's mask: from then on no named
    // entry lets another user write, before the entries themselves go.
    if (keep_attributes(out->fd, &out->xattrs) != 0 ||
        (st.st_uid != 0 && fchown(out->fd, 0, static_cast<gid_t>(-1)) != 0) ||
        fchmod(out->fd, out->mode & ~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID)) != 0 ||
        strip_attributes(out->fd) != 0) {
        const int err = errno;
        give_back_root(out);
        return take_fault(root, err);
    }
    return 0;
}

// As far as the device can: the front end may write where it wrote before.
// The mode first: an access ACL, given back after, sets the group bits its
// mask had.
void give_back_root(TakenRoot* root) {
    if (root->fd < 0) return;
    if (fchown(root->fd, root->uid, root->gid) == 0 && fchmod(root->fd, root->mode) == 0)
        for (const auto& [name, value] : root->xattrs)
            fsetxattr(root->fd, name.c_str(), value.data(), value.size(), 0);
    close(root->fd);
    root->fd = -1;
    root->xattrs.clear();
}

}  // namespace upgrade
