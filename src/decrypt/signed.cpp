// Signed mode: what a device built with a signing key lets through. The list
// names every entry of the setup tree and the flash image with its kind and
// mode, and every file with its length and SHA-256; an entry is let through
// only as it stands there. The hand-over (rules.cpp) asks signed_whole().
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decrypt.h"
#include "file.h"

namespace upgrade {

SignedFile* find_listed(DecryptRun* run, const char* rel) {
    if (run->signed_list == nullptr) return nullptr;
    auto it = run->signed_list->find(rel);
    if (it == run->signed_list->end()) return nullptr;
    it->second.met = true;
    return &it->second;
}

// The mode is signed because it is what the package does on the device: a
// setuid bit set after signing would install a root program. A mode that
// lets group or others write the entry would let any local process change
// what runs as root between this check and the end of the scripts, signed
// or not. A second name is a file the list cannot have signed: whatever is
// written through one name shows under the other, and which name is found
// first depends on the directory's order.
int check_signed_entry(DecryptRun* run, const SignedFile* listed, EntryKind kind, const struct stat& st,
                       const char* path) {
    if (run->signed_list == nullptr) return 0;
    Fault why;
    if (listed == nullptr)
        why = FAULT_UNLISTED;
    else if (listed->kind != kind)
        why = FAULT_NOT_AS_SIGNED;
    else if (kind != ENTRY_DIR && st.st_nlink != 1)
        why = FAULT_SECOND_NAME;
    else if ((st.st_mode & 07777) != listed->mode)
        why = FAULT_SIGNED_MODE;
    else if ((listed->mode & (S_IWGRP | S_IWOTH)) != 0)
        why = FAULT_WRITABLE;
    else
        return 0;
    fault(run, why, path);
    return -1;
}

// A listed directory is made in the device's tree before a single entry of
// it is read, whatever is found: its entries are copied into it, and a
// package with a fault anywhere is never installed.
int enter_signed_dir(DecryptRun* run, int fd, const char* rel, const char* path) {
    if (run->signed_list == nullptr) return 0;
    SignedFile* listed = find_listed(run, rel);
    if (listed != nullptr && run->steps->copy_dir != nullptr && run->steps->copy_dir(run, rel, path) != 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fault(run, FAULT_STAT, path, errno);
        return listed != nullptr ? 0 : -1;
    }
    if (check_signed_entry(run, listed, ENTRY_DIR, st, path) != 0) return listed != nullptr ? 0 : -1;
    mark_verified(run, listed, rel, path);
    return 0;
}

// Control files are read by the scripts as they are: their bytes are signed
// as the device finds them, and read here through a buffer of their own.
int copy_digest(int fd, size_t len, EVP_MD_CTX* md, int out, int* err) {
    static uint8_t chunk[SIGNED_CHUNK];
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) return -1;
    for (size_t at = 0, got; at < len; at += got) {
        const size_t want = len - at < sizeof chunk ? len - at : sizeof chunk;
        if (read_at(fd, chunk, want, static_cast<off_t>(at), &got) != 0) {
            *err = errno;
            return -1;
        }
        if (got != want || EVP_DigestUpdate(md, chunk, got) != 1) return -1;
        if (out < 0) continue;
        const ssize_t put = pwrite(out, chunk, got, static_cast<off_t>(at));
        if (put != static_cast<ssize_t>(got)) {
            *err = put < 0 ? errno : ENOSPC;  // a short write: the disk is full
            return -1;
        }
    }
    return 0;
}

// The list is read as the package's files are: never through a link, never
// a special file, the very inode whose status is checked.
int read_signed_list(int root_fd, const char* root, const KeyRing& ring, SignedList* list, ListTarget* target,
                     ListFault* why, int* err, uint8_t* text_digest) {
    const std::string path = std::string(root) + "/" SIGNED_LIST_NAME;
    int fd;
    struct stat st;
    Fault fault;
    if (open_checked(root_fd >= 0 ? root_fd : AT_FDCWD, root_fd >= 0 ? SIGNED_LIST_NAME : path.c_str(), false, &fd,
                     &st, &fault, err) != 0) {
        *why = fault == FAULT_OPEN && *err == ENOENT ? LIST_MISSING : LIST_UNREADABLE;
        if (fault == FAULT_SPECIAL) *err = EINVAL;  // not a regular file
        return -1;
    }
    *why = LIST_UNREADABLE;
    if (static_cast<uintmax_t>(st.st_size) > SIGNED_LIST_MAX) {
        close(fd);
        *err = EFBIG;
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(st.st_size));
    size_t got = 0;
    const int read = read_at(fd, reinterpret_cast<uint8_t*>(text.data()), text.size(), 0, &got);
    *err = read != 0 ? errno : got != text.size() ? EIO : 0;
    close(fd);
    if (got != text.size() || text.empty()) {
        if (text.empty()) *why = LIST_MALFORMED;
        return -1;
    }
    if (parse_signed_list(text.data(), text.size(), ring, list, target, why) != 0) return -1;
    if (text_digest != nullptr &&
        EVP_Digest(text.data(), text.size(), text_digest, nullptr, EVP_sha256(), nullptr) != 1) {
        list->clear();
        *why = LIST_UNREADABLE;
        *err = ENOMEM;
        return -1;
    }
    return 0;
}

static int not_as_signed(DecryptRun* run, const char* path) {
    fault(run, FAULT_NOT_AS_SIGNED, path);
    return -1;
}

// On the device the bytes hashed are the bytes copied, from one buffer.
static int control_as_signed(DecryptRun* run, int fd, const struct stat& st, const SignedFile* listed,
                             const char* path) {
    if (static_cast<uint64_t>(st.st_size) != listed->len) return not_as_signed(run, path);
    int out = -1;
    if (run->steps->copy_open != nullptr && run->steps->copy_open(run, path, &out) != 0) return -1;
    DigestCtx md = new_digest();
    int err = 0;
    if (!md || copy_digest(fd, listed->len, md.get(), out, &err) != 0) {
        fault(run, out >= 0 && err != 0 ? FAULT_MAKE : err != 0 ? FAULT_OPEN : FAULT_CHANGED, path, err);
        return out >= 0 ? run->steps->copy_drop(run, path, out) : -1;
    }
    if (digest_is(md.get(), listed->digest) != 0) {
        not_as_signed(run, path);
        return out >= 0 ? run->steps->copy_drop(run, path, out) : -1;
    }
    if (out >= 0) close(out);
    return 0;
}

int mark_verified(DecryptRun* run, SignedFile* listed, const char* rel, const char* path) {
    if (run->steps->copy_mode != nullptr && run->steps->copy_mode(run, listed, rel, path) != 0) return -1;
    listed->verified = true;
    return 0;
}

int check_signed_control(DecryptRun* run, int dirfd, const char* name, const char* path, const char* rel) {
    if (run->signed_list == nullptr) return 0;
    SignedFile* listed = find_listed(run, rel);
    int fd;
    struct stat st;
    if (open_listed(run, dirfd, name, listed, ENTRY_CONTROL, false, &fd, &st, path) != 0) return -1;
    int result = read_held(run, fd, path, [&] { return control_as_signed(run, fd, st, listed, path); });
    close(fd);
    if (result == 0) result = mark_verified(run, listed, rel, path);
    return result;
}

void unread_tree(DecryptRun* run, const char* rel) {
    if (run->signed_list == nullptr) return;
    const std::string under = std::string(rel) + "/";
    for (auto it = run->signed_list->lower_bound(rel); it != run->signed_list->end(); ++it) {
        if (it->first != rel && it->first.compare(0, under.size(), under) != 0) break;
        it->second.met = true;
    }
}

void tell_signed_absent(DecryptRun* run) {
    if (run->signed_list == nullptr) return;
    for (const auto& [rel, entry] : *run->signed_list)
        if (!entry.met) fault(run, FAULT_SIGNED_ABSENT, (std::string(run->root) + "/" + rel).c_str());
}

int signed_as_listed(const DecryptRun* run) {
    return run->faults == run->end_faults;  // an entry not found was reported absent
}

int signed_whole(const DecryptRun* run) {
    if (run->faults != 0) return 0;
    for (const auto& [rel, entry] : *run->signed_list)
        if (!entry.verified) return 0;
    return 1;
}

}  // namespace upgrade
