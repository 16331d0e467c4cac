#include "shown.h"

#include <cstdint>

#include "hex.h"

namespace upgrade {

// The length of the UTF-8 sequence that begins at `s`, or 0 where none does.
static size_t utf8_length(const unsigned char* s) {
    const size_t n = s[0] >= 0xc2 && s[0] <= 0xdf   ? 2
                     : s[0] >= 0xe0 && s[0] <= 0xef ? 3
                     : s[0] >= 0xf0 && s[0] <= 0xf4 ? 4
                                                    : 0;
    for (size_t i = 1; i < n; i++)
        if (s[i] < 0x80 || s[i] > 0xbf) return 0;
    return n;
}

// What a terminal acts on: C0 controls and DEL, and the C1 controls
// (U+0080 to U+009F; CSI is U+009B), in UTF-8 or as the single bytes an
// 8-bit terminal reads. Other bytes, UTF-8 or not, print as they are.
static size_t printable_run(const unsigned char* s) {
    if (s[0] < 0x80) return s[0] >= 0x20 && s[0] != 0x7f && s[0] != '\\' ? 1 : 0;
    const size_t n = utf8_length(s);
    if (n == 0) return s[0] >= 0xa0 ? 1 : 0;
    return n == 2 && s[0] == 0xc2 && s[1] < 0xa0 ? 0 : n;
}

std::string shown(const char* name) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    for (size_t i = 0; s[i] != '\0';) {
        size_t n = printable_run(s + i);
        if (n > 0) {
            out.append(name + i, n);
            i += n;
            continue;
        }
        // A C1 control in UTF-8 is shown whole, both of its bytes.
        n = utf8_length(s + i) == 2 ? 2 : 1;
        for (; n > 0; n--, i++) {
            char text[3];
            hex_encode(s + i, 1, text);
            out += std::string("\\x") + text;
        }
    }
    return out;
}

}  // namespace upgrade
