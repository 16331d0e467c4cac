// The device program's messages, one line each, within what a pipe can hold
// for a front end that reads only once the program has ended.
#pragma once

#include <stdio.h>

#include "device_decrypt.h"

namespace upgrade {

void say(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The crypto library's error queue, on standard error; empties it.
void say_crypto_errors();
// A fault of the package, as the device tells it.
void tell_list_fault_on_device(ListFault fault, const char* path, int err);
// A list signed by a key not among the `trusted` keys of the device.
void tell_untrusted_key_on_device(const char* path, const uint8_t id[DIGEST_LEN], size_t trusted);
// A list for other devices or releases (null: any).
void tell_target_on_device(TargetFault fault, const char* path, const ListTarget& target, const char* compatible,
                           const char* min_version);
void tell_fault_on_device(DecryptRun* run, Fault fault, const char* path, const char* name, int err);

}  // namespace upgrade
