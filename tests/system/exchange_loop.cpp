// Exchanges the two names of each pair given, over and over, for a minute at
// most or until it is killed: a process racing the program's checks.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    const time_t end = time(nullptr) + 60;
    while (time(nullptr) < end)
        for (int i = 1; i + 1 < argc; i += 2)
            renameat2(AT_FDCWD, argv[i], AT_FDCWD, argv[i + 1], RENAME_EXCHANGE);
    return 0;
}
