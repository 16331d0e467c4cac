#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

void prepare_device() {
    system(SERVICE_STOP_COMMAND);
    unlink(PACKAGE_ARCHIVE);  // a missing archive is normal

    // The ONVIF upgrade path keeps its launcher and its standard input.
    const char* onvif = getenv("IS_ONVIF");
    if (onvif != nullptr && strcmp(onvif, "1") == 0) return;
    system(LAUNCHER_KILL_COMMAND);
    if (freopen("/dev/null", "r", stdin) == nullptr) {
        // Standard input stays as it was; nothing in the upgrade reads it.
    }
}

}  // namespace upgrade
