// The one hexadecimal codec: the key in the program and in the key file, the
// flash image's trailer on the command line, and what the tests print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace upgrade {

// The value of one digit (either case), or -1.
int hex_digit(char c);
// Decodes 2 * len digits into len bytes; `out` may be `text` itself, since
// byte i is written after digits 2i and 2i+1 are read. 0, or -1 at the first
// character that is not a digit (with `out` partly written).
int hex_decode(const char* text, size_t len, uint8_t* out);
// Writes 2 * len lower-case digits and a 0 into `text`.
void hex_encode(const uint8_t* bytes, size_t len, char* text);
// The same as a string, for messages and lists.
std::string hex_string(const uint8_t* bytes, size_t len);

}  // namespace upgrade
