#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "device.h"
#include "driver.h"

namespace upgrade {

// Both command lines are fixed when the program is built: nothing in them
// comes from the package or the environment. Each segment discards its output
// and ends in ";", so every one runs whatever the one before returned.
#define KILL_SEGMENT(name) "killall -9 " #name " >/dev/null 2>&1 ;"

#define EVENT_DAEMON(name) KILL_SEGMENT(name)
#define SERVICE(name) "/etc/init.d/" #name " stop >/dev/null 2>&1 ;"
#define LAUNCHER(name)
static const char SERVICE_STOP_COMMAND[] =
#include "device_software.def"
    ;
#undef EVENT_DAEMON
#undef SERVICE
#undef LAUNCHER

#define EVENT_DAEMON(name)
#define SERVICE(name)
#define LAUNCHER(name) KILL_SEGMENT(name)
static const char LAUNCHER_KILL_COMMAND[] =
#include "device_software.def"
    ;
#undef EVENT_DAEMON
#undef SERVICE
#undef LAUNCHER

#define EVENT_DAEMON(name)
#define SERVICE(name)
#define LAUNCHER(name) #name,
static const char* const LAUNCHERS[] = {
#include "device_software.def"
};
#undef EVENT_DAEMON
#undef SERVICE
#undef LAUNCHER

// 1 when the process whose /proc entry is `pid` runs under a launcher's
// name (the kernel keeps 15 characters of it) and has not yet exited.
static bool is_live_launcher(const char* pid) {
    char path[64], stat[256];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    // "pid (name) state ...": the name may hold blanks and parentheses.
    char* open_paren = strchr(stat, '(');
    char* close_paren = strrchr(stat, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren[1] != ' ') return false;
    *close_paren = '\0';
    const char state = close_paren[2];
    if (state == 'Z' || state == 'X') return false;  // gone, its files closed
    for (const char* name : LAUNCHERS)
        if (strncmp(open_paren + 1, name, 15) == 0 && strlen(open_paren + 1) == strnlen(name, 15)) return true;
    return false;
}

static bool launcher_left() {
    DIR* d = opendir("/proc");
    if (d == nullptr) return false;
    bool left = false;
    while (const struct dirent* e = readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && is_live_launcher(e->d_name)) left = true;
    closedir(d);
    return left;
}

// killall only sends the signal. A launcher that reads the program's output
// through a pipe holds the pipe's reading end until it has really exited,
// and the hand-over asks whether that pipe still has a reader: judged while
// the launcher was still dying, the pipe was kept, and the check script's
// first echo ended it. So the program waits, a second at most, until no
// process under a launcher's name is left but the dead.
static void wait_for_launchers() {
    const timespec tick = {0, 10000000L};  // 10 ms
    for (int i = 0; i < 100 && launcher_left(); i++) nanosleep(&tick, nullptr);
}

void prepare_device() {
    system(SERVICE_STOP_COMMAND);
    unlink(PACKAGE_ARCHIVE);  // a missing archive is normal

    // The ONVIF upgrade path keeps its launcher and its standard input.
    const char* onvif = getenv("IS_ONVIF");
    if (onvif != nullptr && strcmp(onvif, "1") == 0) return;
    system(LAUNCHER_KILL_COMMAND);
    wait_for_launchers();
    if (freopen("/dev/null", "r", stdin) == nullptr) {
        // Standard input stays as it was; nothing in the upgrade reads it.
    }
}

}  // namespace upgrade
