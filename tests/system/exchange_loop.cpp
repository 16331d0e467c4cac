// Exchanges the two names of each pair given, over and over, for a minute at
// most or until it is killed: a process racing the program's checks.
//
//   exchange_loop A B [C D ...]
//   exchange_loop --prefix DIR PREFIX OTHER   every entry of DIR whose name
//                                             begins with PREFIX, with OTHER
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

int main(int argc, char** argv) {
    const time_t end = time(nullptr) + 60;
    if (argc == 5 && strcmp(argv[1], "--prefix") == 0) {
        const size_t len = strlen(argv[3]);
        while (time(nullptr) < end) {
            DIR* d = opendir(argv[2]);
            if (d == nullptr) return 1;
            while (const dirent* e = readdir(d))
                if (strncmp(e->d_name, argv[3], len) == 0)
                    renameat2(AT_FDCWD, (std::string(argv[2]) + "/" + e->d_name).c_str(), AT_FDCWD, argv[4],
                              RENAME_EXCHANGE);
            closedir(d);
        }
        return 0;
    }
    while (time(nullptr) < end)
        for (int i = 1; i + 1 < argc; i += 2)
            renameat2(AT_FDCWD, argv[i], AT_FDCWD, argv[i + 1], RENAME_EXCHANGE);
    return 0;
}
