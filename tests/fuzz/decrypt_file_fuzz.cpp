// One file of a package on any bytes, as a payload file or as the flash image
// with or without a trailer. The device's step and the host tool's verify
// must agree: after 0 the file must be what OpenSSL makes of it, and verify
// must have passed it; after -1 it must be byte for byte what it was, and
// verify must have refused it.
//
// With FUZZ_SLICES=N in the environment, both run as on a device with N CPUs
// and a slice as small as a block, so that small inputs are cut into slices.
//
// Input: one mode byte, then the file. Mode bit 0: the flash image; bit 1:
// the device has the package verifier (no trailer); bit 2: the rest is
// plaintext, encrypted here (with a trailer where the rule wants one) so that
// the fuzzer reaches the success path too.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "device_decrypt.h"
#include "oracle.h"
#include "report/report.h"
#include "verbs/verbs.h"
#include "support.h"

using namespace testsupport;

static upgrade::PackageKey key;
static std::string root;
static unsigned slices;

static void quiet(upgrade::DecryptRun*, upgrade::Fault, const char*, const char*, int) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = make_temp_dir();
    ORACLE(mkdir((root + "/setup").c_str(), 0755) == 0, "fixture");
    upgrade::build_package_key(&key);
    upgrade::crypto_begin();
    if (const char* n = getenv("FUZZ_SLICES")) slices = static_cast<unsigned>(atoi(n));
    freopen("/dev/null", "w", stdout);  // the program's messages
    return 0;
}

// One run of `steps` on the file `rel` of the package. verify's steps note
// what they find in a report; the device's never look.
static int visit(const upgrade::RunSteps* steps, bool trailer, const char* rel) {
    static upgrade::Report report;
    static upgrade::ToolRun tool = {.report = &report};
    upgrade::DecryptRun run = {};
    run.tool = &tool;
    run.root = root.c_str();
    run.flash_trailer = trailer;
    run.key = &key;
    run.steps = steps;
    run.threads = slices;
    run.slice_min = AES_BLOCK_LEN;
    return upgrade::decrypt_file(&run, rel);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool flash = data[0] & 1, verifier = data[0] & 2, make_cipher = data[0] & 4;
    const bool trailer = flash && !verifier;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (make_cipher) bytes = encrypt(bytes) + (trailer ? std::string("TRAILER!") : "");

    const char* rel = flash ? "flash.bin" : "setup/payload";
    const std::string path = root + "/" + rel;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ORACLE(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "fixture");
    close(fd);
    upgrade::RunSteps verify_quietly = upgrade::VERIFY_STEPS;
    verify_quietly.fault = quiet;

    std::string expected;
    bool decryptable = !(trailer && bytes.size() < FLASH_TRAILER_LEN) &&
                       decrypt(bytes.substr(0, bytes.size() - (trailer ? FLASH_TRAILER_LEN : 0)), &expected);
    const int verdict = visit(&verify_quietly, trailer, rel);
    ORACLE(read_file(path) == bytes, "verify changed the file");
    const int result = visit(&upgrade::DEVICE_STEPS, trailer, rel);
    ORACLE(result == (decryptable ? 0 : -1), "result differs from OpenSSL's verdict");
    ORACLE(verdict == result, "verify's verdict differs from the device's");
    ORACLE(read_file(path) == (decryptable ? expected : bytes), decryptable ? "wrong plaintext" : "file changed on failure");
    ORACLE(!make_cipher || decryptable, "own ciphertext refused");
    return 0;
}
