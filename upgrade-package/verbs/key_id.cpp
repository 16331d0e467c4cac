#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

#include "files/files.h"
#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"
#include "verbs/verbs.h"

namespace upgrade {

// key-id: which keys a device build trusts, and which one signed a package
// (verify reports the list's signing_key): each key's id, as the list and
// the device name it, the SHA-256 of its public half in DER.

// "ID  KEY", as sha256sum prints a digest; under --json an entry of the
// document's keys.
static void print_id(const uint8_t id[KEY_ID_LEN], const char* where, Report* report) {
    if (report->json)
        report->doc["keys"].push_back({{"key", where}, {"id", hex_string(id, KEY_ID_LEN)}, {"error", nullptr}});
    else
        printf("%s  %s\n", hex_string(id, KEY_ID_LEN).c_str(), shown(where).c_str());
}

// The file holds public keys (a ring) when it begins as one does.
static bool holds_public_keys(const char* path) {
    static const char BEGIN[] = "-----BEGIN PUBLIC KEY-----";
    char head[sizeof BEGIN - 1];
    size_t len = 0;
    return read_small_file(path, head, sizeof head, "cannot read the key", &len) == 0 && len == sizeof head &&
           memcmp(head, BEGIN, sizeof head) == 0;
}

// A public key in DER, as a token or a key service exports one: 1 with its
// id, 0 when the file holds something else (it is read as a PEM key then),
// -1 when it cannot be read (reported).
static int der_public_key(const char* path, uint8_t id[KEY_ID_LEN]) {
    static uint8_t der[4096];
    size_t len = 0;
    if (read_small_file(path, reinterpret_cast<char*>(der), sizeof der, "cannot read the key", &len) != 0)
        return -1;
    if (len == sizeof der) return 0;
    const uint8_t* at = der;
    PublicKey key(d2i_PUBKEY(nullptr, &at, static_cast<long>(len)), EVP_PKEY_free);
    ERR_clear_error();
    return key && at == der + len && is_p256(key.get()) && key_id(key.get(), id) == 0;
}

static int print_one(const char* key, const std::string* pass, const char* module, Report* report) {
    uint8_t id[KEY_ID_LEN];
    const int der = is_token_uri(key) ? 0 : der_public_key(key, id);
    if (der < 0) return -1;
    if (der == 1) {
        print_id(id, key, report);
        return 0;
    }
    if (!is_token_uri(key) && holds_public_keys(key)) {
        KeyRing ring;
        if (read_key_ring_file(key, &ring) != 0) return -1;
        for (const TrustedKey& k : ring) print_id(k.id, key, report);
        return 0;
    }
    PrivateKey found =
        is_token_uri(key) ? read_token_key(key, pass, module, true) : read_private_key(key, pass, module);
    if (!found) return -1;
    if (key_id(found.get(), id) != 0) return fail_as(CODE_KEY, uri_for_messages(key).c_str(), "not an ECDSA P-256 key a device takes");
    print_id(id, uri_for_messages(key).c_str(), report);
    return 0;
}

int print_key_ids(int count, char** keys, const char* pass_source, const char* module, const char* device,
                  Report* report) {
    std::string pass;
    if (pass_source != nullptr && read_passphrase(pass_source, &pass) != 0) return EXIT_USAGE;
    int status = 0;
    report->doc["keys"] = Json::array();
    DeviceBuild build;
    if (device != nullptr && read_device_build(device, &build) != 0) {
        OPENSSL_cleanse(&pass[0], pass.size());
        return EXIT_USAGE;
    }
    for (const TrustedKey& k : build.ring) print_id(k.id, device, report);
    for (int i = 0; i < count; i++) {
        if (print_one(keys[i], pass_source != nullptr ? &pass : nullptr, module, report) == 0) continue;
        status = EXIT_USAGE;
        report->doc["keys"].push_back({{"key", uri_for_messages(keys[i])}, {"id", nullptr}, {"error", report->error}});
    }
    OPENSSL_cleanse(&pass[0], pass.size());
    return status;
}

}  // namespace upgrade
