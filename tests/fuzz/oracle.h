// What OpenSSL itself makes of a ciphertext under the build's key: the
// reference that the fuzz targets hold the program to.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "decrypt.h"

namespace testsupport {

inline bool reference_decrypt(const std::string& cipher, std::string* plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(cipher.size() + 32, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(&out[0]);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, upgrade::package_key.key, upgrade::package_key.iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
        return false;
    out.resize(static_cast<size_t>(len + fin));
    *plain = out;
    return true;
}

inline std::string reference_encrypt(const std::string& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(plain.size() + 16, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(&out[0]);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, upgrade::package_key.key, upgrade::package_key.iv);
    EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), o + len, &fin);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

#define ORACLE(cond, what)                                      \
    do {                                                        \
        if (!(cond)) {                                          \
            fprintf(stderr, "oracle failed: %s\n", what);       \
            abort();                                            \
        }                                                       \
    } while (0)

}  // namespace testsupport
