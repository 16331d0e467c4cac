// Key files and their verdicts. The build's table generator and
// upgrade-package's parser both read this table: they must agree.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// 64 digits for 32 bytes, in lower case because tests compare it with the parsed bytes written
// back as hex.
const std::string CASE_KEY = "f00dfacecafebeef0123456789abcdef00112233445566778899aabbccddeeff";
const std::string CASE_IV = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The content is a std::string because some rows hold NUL bytes, which a C string would end at.
struct KeyFileCase {
    const char* name;
    std::string content;
    // Matched as a part of the parser's message, so the message may say more around it.
    const char* reason;  // null: accepted, as CASE_KEY and CASE_IV
};

inline std::vector<KeyFileCase> key_file_cases() {
    std::string upper_key = CASE_KEY;
    // Digits in upper case must parse to the same bytes as CASE_KEY.
    for (auto& c : upper_key) c = static_cast<char>(toupper(c));
    const std::string &K = CASE_KEY, &V = CASE_IV;
    // Each bad row breaks one rule: K.substr(2) leaves 62 digits, while K.substr(1) + "g" keeps 64
    // characters, so only the character is wrong and not the length. Rows with a NUL give their
    // length, 5 for "\0junk", as the constructor would otherwise stop at the NUL and make an empty
    // string.
    return {
        {"spaces", K + " " + V, nullptr},
        {"newlines", K + "\n" + V + "\n", nullptr},
        {"upper case", upper_key + " " + V, nullptr},
        {"tabs and CRLF", "\t" + K + "\r\n" + V + "\r\n", nullptr},
        {"empty", "", "the IV is missing"},
        {"no IV", K + "\n", "the IV is missing"},
        {"text after the IV", K + " " + V + " extra", "unexpected text after the IV"},
        {"the key wrapped over two lines", K.substr(0, 32) + "\n" + K.substr(32) + "\n" + V + "\n",
         "the key and the IV are in more than two pieces (wrapped?)"},
        {"the IV wrapped over two lines", K + "\n" + V.substr(0, 16) + "\n" + V.substr(16) + "\n",
         "the key and the IV are in more than two pieces (wrapped?)"},
        {"short key", K.substr(2) + " " + V, "the key does not have 64 hexadecimal digits"},
        {"long IV", K + " " + V + "00", "the IV does not have 32 hexadecimal digits"},
        {"not hex in the key", K.substr(1) + "g " + V, "the key holds a character that is not a hexadecimal digit"},
        {"not hex in the IV", K + " " + V.substr(1) + "-", "the IV holds a character that is not a hexadecimal digit"},
        {"one digit at every key position", std::string(64, '7') + " " + V,
         "one digit fills every position of the key"},
        {"one digit at every IV position", K + " " + std::string(32, 'A'),
         "one digit fills every position of the IV"},
        {"NUL byte after the IV", K + " " + V + std::string("\0junk", 5), "the file holds a NUL byte"},
        {"NUL byte ending the file", K + " " + V + std::string("\0", 1), "the file holds a NUL byte"},
    };
}

}  // namespace testsupport
