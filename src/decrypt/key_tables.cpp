/*
 * Turns two tables of digit positions into the binary key and IV. Row v lists where hex digit v
 * stands in a text; rows are counted, digits spread into a zeroed buffer, and the text decoded
 * there. This rewrites the tables, so a filled table serves one call.
 */
#include "key_tables.h"

#include <cstdlib>

#include "package_format.h"

namespace upgrade {

static const char DIGITS[] = "0123456789abcdef";

// Byte 0 of each row becomes the number of positions that follow it.
template <size_t ROW>
static void count_rows(volatile uint8_t (&table)[KEY_TABLE_ROWS][ROW]) {
    for (size_t v = 0; v < KEY_TABLE_ROWS; v++) {
        size_t n = 0;
        // A 0 ends the row, so text position 0 is listed as POSITION_ZERO and becomes 0 only once
        // passed.
        while (n < ROW - 1 && table[v][n + 1] != 0) {
            if (table[v][n + 1] == POSITION_ZERO) table[v][n + 1] = 0;
            n++;
        }
        table[v][0] = static_cast<uint8_t>(n);
    }
}

template <size_t ROW>
static void spread_digits(const volatile uint8_t (&table)[KEY_TABLE_ROWS][ROW], uint8_t* text) {
    // If row 10 reads 2, 4, 7 after counting, text[4] and text[7] become 'a'.
    for (size_t v = 0; v < KEY_TABLE_ROWS; v++)
        for (size_t i = 1; i <= table[v][0]; i++) text[table[v][i]] = DIGITS[v];
}

static int nibble(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A position that no row listed still holds calloc's 0 and decodes as digit 0.
    return 0;
}

// Byte i is written after characters 2i and 2i+1 are read, so the text can be
// decoded over itself.
static void decode_hex(uint8_t* buf, size_t bytes) {
    for (size_t i = 0; i < bytes; i++)
        buf[i] = static_cast<uint8_t>(nibble(buf[2 * i]) << 4 | nibble(buf[2 * i + 1]));
    buf[bytes] = 0;
}

// On failure both outputs stay null with nothing to free; on success the caller holds both
// buffers.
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
    decode_hex(key, PACKAGE_KEY_LEN);
    decode_hex(iv, PACKAGE_IV_LEN);
    *key_out = key;
    *iv_out = iv;
    return 0;
}

}  // namespace upgrade
