// The one order of checks that turns a package file's ciphertext into
// verified plaintext, whichever reader holds its bytes: the device's mapping
// (an unsigned file, decrypted where it lies), the device's copy (a signed
// file, decrypted into the device's own tree) and the host tool's stream
// (verify, extract, sign). A reader supplies only its I/O; every verdict on
// the bytes is reached in decrypt_checked, in this order:
//   1. the end (the last block and the one before it) decrypts with good
//      padding; if not, an unsigned file is refused at once for it;
//   2. one pass over every byte, in slices: hashed when a digest is wanted,
//      decrypted only when the end checked;
//   3. a digest that is not the signed list's: FAULT_NOT_AS_SIGNED;
//   4. an end that did not check, on a file now verified: its end fault;
//   5. what was decrypted is what was hashed and checked: each slice began
//      with the block the slice before it read, and the end the pass read
//      checks to the same length (else FAULT_CHANGED).
#pragma once

#include <string.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "decrypt.h"
#include "file_digest.h"
#include "package_format.h"

namespace upgrade {

// One reader's I/O on one file of `n` bytes of ciphertext. Each call reports
// its own failures (a read, a write, a file cut short) and returns -1.
struct CipherReader {
    void* io;  // the reader's state, passed back to each call
    // The end's cipher, the reader's: decrypt_checked owns no resource, so
    // that the device's bus-error handler may jump out of it.
    EVP_CIPHER_CTX* check;
    // The last end_span(n) bytes of the ciphertext into `end`. 0, or -1.
    int (*read_end)(void* io, uint8_t* end, size_t span);
    // Every byte read once: fed to `lanes` unless it is null; when `decrypt`
    // (the end checked), decrypted too, the plaintext being `plain_len`
    // bytes. 0, or -1.
    int (*pass)(void* io, FileDigest* lanes, bool decrypt, uint64_t plain_len);
    // After the pass: false when a slice began with another block than the
    // slice before it read; else true, with the end the pass read in `end`.
    // Null where the pass decrypted the very bytes whose end was checked.
    bool (*as_read)(void* io, uint8_t* end);
    // The crypto library could not begin or end a digest: reported, -1.
    int (*library_failure)(void* io);
};

// For a reader's as_read: each slice began with the ciphertext block the
// slice before it read last (`iv` and `last` of each, in order).
template <typename Slice>
bool slices_chained(const Slice* slices, unsigned count) {
    for (unsigned i = 1; i < count; i++)
        if (memcmp(slices[i].iv, slices[i - 1].last, AES_BLOCK_LEN) != 0) return false;
    return true;
}

// The file checked and decrypted in the order above. `lanes`, when not null,
// takes the digest of the bytes read: compared with `digest` when that is
// not null (a signed file), and given back in `hashed` when that is not
// null. 0 with the last block's plaintext length in *last_len, or -1 with
// the fault reported and counted.
int decrypt_checked(DecryptRun* run, const CipherReader& reader, size_t n, const uint8_t* digest,
                    FileDigest* lanes, uint8_t* hashed, size_t* last_len, const char* path);

}  // namespace upgrade
