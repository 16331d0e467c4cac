#include "device.h"
#include "device_decrypt.h"
#include "driver.h"
#include "messages.h"
#include "signed_list.h"

namespace upgrade {

#ifdef PACKAGE_SIGNED
// The public halves only: they check signatures, they make none.
static const char SIGNING_KEYS[] = {
#include "package_signing_key.inc"
};
// The devices this one is, and the oldest release it installs: both signed
// into the list, both optional, as the build wrote their bytes.
#include "package_target.inc"
#ifdef PACKAGE_COMPATIBLE_BYTES
static const char COMPATIBLE_TEXT[] = PACKAGE_COMPATIBLE_BYTES;
static const char* const COMPATIBLE = COMPATIBLE_TEXT;
#else
static const char* const COMPATIBLE = nullptr;
#endif
#ifdef PACKAGE_MIN_VERSION_BYTES
static const char MIN_VERSION_TEXT[] = PACKAGE_MIN_VERSION_BYTES;
static const char* const MIN_VERSION = MIN_VERSION_TEXT;
#else
static const char* const MIN_VERSION = nullptr;
#endif

// Why the list at `root` is not one this device takes, reported; 0 when it is.
static int refuse_list(int root, SignedList* list, uint8_t text_digest[LIST_DIGEST_LEN]) {
    static const char PATH[] = RAMDISK_DIR "/" SIGNED_LIST_NAME;
    KeyRing ring;
    ListTarget target;
    ListFault why = LIST_BAD_KEY;
    int err = 0;
    if (read_key_ring(SIGNING_KEYS, sizeof SIGNING_KEYS - 1, &ring) != 0 ||
        read_signed_list(root, RAMDISK_DIR, ring, list, &target, &why, &err, text_digest) != 0) {
        if (why == LIST_UNKNOWN_KEY)
            tell_untrusted_key_on_device(PATH, target.key_id, ring.size());
        else if (why == LIST_NEWER_FORMAT)
            tell_newer_list_on_device(PATH, target.format);
        else
            tell_list_fault_on_device(why, PATH, err);
        return -1;
    }
    const TargetFault fits = check_target(target, COMPATIBLE, MIN_VERSION);
    if (fits == TARGET_FITS) return 0;
    tell_target_on_device(fits, PATH, target, COMPATIBLE, MIN_VERSION);
    return -1;
}

// Built with signing keys, the device decrypts nothing of a package whose
// signed list is missing, is not signed by a key of its ring, or is for
// other devices or older releases. The RAM disk's root is the device's
// before the list's name is used: no name in it changes from then on
// (take.cpp). A refused package gets the root back as it was. The list the
// scripts find is the device's copy of the bytes that verified (made.cpp).
int load_signed_list(SignedList* list, SignedList** use, int* root_fd, MadeTree* made) {
    *use = nullptr;
    *root_fd = -1;
    made->fd = -1;
    crypto_begin();
    TakenRoot root = {};
    if (take_root(RAMDISK_DIR, &root) != 0) return -1;
    uint8_t text_digest[LIST_DIGEST_LEN];
    if (refuse_list(root.fd, list, text_digest) != 0 || make_tree(root.fd, RAMDISK_DIR, made) != 0) {
        give_back_root(&root);
        return -1;
    }
    if (copy_list(made, root.fd, RAMDISK_DIR "/" SIGNED_LIST_NAME, text_digest) != 0) {
        drop_tree(root.fd, made);
        give_back_root(&root);
        return -1;
    }
    *use = list;
    *root_fd = root.fd;
    return 0;
}
#else
// Built without one, packages are not signed, and a list is never read.
int load_signed_list(SignedList*, SignedList** use, int* root_fd, MadeTree* made) {
    *use = nullptr;
    *root_fd = -1;
    made->fd = -1;
    return 0;
}
#endif

}  // namespace upgrade
