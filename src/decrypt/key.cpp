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
    return assemble_package_key(key_table, iv_table, key_out, iv_out);
}

}  // namespace upgrade
