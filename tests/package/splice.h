// The splice forgery of the unsigned format, as an attacker without the key
// makes it. CBC with one key and IV and no tag lets anyone who knows the
// plaintext of one block C[i] (i >= 1) of a genuine file make a block
// Y = P[i] ^ C[i-1] ^ T: in the sequence Y, C[i], the block C[i] decrypts to
// T, chosen, and Y to garbage. Put after the genuine first block and before
// the genuine last two, whose padding still checks, a script comes out that
// runs T's line as root.
#pragma once

#include <string>

#include "support.h"

namespace testsupport {

// The check script of Package::scripts(), whose second block is known.
inline const std::string GENUINE_CHECK = "#!/bin/sh\necho check ran\nexit 0\n";
// What the forged script leaves: the output of id, beside itself on the RAM disk.
inline const char FORGED_TRACE[] = "setup/p";

// `cipher` is `plain` encrypted: [C0, C1, ..., Cn]. The forgery is
// [C0, Y, C1, Cn-1, Cn]: the first block ("#!/bin/sh\necho c" for
// GENUINE_CHECK), garbage, the chosen line, garbage, and the last block.
// The garbage ends the second line; it must not open a quote that would
// swallow the chosen line. An attacker tries the variants of
// the chosen block's last byte in turn; the test uses its key only to pick
// the first variant whose garbage a shell reads as plain words.
inline std::string splice_check(const std::string& cipher, const std::string& plain = GENUINE_CHECK) {
    auto block = [&](size_t i) { return cipher.substr(16 * i, 16); };
    const std::string known = plain.substr(16, 16), last_two = cipher.substr(cipher.size() - 32);
    for (char v = 'a'; v <= 'z'; v++) {
        const std::string chosen = std::string("\nid>${0%/*}/p\n#") + v;
        std::string y(16, '\0');
        for (size_t k = 0; k < 16; k++) y[k] = static_cast<char>(known[k] ^ block(0)[k] ^ chosen[k]);
        const std::string forged = block(0) + y + block(1) + last_two;
        std::string text;
        if (!decrypt(forged, &text)) continue;
        const std::string garbage = text.substr(16, 16);
        if (garbage.find_first_of(std::string("'\"`\\$(){}<>|&;\n\0", 17)) == std::string::npos) return forged;
    }
    return "";
}

}  // namespace testsupport
