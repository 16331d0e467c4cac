// The signed list of a package: the files the device may decrypt, each with
// the length and SHA-256 of its ciphertext (the flash image's without its
// trailer), signed by the packager with ECDSA over P-256 and SHA-256. Only a
// device built with a signing key asks for it.
//
//   upgrade-package signed list 1
//   <path> <length> <sha-256 in hex>      one line per file, paths ascending
//   signature <DER signature in hex>      over every byte above this line
//
// A path is relative to the package's root; a byte outside '!'..'~', and the
// backslash, are written \xHH, so that any name survives.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#define SIGNED_LIST_NAME "package.sig"
#define SIGNED_LIST_HEADER "upgrade-package signed list 1\n"

namespace upgrade {

inline constexpr size_t DIGEST_LEN = 32;
// Far more than the list of any package; a larger file is no list.
inline constexpr size_t SIGNED_LIST_MAX = size_t{16} << 20;

struct SignedFile {
    uint64_t len;
    uint8_t digest[DIGEST_LEN];
    bool met;  // the run has come to a file under this path
};

using SignedList = std::map<std::string, SignedFile>;
using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

enum ListFault {
    LIST_MISSING,     // no such file (err)
    LIST_UNREADABLE,  // a link, not a regular file, too large, or a read error (err)
    LIST_MALFORMED,   // not a list in the form above
    LIST_FORGED,      // the signature does not verify with the key
    LIST_BAD_KEY,     // the key given is no ECDSA public key in PEM
};

// The public key in PEM text, or a null pointer.
PublicKey read_public_key(const char* pem, size_t len);

// Reads root/package.sig, checks its form and its signature. 0 with the
// list, or -1 with why and an errno value or 0.
int read_signed_list(const char* root, EVP_PKEY* key, SignedList* list, ListFault* why, int* err);
// The same on the list's text.
int parse_signed_list(const char* text, size_t len, EVP_PKEY* key, SignedList* list, ListFault* why);

// One line of the list, newline included.
std::string signed_line(const std::string& rel, uint64_t len, const uint8_t digest[DIGEST_LEN]);

// A SHA-256 context to be, or (`wanted` false) none.
DigestCtx new_digest(bool wanted = true);
// Ends the SHA-256 taken in `md`: 0 when it is `digest`, else -1.
int digest_is(EVP_MD_CTX* md, const uint8_t digest[DIGEST_LEN]);

}  // namespace upgrade
