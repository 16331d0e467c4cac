#include <string.h>
#include <sys/stat.h>

#include <string>

#include "decrypt.h"
#include "device.h"
#include "package_format.h"

namespace upgrade {

// Only the four control files directly under the setup directory are exempt.
int is_control_file(const char* rel) {
    const size_t prefix = sizeof(SETUP_DIR_NAME "/") - 1;
    if (strncmp(rel, SETUP_DIR_NAME "/", prefix) != 0) return 0;
    for (const char* name : CONTROL_FILES)
        if (strcmp(rel + prefix, name) == 0) return 1;
    return 0;
}

// The device walks no path of TREE_PATH_MAX bytes or more: what the
// entry's path is under RAMDISK_DIR, wherever the package lies.
int fits_device(size_t rel_len) {
    return sizeof RAMDISK_DIR - 1 + 1 + rel_len < TREE_PATH_MAX;
}

int has_trailer(const DecryptRun* run, const char* rel) {
    return run->flash_trailer && strcmp(rel, FLASH_IMAGE_NAME) == 0;
}

Fault end_fault(size_t cipher_len) {
    return cipher_len == 0 || cipher_len % AES_BLOCK_LEN != 0 ? FAULT_LENGTH : FAULT_PADDING;
}

Fault length_fault(const DecryptRun* run, const char* rel, uint64_t len, uint64_t listed) {
    const bool other_rule = run->flash_trailer ? len + FLASH_TRAILER_LEN == listed : len == listed + FLASH_TRAILER_LEN;
    return strcmp(rel, FLASH_IMAGE_NAME) == 0 && other_rule ? FAULT_TRAILER_RULE : FAULT_NOT_AS_SIGNED;
}

// The name is looked up anew, so that a file swapped in under it after its
// decryption does not count.
int decrypted_by_run(const DecryptRun* run, const char* path, struct stat* st) {
    struct stat own;
    if (st == nullptr) st = &own;
    return lstat(path, st) == 0 && S_ISREG(st->st_mode) && run->done.count({st->st_dev, st->st_ino}) != 0;
}

// A signed package is handed over only when every entry of it was found as
// signed and nothing else was found: anything else is a package not signed
// as it is. An unsigned package has nothing more to answer for.
HandOver signed_verdict(const DecryptRun* run) {
    if (run->signed_list == nullptr || signed_whole(run)) return HAND_OVER;
    return signed_as_listed(run) ? NOT_DECRYPTED : NOT_AS_SIGNED;
}

// The shell runs whatever bytes it is given as a script, as root. A script
// that was not decrypted is still the package's ciphertext, or something that
// never was a package file: neither is run. The shell runs both directly: a
// script without an execute bit would fail it with the services stopped.
// Check and patch as one file would run the patch twice and the check never.
HandOver hand_over_verdict(const DecryptRun* run, const char** script) {
    const char* const scripts[] = {CHECK_SCRIPT_NAME, PATCH_SCRIPT_NAME};
    struct stat st[2];
    for (int i = 0; i < 2; i++) {
        *script = scripts[i];
        if (!decrypted_by_run(run, (std::string(run->root) + "/" + scripts[i]).c_str(), &st[i])) return NO_SCRIPT;
    }
    for (int i = 0; i < 2; i++) {
        *script = scripts[i];
        if ((st[i].st_mode & 0111) == 0) return SCRIPT_NOT_EXECUTABLE;
    }
    *script = nullptr;
    if (st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino) return SCRIPTS_ONE_FILE;
    return signed_verdict(run);
}

// A genuine package for another model would flash that model's image; an
// older genuine one would bring back what later releases fixed. The device
// names the devices it is and the oldest release it takes; a list that says
// nothing of either is refused by a device that asks. A version that does
// not parse is refused by every device: no list the tool writes has one.
TargetFault check_target(const ListTarget& target, const char* compatible, const char* min_version) {
    Version version, floor;
    if (!target.version.empty() && parse_version(target.version.c_str(), &version) != 0) return TARGET_BAD_VERSION;
    if (compatible != nullptr && target.compatible != compatible) return TARGET_OTHER_DEVICE;
    if (min_version == nullptr) return TARGET_FITS;
    if (target.version.empty() || parse_version(min_version, &floor) != 0 || compare_versions(version, floor) < 0)
        return TARGET_TOO_OLD;
    return TARGET_FITS;
}

}  // namespace upgrade
