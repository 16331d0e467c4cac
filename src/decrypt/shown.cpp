#include "shown.h"

#include <cstdint>

#include "hex.h"

namespace upgrade {

std::string shown(const char* name) {
    std::string out;
    for (const char* c = name; *c != '\0'; c++) {
        const unsigned char b = static_cast<unsigned char>(*c);
        if (b >= 0x20 && b != 0x7f && b != '\\') {
            out += *c;
            continue;
        }
        char text[3];
        hex_encode(&b, 1, text);
        out += std::string("\\x") + text;
    }
    return out;
}

}  // namespace upgrade
