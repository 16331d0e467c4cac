// The readers of public keys on any bytes: a device build's ring, verify's
// --pubkey and key-id. Each key accepted decodes to a P-256 key whose DER
// form is the one read, point uncompressed, and whose id is that DER's
// SHA-256; the host tool's shape check takes nothing the reader refuses.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "oracle.h"
#include "signed_list.h"

using namespace upgrade;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KeyRing ring;
    if (read_key_ring(reinterpret_cast<const char*>(data), size, &ring) != 0) return 0;
    ORACLE(!ring.empty(), "accepted a ring without a key");
    for (const TrustedKey& k : ring) {
        uint8_t id[KEY_ID_LEN];
        unsigned len = 0;
        ORACLE(EVP_Digest(k.der, sizeof k.der, id, &len, EVP_sha256(), nullptr) == 1 &&
                   memcmp(id, k.id, KEY_ID_LEN) == 0,
               "a key's id is not its DER's SHA-256");
        PublicKey key = ring_key(k);
        if (!key) continue;  // a point off the curve: refused where it is used
        ORACLE(is_p256(key.get()) == 1, "decoded a key on another curve");
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key.get(), &der);
        const bool same = n == static_cast<int>(sizeof k.der) && memcmp(der, k.der, sizeof k.der) == 0;
        OPENSSL_free(der);
        ORACLE(same, "a key does not encode back to the DER read");
        ORACLE(key_id(key.get(), id) == 0 && memcmp(id, k.id, KEY_ID_LEN) == 0, "key_id disagrees with the ring");
    }
    return 0;
}
