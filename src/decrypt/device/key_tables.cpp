#include "key_tables.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "hex.h"
#include "package_format.h"

namespace upgrade {

static const char DIGITS[] = "0123456789abcdef";

// Byte 0 of each row becomes the number of positions that follow it.
template <size_t ROW>
static void count_rows(volatile uint8_t (&table)[KEY_TABLE_ROWS][ROW]) {
    for (size_t v = 0; v < KEY_TABLE_ROWS; v++) {
        size_t n = 0;
        while (n < ROW - 1 && table[v][n + 1] != 0) {
            if (table[v][n + 1] == POSITION_ZERO) table[v][n + 1] = 0;
            n++;
        }
        table[v][0] = static_cast<uint8_t>(n);
    }
}

template <size_t ROW>
static void spread_digits(const volatile uint8_t (&table)[KEY_TABLE_ROWS][ROW], uint8_t* text) {
    for (size_t v = 0; v < KEY_TABLE_ROWS; v++)
        for (size_t i = 1; i <= table[v][0]; i++) text[table[v][i]] = DIGITS[v];
}

// Decodes the text over itself and ends the bytes with a 0.
static int decode_text(uint8_t* buf, size_t bytes) {
    if (hex_decode(reinterpret_cast<const char*>(buf), bytes, buf) != 0) return -1;
    buf[bytes] = 0;
    return 0;
}

int assemble_package_key(KeyTable& key_table, IvTable& iv_table, uint8_t** key_out,
                         uint8_t** iv_out) {
    *key_out = nullptr;
    *iv_out = nullptr;
    uint8_t* key = static_cast<uint8_t*>(calloc(1, KEY_BUFFER_LEN));
    if (key == nullptr) return -1;
    uint8_t* iv = static_cast<uint8_t*>(calloc(1, KEY_BUFFER_LEN));
    if (iv == nullptr) {
        free(key);
        return -1;
    }
    count_rows(key_table);
    count_rows(iv_table);
    spread_digits(key_table, key);
    spread_digits(iv_table, iv);
    // Tables that leave a position empty are not the generator's: no key.
    if (decode_text(key, PACKAGE_KEY_LEN) != 0 || decode_text(iv, PACKAGE_IV_LEN) != 0) {
        OPENSSL_cleanse(key, KEY_BUFFER_LEN);
        OPENSSL_cleanse(iv, KEY_BUFFER_LEN);
        free(key);
        free(iv);
        return -1;
    }
    *key_out = key;
    *iv_out = iv;
    return 0;
}

}  // namespace upgrade
