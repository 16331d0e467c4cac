// The device program's messages, one line each, within what a pipe can hold
// for a front end that reads only once the program has ended.
#pragma once

#include <stdio.h>

#include "decrypt.h"

namespace upgrade {

void say(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The crypto library's error queue, on standard error; empties it.
void say_crypto_errors();
// A fault of the package, as the device tells it.
void tell_list_fault_on_device(ListFault fault, const char* path, int err);
void tell_fault_on_device(DecryptRun* run, Fault fault, const char* path, const char* name, int err);

}  // namespace upgrade
