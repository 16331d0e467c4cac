#include <stdio.h>

#include "package.h"

namespace upgrade {

// Read-only, every block decrypted into one buffer and dropped.
static int verify_file(DecryptRun* run, int fd, const struct stat*, size_t cipher_len, const char* path) {
    return stream_plain(run, fd, cipher_len, path, -1, nullptr);
}

const RunSteps VERIFY_STEPS = {
    verify_file, tell_fault, nullptr, nullptr, nullptr, false, false,
};

int verify(const char* pkg, const EncryptKey& key, bool trailer) {
    PackageKey package_key = {const_cast<uint8_t*>(key.key), const_cast<uint8_t*>(key.iv)};
    DecryptRun run = {};
    run.root = pkg;
    run.flash_trailer = trailer;
    run.key = &package_key;
    run.steps = &VERIFY_STEPS;
    read_package(&run);
    const char* script = script_not_decrypted(&run);
    printf("%s: %zu files, %llu bytes would be decrypted; %lu would not; ", pkg, run.done.size(),
           run.bytes, run.faults);
    if (script == nullptr)
        printf("the device would hand over\n");
    else
        printf("no hand-over: %s would not be decrypted\n", script);
    return run.faults == 0 && script == nullptr ? 0 : -1;
}

}  // namespace upgrade
