/*
 * Sets up the package cipher and test-decrypts only the last block of a ciphertext, sized by the
 * two length helpers.
 */
#include "cipher.h"

#include "package_format.h"

namespace upgrade {

int cbc_begin(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int encrypt, int padding) {
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt) != 1) return -1;
    return EVP_CIPHER_CTX_set_padding(ctx, padding) == 1 ? 0 : -1;
}

static size_t last_block_len(size_t n) {
    size_t tail = n % AES_BLOCK_LEN;
    // 20 gives 4, 32 gives 16 rather than 0, and 0 stays 0.
    return tail == 0 && n > 0 ? AES_BLOCK_LEN : tail;
}

size_t end_span(size_t cipher_len) {
    size_t tail = last_block_len(cipher_len);
    // 40 gives 8 + 16 = 24; 16 gives 16, having no block before it.
    return cipher_len - tail >= AES_BLOCK_LEN ? tail + AES_BLOCK_LEN : tail;
}

int check_end(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, const uint8_t* end,
              size_t cipher_len, size_t* last_len) {
    const size_t tail = last_block_len(cipher_len), span = end_span(cipher_len);
    const uint8_t* before = span > tail ? end : iv;
    uint8_t block[2 * AES_BLOCK_LEN];
    int got, last;
    if (cbc_begin(ctx, key, before, 0, 1) != 0) return -1;
    if (EVP_DecryptUpdate(ctx, block, &got, end + span - tail, static_cast<int>(tail)) != 1) return -1;
    // A partial or empty last block fails here, as does bad padding; a full one was held back by
    // the update until now.
    if (EVP_DecryptFinal_ex(ctx, block + got, &last) != 1) return -1;
    *last_len = static_cast<size_t>(got) + static_cast<size_t>(last);
    return 0;
}

}  // namespace upgrade
