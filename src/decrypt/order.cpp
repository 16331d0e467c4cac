#include "order.h"

#include <string.h>

#include <openssl/err.h>

#include "cipher.h"
#include "package_format.h"

namespace upgrade {

static int refused(DecryptRun* run, Fault f, const char* path) {
    fault(run, f, path);
    return -1;
}

int decrypt_checked(DecryptRun* run, const CipherReader& reader, size_t n, const uint8_t* digest,
                    FileDigest* lanes, uint8_t* hashed, size_t* last_len, const char* path) {
    // A digest is compared or given back only where it was taken.
    if ((digest != nullptr || hashed != nullptr) && lanes == nullptr) return reader.library_failure(reader.io);
    const size_t span = end_span(n);
    uint8_t end[2 * AES_BLOCK_LEN];
    if (reader.read_end(reader.io, end, span) != 0) return -1;
    // Padding depends on the end alone: a wrong key, a wrong length or a
    // corrupt end shows before a byte is decrypted. The library's reason
    // stays queued for the fault's report.
    const bool end_ok = check_end(reader.check, run->key->key, run->key->iv, end, n, last_len) == 0;
    if (!end_ok && digest == nullptr) return refused(run, end_fault(n), path);

    if (lanes != nullptr && file_digest_begin(lanes, n) != 0) return reader.library_failure(reader.io);
    const uint64_t plain_len = end_ok ? n - AES_BLOCK_LEN + *last_len : 0;
    if (reader.pass(reader.io, lanes, end_ok, plain_len) != 0) return -1;
    uint8_t got[FILE_DIGEST_LEN];
    if (lanes != nullptr && file_digest_end(lanes, got) != 0) return reader.library_failure(reader.io);
    if (digest != nullptr && memcmp(got, digest, FILE_DIGEST_LEN) != 0) {
        ERR_clear_error();
        return refused(run, FAULT_NOT_AS_SIGNED, path);
    }
    if (!end_ok) return refused(run, end_fault(n), path);  // verified: the maker's key is another

    // Another process may have written the file between the reads: the end
    // checked first and the slices' first blocks must be the bytes hashed.
    size_t last_read;
    if (reader.as_read != nullptr &&
        (!reader.as_read(reader.io, end) ||
         check_end(reader.check, run->key->key, run->key->iv, end, n, &last_read) != 0 || last_read != *last_len)) {
        ERR_clear_error();
        return refused(run, FAULT_CHANGED, path);
    }
    if (hashed != nullptr) memcpy(hashed, got, FILE_DIGEST_LEN);
    return 0;
}

}  // namespace upgrade
