// The signed list's reader on any bytes, as a device meets them: its head
// (format, key, compatible, version) is read before the signature is
// checked. Each input is read twice: as it is, which must be refused
// without a crash unless a signature in it verifies; then with a signature
// line of the target's own key added, so that the entries' reader is
// reached too. Accepted, the list is written back byte for byte from what
// the reader gave: its head, then its lines in order.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "oracle.h"
#include "keys/keys.h"
#include "signed_list.h"

using namespace upgrade;

namespace {

EVP_PKEY* signer;
KeyRing ring;

// A fixed P-256 key, made for this target alone: every run, and the
// committed corpus, name the same id.
const char FIXED_KEY[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\n"
    "AwEHoUQDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8\n"
    "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n"
    "-----END EC PRIVATE KEY-----\n";

EVP_PKEY* fixed_key() {
    BIO* in = BIO_new_mem_buf(FIXED_KEY, sizeof FIXED_KEY - 1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    return key;
}

std::string signature_line(const std::string& text) {
    EVP_MD_CTX* md = EVP_MD_CTX_create();
    std::vector<uint8_t> sig(ECDSA_P256_SIG_MAX);
    size_t len = sig.size();
    ORACLE(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, signer) == 1 &&
               EVP_DigestSignUpdate(md, text.data(), text.size()) == 1 &&
               EVP_DigestSignFinal(md, sig.data(), &len) == 1,
           "the target's key does not sign");
    EVP_MD_CTX_destroy(md);
    std::string hex(2 * len + 1, '\0');
    hex_encode(sig.data(), len, &hex[0]);
    hex.pop_back();
    return "signature " + hex + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signer = fixed_key();
    if (signer == nullptr) return 1;
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(signer, &der);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    std::vector<unsigned char> b64(4 * ((len + 2) / 3) + 1);
    EVP_EncodeBlock(b64.data(), der, len);
    OPENSSL_free(der);
    std::string text(reinterpret_cast<char*>(b64.data()));
    for (size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + "\n";
    pem += "-----END PUBLIC KEY-----\n";
    return read_key_ring(pem.data(), pem.size(), &ring) == 0 && ring.size() == 1 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    SignedList list;
    ListTarget target;
    ListFault why;
    parse_signed_list(input.data(), input.size(), ring, &list, &target, &why);

    const std::string text = input + signature_line(input);
    list.clear();
    if (parse_signed_list(text.data(), text.size(), ring, &list, &target, &why) != 0) {
        ORACLE(why == LIST_MALFORMED || why == LIST_OLD_VERSION || why == LIST_NEWER_FORMAT ||
                   why == LIST_UNKNOWN_KEY || why == LIST_FORGED,
               "refused for a reason a list's text cannot have");
        ORACLE(why != LIST_NEWER_FORMAT || target.format > SIGNED_LIST_FORMAT, "a newer format without its number");
        return 0;
    }
    ORACLE(memcmp(target.key_id, ring[0].id, KEY_ID_LEN) == 0, "accepted a list naming another key");
    ORACLE(signed_list_text(list, list_head(target.key_id, target.compatible, target.version)) == input,
           "an accepted list does not write back as it was read");
    return 0;
}
