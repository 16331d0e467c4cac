// The failure messages of the decryption, one line each, within what a pipe
// can hold for a front end that reads only once the program has ended.
#pragma once

#include <stdio.h>

namespace upgrade {

void say(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The crypto library's error queue, on standard error; empties it.
void say_crypto_errors();

}  // namespace upgrade
