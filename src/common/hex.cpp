/*
 * Converts bytes to lower-case hex text and back, high digit first; decoding accepts either case.
 */
#include "hex.h"

namespace upgrade {

static const char DIGITS[] = "0123456789abcdef";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hex_decode(const char* text, size_t len, uint8_t* out) {
    for (size_t i = 0; i < len; i++) {
        int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        // Must come before the shift, or hex_digit's -1 would be folded into the byte.
        if (high < 0 || low < 0) return -1;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return 0;
}

void hex_encode(const uint8_t* bytes, size_t len, char* text) {
    for (size_t i = 0; i < len; i++) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    text[2 * len] = '\0';
}

std::string hex_string(const uint8_t* bytes, size_t len) {
    // One character beyond the digits, because hex_encode also writes a closing 0; pop_back drops
    // it, so 2 bytes give length 4.
    std::string hex(2 * len + 1, '\0');
    hex_encode(bytes, len, &hex[0]);
    hex.pop_back();
    return hex;
}

}  // namespace upgrade
