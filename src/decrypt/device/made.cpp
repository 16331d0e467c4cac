// Signed mode on the device: the tree the scripts run from is the device's
// own. Another user's inode carries more than its bytes (pages it may have
// pinned, ACLs, extended attributes, open descriptions), so no inode the
// front end made is ever handed over. The device reads each entry of the
// package once into its own memory, checks it there against the signed list,
// and writes it into a new inode of its own, in a directory that only root
// can enter, made in the taken root. Once the whole package is verified,
// that tree, the flash image and the list take the package's names; the
// front end's tree goes, as far as its owner could remove it (removal.cpp).
// Otherwise the device's tree goes, and the front end's files stay, freed of
// what the device read of them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <string>
#include <vector>

#include "device.h"
#include "device_decrypt.h"
#include "file.h"
#include "hex.h"
#include "messages.h"

namespace upgrade {

// The front end's setup/ once the device's has taken its name, until it
// goes; and the other entries it left in the root, numbered.
static const char UNPACKED_NAME[] = "unpacked";
static const char LEFT_NAME[] = "left-";

struct LeftName {
    char text[32];
};
static LeftName left_name(unsigned i) {
    LeftName name;
    snprintf(name.text, sizeof name.text, "%s%u", LEFT_NAME, i);
    return name;
}

static int made_fault(DecryptRun* run, const char* path, int err) {
    fault(run, FAULT_MAKE, path, err);
    return -1;
}

static const char* rel_in_tree(const DecryptRun* run, const char* path) {
    return path + strlen(run->root) + 1;  // the walk's paths are the root's, then "/" and rel
}

// In the taken root: no other user can create a name in it any longer, so a
// name that is free now is the device's, and 0700 keeps everyone else out of
// what is made below it. The name is random: one the front end laid before
// the take is passed over.
int make_tree(int root_fd, const char* root, MadeTree* out) {
    out->fd = -1;
    for (int tries = 0; tries < 16; tries++) {
        uint8_t r[8];
        char text[2 * sizeof r + 1];
        if (RAND_bytes(r, sizeof r) != 1) break;
        hex_encode(r, sizeof r, text);
        snprintf(out->name, sizeof out->name, "%s%s", MADE_TREE_PREFIX, text);
        if (mkdirat(root_fd, out->name, 0700) == 0) {
            out->fd = openat(root_fd, out->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (out->fd >= 0 && fchmod(out->fd, 0700) == 0) return 0;
            const int err = errno;
            if (out->fd >= 0) close(out->fd);
            unlinkat(root_fd, out->name, AT_REMOVEDIR);
            out->fd = -1;
            errno = err;
            break;
        }
        if (errno != EEXIST) break;
    }
    const int err = errno != 0 ? errno : EEXIST;
    tell_fault_on_device(nullptr, FAULT_MAKE, root, nullptr, err);
    return -1;
}

// Twice the package's entries: its two trees, and a margin.
static size_t removal_budget(const DecryptRun* run) {
    return 2 * (run->signed_list != nullptr ? run->signed_list->size() : 0) + 64;
}

int make_dir(DecryptRun* run, const char* rel, const char* path) {
    if (run->made == nullptr) return 0;
    return mkdirat(run->made->fd, rel, 0700) == 0 ? 0 : made_fault(run, path, errno);
}

int open_made(DecryptRun* run, const char* path, int* out) {
    *out = -1;
    if (run->made == nullptr) return 0;
    *out = openat(run->made->fd, rel_in_tree(run, path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return *out >= 0 ? 0 : made_fault(run, path, errno);
}

// A copy that failed: no byte of it stays, verified or not.
int drop_made(DecryptRun* run, const char* path, int out) {
    close(out);
    unlinkat(run->made->fd, rel_in_tree(run, path), 0);
    return -1;
}

// The mode, set-id bits included, only once the entry is verified.
int give_made_mode(DecryptRun* run, const SignedFile* listed, const char* rel, const char* path) {
    if (run->made == nullptr) return 0;
    return fchmodat(run->made->fd, rel, listed->mode, 0) == 0 ? 0 : made_fault(run, path, errno);
}

int copy_list(MadeTree* made, int root_fd, const char* path, const uint8_t digest[LIST_DIGEST_LEN]) {
    int fd, out = -1, err = 0;
    struct stat st;
    Fault why;
    if (open_checked(root_fd, SIGNED_LIST_NAME, false, &fd, &st, &why, &err) != 0) {
        tell_fault_on_device(nullptr, FAULT_MAKE, path, nullptr, err != 0 ? err : EINVAL);
        return -1;
    }
    out = openat(made->fd, SIGNED_LIST_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    DigestCtx md = new_digest();
    int result = 0;
    if (out < 0 || fchmod(out, 0644) != 0) {
        tell_fault_on_device(nullptr, FAULT_MAKE, path, nullptr, errno);
        result = -1;
    } else if (!md || copy_digest(fd, static_cast<size_t>(st.st_size), md.get(), out, &err) != 0 ||
               digest_is(md.get(), digest) != 0) {
        // A read or write that failed (a full RAM disk) is the copy's fault;
        // other bytes than those that verified, the list's.
        if (err != 0) tell_fault_on_device(nullptr, FAULT_MAKE, path, nullptr, err);
        else tell_list_fault_on_device(LIST_CHANGED, path, 0);
        result = -1;
    }
    close(fd);
    if (out >= 0) close(out);
    return result;
}

static int move_in(DecryptRun* run, const char* name) {
    if (renameat(run->made->fd, name, run->root_fd, name) == 0) return 0;
    return made_fault(run, (std::string(run->root) + "/" + name).c_str(), errno);
}

// The entries of the root's other than the package's and the device's
// tree that are not root's: what the front end's user laid beside the
// package before the take (an installed/ the patch would write into and
// run from, a link). Collected first: the root changes as they are moved.
static int others_in_root(const DecryptRun* run, std::vector<std::string>* names) {
    const int fd = openat(run->root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return -1;
    }
    for (struct dirent* e; (e = readdir(d)) != nullptr;) {
        const char* name = e->d_name;
        struct stat st;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, SETUP_DIR_NAME) == 0 ||
            strcmp(name, FLASH_IMAGE_NAME) == 0 || strcmp(name, SIGNED_LIST_NAME) == 0 ||
            strcmp(name, run->made->name) == 0)
            continue;
        if (fstatat(run->root_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0) continue;
        names->emplace_back(name);
    }
    closedir(d);
    return 0;
}

// The scripts inherit nothing of the front end's user: its other entries go
// into the device's tree, before any of the package's names is installed,
// and are removed with it as their owner could remove them.
static int move_others_aside(DecryptRun* run) {
    std::vector<std::string> names;
    if (others_in_root(run, &names) != 0) return made_fault(run, run->root, errno);
    for (const std::string& name : names) {
        if (renameat(run->root_fd, name.c_str(), run->made->fd, left_name(run->made->left).text) != 0 &&
            errno != ENOENT)
            return made_fault(run, (std::string(run->root) + "/" + name).c_str(), errno);
        run->made->left++;
    }
    return 0;
}

// setup/ cannot replace a directory that is not empty: the front end's is
// moved into the device's tree first, and goes with it.
static int install(DecryptRun* run) {
    const int made = run->made->fd, root = run->root_fd;
    if (move_others_aside(run) != 0) return -1;
    if (renameat(root, SETUP_DIR_NAME, made, UNPACKED_NAME) != 0)
        return made_fault(run, (std::string(run->root) + "/" SETUP_DIR_NAME).c_str(), errno);
    if (move_in(run, SETUP_DIR_NAME) != 0) {
        renameat(made, UNPACKED_NAME, root, SETUP_DIR_NAME);
        return -1;
    }
    if (move_in(run, FLASH_IMAGE_NAME) != 0 || move_in(run, SIGNED_LIST_NAME) != 0) return -1;
    return 0;
}

int finish_made(DecryptRun* run) {
    if (run->made == nullptr || run->made->fd < 0) return 0;
    const int result = signed_whole(run) ? install(run) : -1;
    remove_as_owner(run->made->fd, UNPACKED_NAME, removal_budget(run));
    for (unsigned i = 0; i < run->made->left; i++)
        remove_as_owner(run->made->fd, left_name(i).text, removal_budget(run));
    close(run->made->fd);
    run->made->fd = -1;
    remove_own(run->root_fd, run->made->name, removal_budget(run));
    return result;
}

// Before the walk the tree holds the list's copy alone; the bench and the
// tests drop a walked one, which is all the device's.
void drop_tree(int root_fd, MadeTree* made) {
    if (made->fd < 0) return;
    close(made->fd);
    made->fd = -1;
    remove_own(root_fd, made->name, SIZE_MAX);
}

}  // namespace upgrade
