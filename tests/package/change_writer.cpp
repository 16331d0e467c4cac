// Waits until the file's first block changes (its decryption has begun),
// then writes 16 bytes of 0xaa at the offset given: a process with write
// access changing a file behind the device's back. Gives up after 30 s.
//
//   change_writer FILE OFFSET
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) return 1;
    unsigned char first[16], now[16], marker[16];
    memset(marker, 0xaa, sizeof marker);
    if (pread(fd, first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) return 1;
    const time_t end = time(nullptr) + 30;
    while (time(nullptr) < end) {
        if (pread(fd, now, sizeof now, 0) != static_cast<ssize_t>(sizeof now)) return 1;
        if (memcmp(first, now, sizeof now) != 0)
            return pwrite(fd, marker, sizeof marker, strtoll(argv[2], nullptr, 10)) == sizeof marker ? 0 : 1;
    }
    return 1;
}
