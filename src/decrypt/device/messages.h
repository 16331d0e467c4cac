// The device program's messages, one line each, within what a pipe can hold
// for a front end that reads only once the program has ended.
#pragma once

#include <stdio.h>

#include "device_decrypt.h"

namespace upgrade {

void say(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The crypto library's error queue, on standard error; empties it.
void say_crypto_errors();
// The device's own failure on a file of the run (a mapping, a truncation),
// in the program's words on standard output, counted as a fault of the run. -1.
int say_failure(DecryptRun* run, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The crypto library's failure on `path`: its reason, and on a signed device
// the file named, counted as a file not decrypted. -1.
int crypto_failure(DecryptRun* run, const char* path);
// A fault of the package, as the device reports it.
void tell_list_fault_on_device(ListFault fault, const char* path, int err);
// A list of a later format than the device reads.
void tell_newer_list_on_device(const char* path, unsigned long format);
// A list signed by a key not among the `trusted` keys of the device.
void tell_untrusted_key_on_device(const char* path, const uint8_t id[KEY_ID_LEN], size_t trusted);
// A list for other devices or releases (null: any).
void tell_target_on_device(TargetFault fault, const char* path, const ListTarget& target, const char* compatible,
                           const char* min_version);
void tell_fault_on_device(DecryptRun* run, Fault fault, const char* path, const char* name, int err);

}  // namespace upgrade
