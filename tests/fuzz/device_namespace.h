// For fuzz targets that need the device's own paths: a private mount
// namespace of this process with a tmpfs at /mnt/ramdisk and a writable
// overlay on /usr/bin, so the package verifier can come and go. Needs root;
// the host's mounts are never touched.
#pragma once

#include <string>

namespace testsupport {

// Empty once the namespace is in place, else why it is not.
std::string enter_device_namespace();
void set_verifier(bool present);
// Runs a shell command, which must succeed.
void must(const std::string& command);

}  // namespace testsupport
