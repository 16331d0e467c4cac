/*
 * Signs a package's file list with an ECDSA P-256 key and writes it into the output directory, and
 * loads the private key and public key rings that signing and checking need. The list's text is
 * built whole in memory, signed, and only then given its signature line, so the signature covers
 * all that stands before that line. Failures are reported here, and the caller gets an empty key
 * or -1.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.h"
#include "package.h"

namespace upgrade {

// An empty result has already been reported, so the caller only tests for it. A key that parses
// but is not P-256 is dropped too.
PrivateKey read_private_key(const char* path) {
    PrivateKey key(nullptr, EVP_PKEY_free);
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        fail(path, "cannot read the signing key", errno);
        return key;
    }
    key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ERR_clear_error();
    if (!key || !is_p256(key.get())) {
        key.reset();
        fail(path, "not an ECDSA P-256 private key in PEM");
    }
    return key;
}

// The lines in the order of their escaped paths, which the device checks.
static std::string list_text(const SignedList& list, const std::string& head) {
    std::vector<std::string> lines;
    for (const auto& [rel, file] : list) lines.push_back(signed_line(rel, file));
    std::sort(lines.begin(), lines.end());
    std::string text = head;
    for (const auto& line : lines) text += line;
    return text;
}

// The first Final, given no buffer, yields only an upper bound for the length. An ECDSA signature
// in DER varies in length, so the second resize cuts the vector to the bytes really written.
static int sign(EVP_PKEY* key, const std::string& text, std::vector<uint8_t>* sig) {
    DigestCtx ctx = new_digest();
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        return -1;
    sig->resize(len);
    if (EVP_DigestSignFinal(ctx.get(), sig->data(), &len) != 1) return -1;
    sig->resize(len);
    return 0;
}

int write_signed_list(const SignedList& list, const PackOptions& opts, EVP_PKEY* key, const Partial& out) {
    uint8_t id[DIGEST_LEN];
    std::vector<uint8_t> sig;
    std::string text;
    // If the key's id cannot be had, `text` stays empty and the test below stops before signing.
    if (key_id(key, id) == 0) text = list_text(list, list_head(id, opts.compatible, opts.version));
    if (text.empty() || sign(key, text, &sig) != 0) {
        ERR_clear_error();
        return fail(opts.sign_key, "cannot sign with this key");
    }
    // The 11 are "signature " and the newline: a 71-byte signature adds 2 * 71 + 11 = 153 bytes.
    // Tested before the file is created, so a list too long leaves none behind.
    if (text.size() + 2 * sig.size() + 11 > SIGNED_LIST_MAX)
        return fail(out.out.c_str(), ("the signed list would be " + std::to_string(text.size() + 2 * sig.size() + 11 -
                                                                                  SIGNED_LIST_MAX) +
                                  " bytes over the device's limit of " + std::to_string(SIGNED_LIST_MAX))
                                     .c_str());
    std::string hex(2 * sig.size() + 1, '\0');
    hex_encode(sig.data(), sig.size(), &hex[0]);
    hex.pop_back();
    text += "signature " + hex + "\n";
    const std::string path = out.shown_path(SIGNED_LIST_NAME);
    // O_EXCL makes an existing file of this name an error, never overwritten.
    int fd = openat(out.fd, SIGNED_LIST_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(path.c_str(), "cannot create", errno);
    int result = write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Some file systems report a failed write only at close, so its result counts as well.
    if (close(fd) != 0) result = -1;
    return result == 0 ? 0 : fail(path.c_str(), "cannot write", errno);
}

int read_key_ring_file(const char* path, KeyRing* ring) {
    static char pem[65536];  // a ring of a hundred keys
    size_t len = 0;
    if (read_small_file(path, pem, sizeof pem, "cannot read the public keys", &len) != 0) return -1;
    // A full buffer may hold only the start of a longer file, so 65535 bytes is the most accepted.
    if (len == sizeof pem) return fail(path, "too large for a ring of public keys");
    // Every key decoded here, where a bad one can be named at once; the
    // device decodes only the one a list names.
    bool all = read_key_ring(pem, len, ring) == 0;
    for (size_t i = 0; all && i < ring->size(); i++) all = ring_key((*ring)[i]) != nullptr;
    return all ? 0 : fail(path, "not ECDSA P-256 public keys in PEM");
}

}  // namespace upgrade
