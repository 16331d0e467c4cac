// decrypt_file on any bytes, as a payload file or as the flash image with or
// without the package verifier. After 0 the file must be what OpenSSL makes of
// it; after -1 it must be byte for byte what it was.
//
// Input: one mode byte, then the file. Mode bit 0: the flash image; bit 1:
// the verifier is present; bit 2: the rest is plaintext, encrypted here (with
// a trailer where the rule wants one) so that the fuzzer reaches the success
// path too.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "decrypt.h"
#include "device.h"
#include "device_namespace.h"
#include "oracle.h"
#include "support.h"

using namespace testsupport;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string why = enter_device_namespace();
    if (!why.empty()) {
        fprintf(stderr, "decrypt_file fuzz target cannot run: %s\n", why.c_str());
        return 77;
    }
    must("mkdir -p " SETUP_DIR);
    upgrade::build_package_key(&upgrade::package_key.key, &upgrade::package_key.iv);
    upgrade::crypto_begin();
    freopen("/dev/null", "w", stdout);  // the program's messages
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool flash = data[0] & 1, verifier = data[0] & 2, make_cipher = data[0] & 4;
    const bool trailer = flash && !verifier;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (make_cipher) bytes = encrypt(bytes) + (trailer ? std::string("TRAILER!") : "");

    // A new file each time: the program never decrypts the same one twice.
    const char* path = flash ? FLASH_IMAGE : SETUP_DIR "/payload";
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ORACLE(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "fixture");
    close(fd);
    set_verifier(verifier);

    std::string expected;
    bool decryptable = !(trailer && bytes.size() < FLASH_TRAILER_LEN) &&
                       decrypt(bytes.substr(0, bytes.size() - (trailer ? FLASH_TRAILER_LEN : 0)), &expected);
    int result = upgrade::decrypt_file(path);
    ORACLE(result == (decryptable ? 0 : -1), "result differs from OpenSSL's verdict");
    ORACLE(read_file(path) == (decryptable ? expected : bytes), decryptable ? "wrong plaintext" : "file changed on failure");
    ORACLE(!make_cipher || decryptable, "own ciphertext refused");
    return 0;
}
