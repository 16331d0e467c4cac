#include "decrypt.h"
#include "device.h"
#include "driver.h"
#include "messages.h"
#include "signed_list.h"

namespace upgrade {

#ifdef PACKAGE_SIGNED
// The public half only: it checks signatures, it makes none.
static const char SIGNING_KEY[] = {
#include "package_signing_key.inc"
};

// Built with a signing key, the device decrypts nothing of a package whose
// signed list is missing or does not verify with it. Once it verifies, the
// RAM disk's root and the list become the device's own (take.cpp).
int load_signed_list(SignedList* list, SignedList** use, int* list_fd) {
    *use = nullptr;
    *list_fd = -1;
    crypto_begin();
    PublicKey key = read_public_key(SIGNING_KEY, sizeof SIGNING_KEY - 1);
    ListFault why = LIST_BAD_KEY;
    int err = 0;
    uint8_t text_digest[DIGEST_LEN];
    if (!key || read_signed_list(RAMDISK_DIR, key.get(), list, &why, &err, text_digest) != 0) {
        tell_list_fault_on_device(why, RAMDISK_DIR "/" SIGNED_LIST_NAME, err);
        return -1;
    }
    begin_holding(list->size() + 1);
    if (take_package_root(RAMDISK_DIR, text_digest, list_fd) != 0) return -1;
    *use = list;
    return 0;
}
#else
// Built without one, packages are not signed, and a list is never read.
int load_signed_list(SignedList*, SignedList** use, int* list_fd) {
    *use = nullptr;
    *list_fd = -1;
    return 0;
}
#endif

}  // namespace upgrade
