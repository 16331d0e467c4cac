#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"

namespace upgrade {

static int not_regular(const char* path) {
    printf("Not a regular file: %s\n", path);
    return -1;
}

int map_file(int dirfd, const char* name, const char* path, int* fd_out, uint8_t** addr_out,
             struct stat* st_out) {
    // The package is untrusted and this process is root. A link would aim it
    // at any file on the device, so links are never followed (open fails with
    // ELOOP); a device node, FIFO or socket is not even opened.
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode))
        return not_regular(path);

    int fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        printf("Open file fail %s (%d:%s)\n", path, errno, strerror(errno));
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        printf("Unable to stat file: %s\n", path);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {  // swapped for something else since the check
        close(fd);
        return not_regular(path);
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
        printf("Mmap file fail %s (%d:%s)\n", path, errno, strerror(errno));
        close(fd);
        return -1;
    }
    *fd_out = fd;
    *addr_out = static_cast<uint8_t*>(addr);
    *st_out = st;
    return 0;
}

}  // namespace upgrade
