// AES-256-CBC as packages use it, for the device and the host tool alike.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace upgrade {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The one set-up of the package cipher: `encrypt` 1 or 0, `padding` 1 for
// PKCS#7, 0 for whole blocks only. 0 or -1.
int cbc_begin(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int encrypt, int padding);

// How many bytes from the end of `cipher_len` bytes of ciphertext the padding
// check reads: the last (possibly partial) block and the one before it.
size_t end_span(size_t cipher_len);

// In CBC the padding depends only on the last block and the one before it
// (the IV for a one-block file), so a wrong length, a wrong key or a corrupt
// end shows here, before a byte is written. `end` holds the last
// end_span(cipher_len) bytes of the ciphertext. 0 with the length of the last
// block's plaintext, or -1 with the library's reason queued.
int check_end(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, const uint8_t* end,
              size_t cipher_len, size_t* last_len);

}  // namespace upgrade
