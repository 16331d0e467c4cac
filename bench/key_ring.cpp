// What a ring of keys costs the device against one key: reading the ring
// built into the program and checking a list signed by its last key, as a
// signed device does once per upgrade, for a list of the sample's size and
// one of 10,000 files.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <openssl/ec.h>
#include <openssl/pem.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.h"
#include "signed_list.h"

using namespace upgrade;

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void fail(const char* what) {
    fprintf(stderr, "bench: %s\n", what);
    exit(1);
}

PublicKey new_key() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
        // The curve by its name, as openssl's command writes keys (1.0.2
        // would write its parameters out).
        EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1)
        fail("key");
    return PublicKey(key, EVP_PKEY_free);
}

std::string public_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    char* data = nullptr;
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) fail("pem");
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// `entries` files, signed by `key`.
std::string signed_list_text(EVP_PKEY* key, int entries) {
    uint8_t id[KEY_ID_LEN];
    if (key_id(key, id) != 0) fail("key id");
    std::string text = list_head(id, "cam-x1", "2.4.9");
    const SignedFile file{ENTRY_FILE, 0644, 4112, {}, false, false};
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; i++) lines.push_back(signed_line("setup/f" + std::to_string(i), file));
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) text += line;
    DigestCtx ctx = new_digest();
    size_t len = 0;
    std::vector<uint8_t> sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        fail("sign");
    sig.resize(len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1) fail("sign");
    std::string hex(2 * len + 1, '\0');
    hex_encode(sig.data(), len, &hex[0]);
    hex.pop_back();
    return text + "signature " + hex + "\n";
}

// Microseconds for the ring read and the list checked, `rounds` times.
double check_time(const std::string& ring_pem, const std::string& text, int rounds) {
    const double start = now();
    for (int i = 0; i < rounds; i++) {
        KeyRing ring;
        SignedList list;
        ListTarget target;
        ListFault why;
        if (read_key_ring(ring_pem.data(), ring_pem.size(), &ring) != 0 ||
            parse_signed_list(text.data(), text.size(), ring, &list, &target, &why) != 0)
            fail("the list does not check");
    }
    return (now() - start) / rounds * 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

void key_ring_table(int runs) {
    std::vector<PublicKey> keys;
    std::string ring8;
    for (int i = 0; i < 8; i++) {
        keys.push_back(new_key());
        ring8 += public_pem(keys.back().get());
    }
    const std::string ring1 = public_pem(keys.back().get());
    printf("| list | ring of 1, µs | ring of 8, µs | 8 vs 1 |\n|---|---|---|---|\n");
    for (int entries : {12, 10000}) {
        const std::string text = signed_list_text(keys.back().get(), entries);
        const int rounds = entries < 100 ? 200 : 5;
        std::vector<double> ones, eights;
        for (int r = 0; r < runs; r++) {  // in turns, so that neither always runs second
            ones.push_back(check_time(r % 2 == 0 ? ring1 : ring8, text, rounds));
            eights.push_back(check_time(r % 2 == 0 ? ring8 : ring1, text, rounds));
            if (r % 2 != 0) std::swap(ones.back(), eights.back());
        }
        const double one = median(ones), eight = median(eights);
        printf("| %d files | %.0f | %.0f | %.2f |\n", entries, one, eight, eight / one);
    }
}
