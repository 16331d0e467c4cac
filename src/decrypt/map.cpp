#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"
#include "messages.h"

namespace upgrade {

static int open_fail(const char* path) {
    say(stdout, "Open file fail %s (%d:%s)\n", path, errno, strerror(errno));
    return -1;
}

static int not_regular(const char* path) {
    say(stdout, "Not a regular file: %s\n", path);
    return -1;
}

// The package is untrusted and this process is root. The entry is first
// opened with O_PATH, which has no side effect on any kind of file, and its
// type is checked on that descriptor: a link would aim this process at any
// file on the device and is reported as the open of a link fails (ELOOP);
// a device node, FIFO or socket is never opened (a watchdog arms itself on
// open). Only then is the very inode checked opened for writing, through
// /proc/self/fd, so that nothing swapped in under the name meanwhile is.
// Gives the descriptor and the file's status, taken on the O_PATH
// descriptor: the same inode.
static int open_regular(int dirfd, const char* name, const char* path, int* fd_out,
                        struct stat* st_out) {
    int pfd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) return open_fail(path);
    if (fstat(pfd, st_out) != 0) {
        close(pfd);
        say(stdout, "Unable to stat file: %s\n", path);
        return -1;
    }
    if (!S_ISREG(st_out->st_mode)) {
        close(pfd);
        if (!S_ISLNK(st_out->st_mode)) return not_regular(path);
        errno = ELOOP;
        return open_fail(path);
    }
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", pfd);
    int fd = open(self, O_RDWR | O_NOCTTY | O_CLOEXEC);
    int saved = errno;
    close(pfd);
    errno = saved;
    if (fd < 0) return open_fail(path);
    *fd_out = fd;
    return 0;
}

// A hole reads as zeros but has no page behind it: storing into it through
// the mapping needs a new page, and on a full RAM disk that store raises
// SIGBUS. Ciphertext is never sparse, so a file with a hole is no package
// file.
static int has_hole(int fd, off_t size) {
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && hole < size;
}

int map_file(int dirfd, const char* name, const char* path, int* fd_out, uint8_t** addr_out,
             struct stat* st_out) {
    int fd;
    struct stat st;
    if (open_regular(dirfd, name, path, &fd, &st) != 0) return -1;
    if (st.st_size > 0 && has_hole(fd, st.st_size)) {
        say(stdout, "Sparse file not decrypted: %s\n", path);
        close(fd);
        return -1;
    }
    // The RAM disk's pages are all there already: mapping them in one call
    // costs less than a fault for each one (see BENCHMARKS.md).
    void* addr = MAP_FAILED;
    if (static_cast<uintmax_t>(st.st_size) > SIZE_MAX)
        errno = EFBIG;  // a 32-bit device cannot map it whole
    else
        addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_POPULATE, fd, 0);
    if (addr == MAP_FAILED) {  // an empty file lands here too (EINVAL)
        say(stdout, "Mmap file fail %s (%d:%s)\n", path, errno, strerror(errno));
        close(fd);
        return -1;
    }
    *fd_out = fd;
    *addr_out = static_cast<uint8_t*>(addr);
    *st_out = st;
    return 0;
}

}  // namespace upgrade
