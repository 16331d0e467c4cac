// The file's owner changing one byte of it unseen, over and over, for a
// minute at most or until it is killed: a process racing a reader that
// trusts the file's times. FILE is mapped shared and stored into once,
// which moves its times; then "ready" goes to standard output, and the byte
// at OFFSET is flipped through the mapping, where no store moves them again.
//
//   flip_loop FILE OFFSET
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    const off_t at = strtoll(argv[2], nullptr, 10);
    if (at < 0 || at >= st.st_size) return 2;
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return 1;
    volatile unsigned char* byte = static_cast<unsigned char*>(map) + at;
    *byte = *byte;  // the one store that is seen
    printf("ready\n");
    fflush(stdout);
    for (const time_t end = time(nullptr) + 60; time(nullptr) < end;)
        for (int i = 0; i < 100000; i++) *byte = *byte ^ 1;
    return 0;
}
