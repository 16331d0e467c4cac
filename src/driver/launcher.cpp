// What the launcher leaves this program, and what its end can take away.
//
// The front end starts upgrade-decrypt and often reads its output through a
// pipe; the preparation then ends that front end. Its pipe loses its reader,
// and a terminal it led hangs up. None of that may stop the upgrade half way:
// services stopped and files half decrypted would leave the device without
// its software and without its new one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>

#include "driver.h"

namespace upgrade {

static const char NULL_DEVICE[] = "/dev/null";

// A launcher may start the program with 0, 1 or 2 closed. The next file
// opened would take that number, and a message meant for standard error
// would be written into a package file. Filled before anything is opened:
// with /dev/null, or where there is none (an early /dev, a chroot), with a
// pipe whose other end is closed: reads find its end, writes fail, and
// SIGPIPE is ignored. 0, or -1 when neither can be had.
int fill_standard_descriptors() {
    for (int want = STDIN_FILENO; want <= STDERR_FILENO; want++) {
        if (fcntl(want, F_GETFD) != -1) continue;
        int fd = open(NULL_DEVICE, O_RDWR);
        if (fd < 0) {
            int ends[2];
            if (pipe(ends) != 0) return -1;
            fd = ends[want == STDIN_FILENO ? 0 : 1];
            close(ends[want == STDIN_FILENO ? 1 : 0]);
        }
        if (fd != want) {
            if (dup2(fd, want) != want) return -1;
            close(fd);
        }
    }
    return 0;
}

// A launcher reads standard output and error through one pipe or writes both
// into one log (2>&1). A fully buffered standard output went out in 4 KiB
// blocks that end mid-line, and an unbuffered library error written between
// two blocks tore a message in two. Line by line, each message is one write,
// whole and in the order the two streams were written.
void keep_messages_whole() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

// A write to a pipe nobody reads fails with EPIPE instead of ending the
// program; the message is lost. Ending the launcher sends SIGHUP to the
// programs of its terminal; the upgrade goes on.
void ignore_launcher_signals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}

// The scripts start as any program does: an ignored signal would survive
// the exec.
void restore_launcher_signals() {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

// Before the hand-over: an output whose reader is gone (a pipe or socket
// with nobody at the other end, a TCP connection whose client has left, a
// terminal that hung up) goes to /dev/null, so that the scripts' first echo
// does not end them. A live reader keeps it.
void drop_unread_outputs() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct pollfd p = {fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0) continue;
        int null_fd = open(NULL_DEVICE, O_WRONLY);
        if (null_fd < 0) continue;
        dup2(null_fd, fd);
        close(null_fd);
    }
}

}  // namespace upgrade
