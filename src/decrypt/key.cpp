#include <openssl/crypto.h>

#include "decrypt.h"
#include "key_tables.h"

namespace upgrade {

PackageKey package_key;

int build_package_key(uint8_t** key_out, uint8_t** iv_out) {
    // Volatile, so that the compiler cannot fold the tables into the key and
    // leave its bytes in the program after all.
    KeyTable key_table = {};
    IvTable iv_table = {};
#include "package_key_tables.inc"
    int result = assemble_package_key(key_table, iv_table, key_out, iv_out);
    // The tables are the key too; their stack must not keep it.
    for (auto& row : key_table)
        for (auto& b : row) b = 0;
    for (auto& row : iv_table)
        for (auto& b : row) b = 0;
    return result;
}

void wipe_package_key() {
    if (package_key.key != nullptr) OPENSSL_cleanse(package_key.key, KEY_BUFFER_LEN);
    if (package_key.iv != nullptr) OPENSSL_cleanse(package_key.iv, KEY_BUFFER_LEN);
}

}  // namespace upgrade
