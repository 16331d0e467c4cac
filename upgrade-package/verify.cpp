/*
 * Dry-runs the decryption of a package and reports what a device would do with it. verify() first
 * loads the signed list if a public key is given, and stops there if that fails. Otherwise it
 * fills a DecryptRun with VERIFY_STEPS, lets decrypt_package() work through it, and turns the
 * counters left in the run plus hand_over_verdict() into one summary line and the exit result.
 */
#include <stdio.h>

#include <string>

#include "package.h"

namespace upgrade {

// Read-only, every block decrypted into one buffer and dropped.
static int verify_file(DecryptRun* run, int fd, const struct stat*, size_t cipher_len, const uint8_t* digest,
                       const char* path) {
    return stream_plain(run, fd, cipher_len, digest, path, -1, nullptr);
}

// Initialised by position, so the entries must stay in the order RunSteps declares its members.
const RunSteps VERIFY_STEPS = {
    verify_file, tell_fault, nullptr, nullptr, nullptr, false, false, true,
};

static const char* list_reason(ListFault why) {
    switch (why) {
    case LIST_MISSING: return "no signed list; a device built with a signing key decrypts nothing";
    case LIST_UNREADABLE: return "the signed list cannot be read; a device built with a signing key decrypts nothing";
    case LIST_MALFORMED: return "the signed list is malformed; a device built with a signing key decrypts nothing";
    case LIST_FORGED: return "the signed list's signature does not verify with this key; the device decrypts nothing";
    case LIST_OLD_VERSION: return "the signed list is of an older format; sign the package again with this upgrade-package";
    // Leaves the switch for the shared return below, which also catches a value outside the enum.
    case LIST_BAD_KEY: break;
    }
    return "the key cannot check signatures";
}

// As a device built with the key: the list first, or nothing at all.
static int read_list(const char* pkg, const char* pubkey, SignedList* list) {
    PublicKey key(nullptr, EVP_PKEY_free);
    if (read_public_key_file(pubkey, &key) != 0) return -1;
    // Both stay unset until read_signed_list() fails, so it must fill them before returning
    // nonzero.
    ListFault why;
    int err;
    if (read_signed_list(pkg, key.get(), list, &why, &err) == 0) return 0;
    const std::string path = std::string(pkg) + "/" SIGNED_LIST_NAME;
    fail(path.c_str(), list_reason(why), err);
    // verify() returns before its own summary in this case, so the zero count is printed here.
    printf("%s: 0 files would be decrypted; no hand-over\n", shown(pkg).c_str());
    return -1;
}

int verify(const char* pkg, const EncryptKey& key, bool trailer, const char* pubkey) {
    // Points into the caller's key, which must therefore outlive the run; the casts only drop
    // const.
    PackageKey package_key = {const_cast<uint8_t*>(key.key), const_cast<uint8_t*>(key.iv)};
    SignedList list;
    if (pubkey != nullptr && read_list(pkg, pubkey, &list) != 0) return -1;
    DecryptRun run = {};
    run.signed_list = pubkey != nullptr ? &list : nullptr;
    run.root = pkg;
    run.flash_trailer = trailer;
    run.key = &package_key;
    run.steps = &VERIFY_STEPS;
    decrypt_package(&run);
    // Read only for NO_SCRIPT and SCRIPT_NOT_EXECUTABLE, the verdicts that must set it.
    const char* script;
    const HandOver verdict = hand_over_verdict(&run, &script);
    // Leaves the line open; each case below ends it.
    printf("%s: %zu files, %llu bytes would be decrypted; %lu would not; ", shown(pkg).c_str(), run.done.size(),
           run.bytes, run.faults);
    switch (verdict) {
    case HAND_OVER: printf("the device would hand over\n"); break;
    case NO_SCRIPT: printf("no hand-over: %s would not be decrypted\n", script); break;
    case SCRIPT_NOT_EXECUTABLE: printf("no hand-over: %s is not executable\n", script); break;
    case SCRIPTS_ONE_FILE: printf("no hand-over: " CHECK_SCRIPT_NAME " and " PATCH_SCRIPT_NAME " are one file\n"); break;
    case NOT_AS_SIGNED: printf("no hand-over: the package is not as signed\n"); break;
    }
    // One fault gives -1 even when the verdict is HAND_OVER.
    return run.faults == 0 && verdict == HAND_OVER ? 0 : -1;
}

}  // namespace upgrade
