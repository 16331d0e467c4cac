#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "files/files.h"
#include "report/report.h"

namespace upgrade {

// A read lease on the file while it is read: the kernel refuses one while
// any process has the file open or mapped for writing, and breaks it when
// one opens the file for writing later (that open waits until the lease is
// given back, at the end of the read). Root and the file's owner can take
// one; where none can be had, the length, inode and times checked after
// the read are what is left. The break's SIGIO is ignored (main.cpp).
int hold_for_reading(DecryptRun* run, int fd, const char* path, ReadHold* h) {
    if (fstat(fd, &h->before) != 0) return run_fail(run, path, "cannot read", errno);
    h->leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (h->leased || errno != EAGAIN) return 0;
    return run_fail(run, path,
                    "open or mapped for writing by a process; no one else may write the package while it is read");
}

static bool same_content(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The lease given back; true when it held to the end of the read and the
// file's length, inode and times are as they were.
bool held_while_read(int fd, const ReadHold& h) {
    bool held = true;
    if (h.leased) {
        held = fcntl(fd, F_GETLEASE) == F_RDLCK;
        fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    struct stat now;
    return held && fstat(fd, &now) == 0 && same_content(h.before, now);
}

}  // namespace upgrade
