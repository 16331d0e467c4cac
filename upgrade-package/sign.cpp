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

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

static PrivateKey read_private_key(const char* path) {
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
static std::string list_text(const SignedList& list) {
    std::vector<std::string> lines;
    for (const auto& [rel, file] : list) lines.push_back(signed_line(rel, file));
    std::sort(lines.begin(), lines.end());
    std::string text = SIGNED_LIST_HEADER;
    for (const auto& line : lines) text += line;
    return text;
}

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

int write_signed_list(const SignedList& list, const char* sign_key, const std::string& dir) {
    PrivateKey key = read_private_key(sign_key);
    if (!key) return -1;
    std::string text = list_text(list);
    std::vector<uint8_t> sig;
    if (sign(key.get(), text, &sig) != 0) {
        ERR_clear_error();
        return fail(sign_key, "cannot sign with this key");
    }
    std::string hex(2 * sig.size() + 1, '\0');
    hex_encode(sig.data(), sig.size(), &hex[0]);
    hex.pop_back();
    text += "signature " + hex + "\n";
    const std::string path = dir + "/" SIGNED_LIST_NAME;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(path.c_str(), "cannot create", errno);
    int result = write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (close(fd) != 0) result = -1;
    return result == 0 ? 0 : fail(path.c_str(), "cannot write", errno);
}

int read_public_key_file(const char* path, PublicKey* out) {
    char pem[16384];
    size_t len = 0;
    if (read_small_file(path, pem, sizeof pem, "cannot read the public key", &len) != 0) return -1;
    *out = read_public_key(pem, len);
    ERR_clear_error();
    return *out ? 0 : fail(path, "not an ECDSA P-256 public key in PEM");
}

}  // namespace upgrade
