// The device's software set, as include/device_software.def names it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

#define EVENT_DAEMON(name)
#define SERVICE(name) #name,
#define LAUNCHER(name)
inline const std::vector<std::string> SERVICES = {
#include "device_software.def"
};
#undef SERVICE
#undef LAUNCHER
#define SERVICE(name)
#define LAUNCHER(name) #name,
inline const std::vector<std::string> LAUNCHERS = {
#include "device_software.def"
};
#undef EVENT_DAEMON
// No comma follows the literal here, so the list must name exactly one event daemon: with two, the
// adjacent literals would join, "a" "b" giving "ab", and with none the initializer would be
// missing and not compile.
#define EVENT_DAEMON(name) #name
#undef LAUNCHER
#define LAUNCHER(name)
inline const std::string EVENT_DAEMON_NAME =
#include "device_software.def"
    ;
#undef EVENT_DAEMON
#undef SERVICE
#undef LAUNCHER

}  // namespace testsupport
