// upgrade-package's key-file parser on any bytes: accepted with exactly the
// key and IV the text spells, or refused with a reason; never a crash.
#include <ctype.h>
#include <stdlib.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "keys/key_file.h"
#include "oracle.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    uint8_t key[PACKAGE_KEY_LEN], iv[PACKAGE_IV_LEN];
    const char* why = nullptr;
    int result = upgrade::parse_key_file(text, size, key, iv, &why);
    if (result != 0) {
        ORACLE(result == -1 && why != nullptr && *why != '\0', "refused without a reason");
        return 0;
    }
    // Accepted: exactly two words of white space separated hexadecimal digits.
    std::string s(text, size), k, v, extra;
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    std::istringstream in(s);
    in >> k >> v >> extra;
    ORACLE(s.find_first_of(std::string("\v\f\0", 3)) == std::string::npos, "odd white space accepted");
    ORACLE(k.size() == 64 && v.size() == 32 && extra.empty(), "accepted a key file of the wrong shape");
    for (size_t i = 0; i < PACKAGE_KEY_LEN; i++)
        ORACLE(key[i] == strtoul(k.substr(2 * i, 2).c_str(), nullptr, 16), "wrong key byte");
    for (size_t i = 0; i < PACKAGE_IV_LEN; i++)
        ORACLE(iv[i] == strtoul(v.substr(2 * i, 2).c_str(), nullptr, 16), "wrong IV byte");
    return 0;
}
