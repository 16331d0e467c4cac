// upgrade-package: makes packages for the device, and says before shipping
// what the device will do with one. What every room of the tool shares: its
// exit statuses, the package key, what a package is made with, and the
// tool's own state in a run of the device's walk.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "decrypt.h"
#include "package_format.h"

namespace upgrade {

// The tool's exit statuses: the package at fault, and the command line or a
// file it names other than the package (a key, a ring, a passphrase).
inline constexpr int EXIT_PACKAGE = 1, EXIT_USAGE = 2;

// What one verb reports (report/report.h).
struct Report;

struct EncryptKey {
    uint8_t key[PACKAGE_KEY_LEN];
    uint8_t iv[PACKAGE_IV_LEN];
};

struct PackOptions {
    EncryptKey key;
    bool trailer;                            // the flash image gets one
    uint8_t trailer_bytes[FLASH_TRAILER_LEN];
    const char* sign_key;                    // a private key file: package.sig is written
    EVP_PKEY* signer;                        // its key, read before any work
    EVP_PKEY* signer_public;                 // its public half, where --pubkey gives it
    std::string compatible;                  // what the signed list says of the package
    std::string version;
};
// The key whose id the list names: --pubkey's, else the signer's own half.
inline EVP_PKEY* list_key(const PackOptions& opts) {
    return opts.signer_public != nullptr ? opts.signer_public : opts.signer;
}

// The tool's own state in a run: the verb's report, and its work's.
struct Extraction;
struct Listing;
struct ToolRun {
    Report* report;
    Extraction* extraction = nullptr;  // extract's
    Listing* listing = nullptr;        // sign's
    // Of the run's faults: those that were this user's want of permission,
    // not the package's (the device, root, never meets them), and the
    // tool's own failures to read a file or do its part of the work. Either
    // leaves no verdict.
    unsigned long unread = 0;
    unsigned long host_faults = 0;
};

}  // namespace upgrade
