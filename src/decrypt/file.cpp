#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "decrypt.h"
#include "file.h"
#include "package_format.h"

namespace upgrade {

int read_at(int fd, uint8_t* buf, size_t len, off_t at, size_t* got) {
    *got = 0;
    while (*got < len) {
        ssize_t n = pread(fd, buf + *got, len - *got, at + static_cast<off_t>(*got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return 0;
}

// Reading a file of a package that must stay as it was should not even move
// its access time; the flag is for the file's owner and root only.
static int reopen_for_reading(const char* self) {
    int fd = open(self, O_RDONLY | O_NOATIME | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EPERM) fd = open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd;
}

// The package is untrusted and the device runs this as root. The entry is
// first opened with O_PATH, which has no side effect on any kind of file, and
// its type is checked on that descriptor: a link would aim this process at
// any file on the device, and a device node, FIFO or socket is never opened
// (a watchdog arms itself on open). The status is taken on the O_PATH
// descriptor.
int open_entry(int dirfd, const char* name, int* pfd_out, struct stat* st_out, Fault* why, int* err) {
    *err = 0;
    int pfd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
        *why = FAULT_OPEN;
        *err = errno;
        return -1;
    }
    if (fstat(pfd, st_out) != 0) {
        *why = FAULT_STAT;
        *err = errno;
        close(pfd);
        return -1;
    }
    if (!S_ISREG(st_out->st_mode)) {
        close(pfd);
        *why = S_ISLNK(st_out->st_mode) ? FAULT_LINK : FAULT_SPECIAL;
        if (*why == FAULT_LINK) *err = ELOOP;
        return -1;
    }
    *pfd_out = pfd;
    return 0;
}

// The very inode checked is opened, through /proc/self/fd, so that nothing
// swapped in under the name meanwhile is. Never blocking: an open that would
// break a lease the device holds fails at once instead of waiting for it.
int open_inode(int pfd, bool writable, int* fd_out, int* err) {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", pfd);
    int fd = writable ? open(self, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : reopen_for_reading(self);
    *err = errno;
    close(pfd);
    if (fd < 0) return -1;
    *err = 0;
    *fd_out = fd;
    return 0;
}

int open_checked(int dirfd, const char* name, bool writable, int* fd_out, struct stat* st_out,
                 Fault* why, int* err) {
    int pfd;
    if (open_entry(dirfd, name, &pfd, st_out, why, err) != 0) return -1;
    *why = FAULT_OPEN;
    return open_inode(pfd, writable, fd_out, err);
}

int open_regular(DecryptRun* run, int dirfd, const char* name, const char* path, int* fd_out,
                 struct stat* st_out) {
    Fault why;
    int err;
    if (open_checked(dirfd, name, run->steps->writable, fd_out, st_out, &why, &err) == 0) return 0;
    fault(run, why, path, err);
    return -1;
}

// A hole reads as zeros but has no page behind it: storing into it through
// the device's mapping needs a new page, and on a full RAM disk that store
// raises SIGBUS. Ciphertext is never sparse, so a file with a hole is no
// package file. The host tool, which never stores into a package, reads it
// through a step of its own.
static int has_hole(int fd, off_t size) {
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && hole < size;
}

// The length of the ciphertext: the file, without the flash image's trailer
// where the device expects one. 0, or -1 with the fault reported.
static int cipher_length(DecryptRun* run, const struct stat& st, const char* path, const char* rel,
                         size_t* len) {
    if (static_cast<uintmax_t>(st.st_size) > SIZE_MAX) {  // a 32-bit device cannot map it whole
        fault(run, FAULT_TOO_LARGE, path, EFBIG);
        return -1;
    }
    *len = static_cast<size_t>(st.st_size);
    if (has_trailer(run, rel)) {
        if (*len < FLASH_TRAILER_LEN) {
            fault(run, FAULT_SHORT_FLASH, path);
            return -1;
        }
        *len -= FLASH_TRAILER_LEN;
    }
    return 0;
}

static int refuse(DecryptRun* run, Fault f, const char* path, int err = 0) {
    fault(run, f, path, err);
    return -1;
}

// The rules for the regular file open at `fd`, then the run's step. `len`
// the ciphertext's length, once known.
static int visit_open_file(DecryptRun* run, int fd, const struct stat& st, const SignedFile* listed,
                          const char* path, const char* rel, size_t* len) {
    if (st.st_size > 0 && has_hole(fd, st.st_size)) {
        if (run->steps->sparse == nullptr) return refuse(run, FAULT_SPARSE, path);
        if (run->steps->sparse(run, path) != 0) return -1;
    }
    if (st.st_size == 0) return refuse(run, FAULT_EMPTY, path, EINVAL);
    if (run->done.count(FileId(st.st_dev, st.st_ino)) != 0 && !run->steps->every_name)
        return 0;  // another name of a file done already
    if (cipher_length(run, st, path, rel, len) != 0) return -1;
    if (listed != nullptr && listed->len != *len) return refuse(run, length_fault(run, rel, *len, listed->len), path);
    return read_held(run, fd, path, [&] {
        return run->steps->file(run, fd, &st, *len, listed != nullptr ? listed->digest : nullptr, path);
    });
}

// A signed entry is judged on its status before it is opened for real: a
// link, a special file, or a second name is refused unopened.
int open_listed(DecryptRun* run, int dirfd, const char* name, const SignedFile* listed, EntryKind kind,
                bool writable, int* fd, struct stat* st, const char* path) {
    int pfd, err;
    Fault why;
    if (open_entry(dirfd, name, &pfd, st, &why, &err) != 0) return refuse(run, why, path, err);
    if (check_signed_entry(run, listed, kind, *st, path) != 0) {
        close(pfd);
        return -1;
    }
    return open_inode(pfd, writable, fd, &err) == 0 ? 0 : refuse(run, FAULT_OPEN, path, err);
}

int visit_file(DecryptRun* run, int dirfd, const char* name, const char* path, const char* rel) {
    SignedFile* listed = find_listed(run, rel);  // found, even if it cannot be opened
    int fd;
    struct stat st;
    if (open_listed(run, dirfd, name, listed, ENTRY_FILE, run->steps->writable, &fd, &st, path) != 0) return -1;
    size_t len = 0;
    const int result = visit_open_file(run, fd, st, listed, path, rel, &len);
    close(fd);
    if (result == 0 && run->done.insert(FileId(st.st_dev, st.st_ino)).second) run->bytes += len;
    if (result == 0 && listed != nullptr) return mark_verified(run, listed, rel, path);
    return result;
}

}  // namespace upgrade
