// upgrade-encrypt: turns a plain package tree into what the device decrypts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package_format.h"

namespace upgrade {

struct EncryptKey {
    uint8_t key[PACKAGE_KEY_LEN];
    uint8_t iv[PACKAGE_IV_LEN];
};

struct PackOptions {
    EncryptKey key;
    bool trailer;                            // the flash image gets one
    uint8_t trailer_bytes[FLASH_TRAILER_LEN];
};

// Every failure prints one line naming the path and returns -1.
int read_key_file(const char* path, EncryptKey* out);
// Writes src into a new file dst of the same mode, a chunk at a time:
// encrypted with `key`, or as it is when `key` is null; then `trailer_len`
// bytes of `trailer`.
int write_package_file(const char* src, const char* dst, const EncryptKey* key,
                       const uint8_t* trailer = nullptr, size_t trailer_len = 0);
// Builds out from the plain package src; on failure out does not exist.
int pack(const char* src, const char* out, const PackOptions& opts);

// "upgrade-encrypt: <path>: <reason>[: <errno text>]"
int fail(const char* path, const char* reason, int err = 0);

}  // namespace upgrade
