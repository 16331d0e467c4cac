#include <openssl/crypto.h>

#include <cstdlib>
#include <initializer_list>

#include "device_decrypt.h"
#include "key_tables.h"

namespace upgrade {

int build_package_key(PackageKey* out) {
    // Volatile, so that the compiler cannot fold the tables into the key and
    // leave its bytes in the program after all.
    KeyTable key_table = {};
    IvTable iv_table = {};
#include "package_key_tables.inc"
    int result = assemble_package_key(key_table, iv_table, &out->key, &out->iv);
    // The tables are the key too; their stack must not keep it.
    for (auto& row : key_table)
        for (auto& b : row) b = 0;
    for (auto& row : iv_table)
        for (auto& b : row) b = 0;
    return result;
}

void wipe_package_key(PackageKey* key) {
    for (uint8_t** buffer : {&key->key, &key->iv}) {
        if (*buffer == nullptr) continue;
        OPENSSL_cleanse(*buffer, KEY_BUFFER_LEN);
        free(*buffer);
        *buffer = nullptr;
    }
}

}  // namespace upgrade
