/*
 * Gives a fuzz process its own view of the device's paths. Failures before the first mount come
 * back as a reason; later ones abort.
 */
#include "device_namespace.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include "device.h"

namespace testsupport {

void must(const std::string& command) {
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        abort();
    }
}

std::string enter_device_namespace() {
    if (geteuid() != 0) return "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
    // A new namespace can still share mount events with the host's, so propagation has to be cut
    // before anything is mounted.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
    // From here on every mount is this process's own.
    must("mount -t tmpfs fuzz /mnt && mkdir /mnt/ramdisk /mnt/.upper /mnt/.work");
    must("mount -t tmpfs ramdisk " RAMDISK_DIR);
    must("mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=/mnt/.upper,workdir=/mnt/.work /usr/bin");
    set_verifier(false);
    return "";
}

void set_verifier(bool present) {
    if (present) {
        FILE* f = fopen(PACKAGE_VERIFIER, "w");
        if (f == nullptr) abort();
        // A failed unlink is fine if the file was already absent, and fatal if it is still there.
        fclose(f);
    } else if (unlink(PACKAGE_VERIFIER) != 0 && access(PACKAGE_VERIFIER, F_OK) == 0) {
        abort();
    }
}

}  // namespace testsupport
