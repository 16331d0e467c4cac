// What sign --signature reads, on any bytes: a DER ECDSA signature is taken
// only in its one strict spelling, a sequence of two positive minimal
// INTEGERs and nothing after it, checked here by hand.
#include <cstdint>
#include <cstring>

#include "oracle.h"
#include "signed_list.h"

using namespace upgrade;

namespace {

// One INTEGER at `at`, with a length in one byte (a P-256 value needs no
// more): positive, and minimal.
bool integer(const uint8_t*& at, const uint8_t* end) {
    if (end - at < 2 || at[0] != 0x02 || at[1] == 0 || at[1] > 0x7f || end - at - 2 < at[1]) return false;
    const uint8_t* v = at + 2;
    const size_t len = at[1];
    if (v[0] & 0x80) return false;                        // negative
    if (len > 1 && v[0] == 0 && !(v[1] & 0x80)) return false;  // a leading zero not needed
    at = v + len;
    return true;
}

bool strict_der(const uint8_t* der, size_t len) {
    if (len < 2 || der[0] != 0x30 || der[1] > 0x7f || der[1] != len - 2) return false;
    const uint8_t* at = der + 2;
    const uint8_t* end = der + len;
    return integer(at, end) && integer(at, end) && at == end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!is_der_signature(data, size)) return 0;
    ORACLE(size <= ECDSA_P256_SIG_MAX, "accepted a signature longer than P-256 makes");
    ORACLE(strict_der(data, size), "accepted a signature that is not strict DER");
    return 0;
}
