#include <stdio.h>
#include <string.h>

#include <openssl/err.h>

#include "device.h"
#include "hex.h"
#include "package.h"

namespace upgrade {

// A package's names are anyone's: a newline in one would forge a line of
// the verdict, an escape sequence would hide one on a terminal. Control
// bytes and the backslash are shown as \xHH; the names stay readable.
std::string shown(const char* name) {
    std::string out;
    for (const char* c = name; *c != '\0'; c++) {
        const unsigned char b = static_cast<unsigned char>(*c);
        if (b >= 0x20 && b != 0x7f && b != '\\') {
            out += *c;
            continue;
        }
        char text[3];
        hex_encode(&b, 1, text);
        out += std::string("\\x") + text;
    }
    return out;
}

int fail(const char* path, const char* reason, int err) {
    if (err != 0)
        fprintf(stderr, "upgrade-package: %s: %s: %s\n", shown(path).c_str(), reason, strerror(err));
    else
        fprintf(stderr, "upgrade-package: %s: %s\n", shown(path).c_str(), reason);
    return -1;
}

int run_fail(DecryptRun* run, const char* path, const char* reason, int err) {
    run->faults++;
    return fail(path, reason, err);
}

// In plain words, never the crypto library's internal text: whoever reads it
// ships packages, and needs to know what is wrong with the package.
void tell_fault(DecryptRun*, Fault fault, const char* path, const char* name, int err) {
    ERR_clear_error();
    switch (fault) {
    case FAULT_DIR_OPEN: fail(path, "the directory cannot be opened", err); break;
    case FAULT_PATH_LONG:
        fprintf(stderr, "upgrade-package: %s/%s: path too long for the device (%zu bytes at most under " RAMDISK_DIR ")\n",
                shown(path).c_str(), shown(name).c_str(), TREE_PATH_MAX - 1);
        break;
    case FAULT_STAT: fail(path, "its status cannot be read", err); break;
    case FAULT_OPEN: fail(path, "cannot be opened", err); break;
    case FAULT_LINK: fail(path, "is a symbolic link; the device does not decrypt links"); break;
    case FAULT_SPECIAL: fail(path, "is a special file; the device decrypts regular files only"); break;
    case FAULT_SPARSE: fail(path, "has holes (sparse); the device does not decrypt such a file"); break;
    case FAULT_EMPTY: fail(path, "is empty; no ciphertext to decrypt"); break;
    case FAULT_TOO_LARGE: fail(path, "too large to decrypt here", err); break;
    case FAULT_SHORT_FLASH: fail(path, "shorter than the flash image's 8-byte trailer"); break;
    case FAULT_LENGTH: fail(path, "the ciphertext's length is not a multiple of 16 bytes"); break;
    case FAULT_PADDING: fail(path, "the padding does not check: a wrong key, or a corrupt or cut end"); break;
    case FAULT_CHANGED: fail(path, "changed while it was read"); break;
    case FAULT_UNLISTED: fail(path, "not in the signed list; the device would not decrypt it"); break;
    case FAULT_NOT_AS_SIGNED: fail(path, "its kind, length or SHA-256 is not the signed list's; changed after signing"); break;
    case FAULT_SIGNED_MODE: fail(path, "its mode is not the signed list's; changed after signing"); break;
    case FAULT_SECOND_NAME: fail(path, "has a second name (a hard link); a signed package has one name per file"); break;
    case FAULT_SIGNED_ABSENT: fail(path, "in the signed list, but not in the package"); break;
    }
}

}  // namespace upgrade
