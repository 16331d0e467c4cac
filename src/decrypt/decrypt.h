// Package decryption: the package key, the in-place decryption of one file
// and the walk over the setup tree.
#pragma once

#include <cstdint>

namespace upgrade {

// The key and IV every package file is encrypted with. Built once, read by
// every decryption, never freed.
struct PackageKey {
    uint8_t* key;  // PACKAGE_KEY_LEN bytes and a 0
    uint8_t* iv;   // PACKAGE_IV_LEN bytes and a 0
};

extern PackageKey package_key;

int build_package_key(uint8_t** key_out, uint8_t** iv_out);
// Overwrites the key and the IV once no file is left to decrypt.
void wipe_package_key();

void crypto_begin();
void crypto_end();

// Both decrypt in place and return 0, or print why not and return -1 with
// the file as it was.
int decrypt_file(const char* path);
int decrypt_tree(const char* dir);

// After the last file: one line for the failure messages held back, if any.
void say_untold();

// 1 when this process decrypted the file now at `path`, else 0.
int decrypted_by_this_run(const char* path);

}  // namespace upgrade
