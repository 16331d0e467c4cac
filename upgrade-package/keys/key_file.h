// The package key file: the key as 64 hexadecimal digits, then the IV as 32,
// separated by white space. The host tool reads it with this parser; the
// build reads it with cmake/key_tables.cmake, which gives the same verdicts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package_format.h"

namespace upgrade {

// 0 with key and IV filled, or -1 with *why set to the reason, which never
// shows a digit of the key.
int parse_key_file(const char* text, size_t len, uint8_t key[PACKAGE_KEY_LEN],
                   uint8_t iv[PACKAGE_IV_LEN], const char** why);

}  // namespace upgrade
