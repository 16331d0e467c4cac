/*
 * Splits the text into words at white space, then runs one chain of checks over them, from the
 * file's overall shape down to each word's digits. The first check that fails picks the reason and
 * ends the chain, so a later check can rely on the earlier ones. Words point into the caller's
 * buffer; nothing is copied until the final decoding.
 */
#include "keys/key_file.h"

#include <cstring>

#include "hex.h"

namespace upgrade {

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Word {
    const char* at;
    size_t len;
};

static bool all_hex(Word w) {
    for (size_t i = 0; i < w.len; i++)
        if (hex_digit(w.at[i]) < 0) return false;
    return true;
}

// The table form the device holds the key in has room for 63 key and 31 IV
// positions per digit.
static bool one_digit_everywhere(Word w) {
    // Digits are compared by value with the first one, so a word of one digit, or none, also gives
    // true; the caller has checked the length before.
    for (size_t i = 1; i < w.len; i++)
        if (hex_digit(w.at[i]) != hex_digit(w.at[0])) return false;
    return true;
}

// Hexadecimal digits alone, 96 of them, between the blanks: the key and
// the IV, cut into more pieces by an editor or a mail.
static bool wrapped(const char* text, size_t len) {
    size_t digits = 0;
    for (size_t i = 0; i < len; i++) {
        if (is_space(text[i])) continue;
        if (hex_digit(text[i]) < 0) return false;
        digits++;
    }
    // A key cut as 32 + 32 digits plus an IV of 32 makes three words but still 96 digits: wrapped.
    // Two extra digits after a whole IV make 98: not wrapped.
    return digits == 2 * (PACKAGE_KEY_LEN + PACKAGE_IV_LEN);
}

int parse_key_file(const char* text, size_t len, uint8_t key[PACKAGE_KEY_LEN],
                   uint8_t iv[PACKAGE_IV_LEN], const char** why) {
    Word words[3] = {};
    size_t count = 0;
    for (size_t i = 0; i < len;) {
        if (is_space(text[i])) {
            i++;
            continue;
        }
        size_t start = i;
        while (i < len && !is_space(text[i])) i++;
        // Words past the third are counted but not stored, which keeps the array in bounds.
        if (count < 3) words[count] = Word{text + start, i - start};
        count++;
    }
    const Word& k = words[0];
    const Word& v = words[1];
    if (memchr(text, 0, len) != nullptr)
        *why = "the file holds a NUL byte";
    else if (count < 2)
        *why = "expected the key (64 hexadecimal digits) and then the IV (32); the IV is missing";
    else if (count > 2 && wrapped(text, len))
        *why = "the key and the IV are in more than two pieces (wrapped?): give the key's 64 digits and the IV's 32, "
               "each on one line";
    else if (count > 2)
        *why = "unexpected text after the IV";
    else if (!all_hex(k))
        *why = "the key holds a character that is not a hexadecimal digit";
    else if (!all_hex(v))
        *why = "the IV holds a character that is not a hexadecimal digit";
    else if (k.len != 2 * PACKAGE_KEY_LEN)
        *why = "the key does not have 64 hexadecimal digits";
    else if (v.len != 2 * PACKAGE_IV_LEN)
        *why = "the IV does not have 32 hexadecimal digits";
    else if (one_digit_everywhere(k))
        *why = "one digit fills every position of the key; the table form cannot hold such a value";
    else if (one_digit_everywhere(v))
        *why = "one digit fills every position of the IV; the table form cannot hold such a value";
    else {
        // Reached only when every check has passed, so on failure key and iv keep what they held.
        hex_decode(k.at, PACKAGE_KEY_LEN, key);
        hex_decode(v.at, PACKAGE_IV_LEN, iv);
        return 0;
    }
    return -1;
}

}  // namespace upgrade
