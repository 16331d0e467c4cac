/*
 * Turns one AES-CBC file into plaintext, or copies a file as it stands, through a static buffer
 * that both routines share, so two calls must not overlap. Decryption reads the end first to learn
 * the plaintext's length, then makes one pass from the start that hashes, decrypts and writes. A
 * failure is told to the run before -1 is returned. Output is written before the digest is
 * compared, so it counts only after a return of 0.
 */
#include <errno.h>
#include <unistd.h>


#include "cipher.h"
#include "file.h"
#include "package.h"

namespace upgrade {

// One buffer for every file: memory does not grow with the package.
static uint8_t chunk[DECRYPT_CHUNK];

static int read_fail(DecryptRun* run, const char* path, int err) {
    return run_fail(run, path, "cannot read", err);
}

static int changed(DecryptRun* run, const char* path) {
    fault(run, FAULT_CHANGED, path);
    return -1;
}

// A null `digest` leaves out the hashing; a negative `out` writes nothing and makes this a check
// alone.
int stream_plain(DecryptRun* run, int fd, size_t n, const uint8_t* digest, const char* path, int out,
                 const char* out_path) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    DigestCtx md = new_digest(digest != nullptr);
    if (!ctx || (digest != nullptr && (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)))
        return read_fail(run, path, ENOMEM);
    uint8_t end[2 * AES_BLOCK_LEN];
    size_t got, last_len;
    const size_t span = end_span(n);
    if (read_at(fd, end, span, static_cast<off_t>(n - span), &got) != 0) return read_fail(run, path, errno);
    if (got != span) return changed(run, path);
    // The device checks a signed file's digest before its end: so are the
    // faults told here, after the one pass that takes the digest.
    const bool end_ok = check_end(ctx.get(), run->key->key, run->key->iv, end, n, &last_len) == 0;
    if (!end_ok && !md) {
        fault(run, end_fault(n), path);
        return -1;
    }
    // As on the device: padding off, the checked padding cut off at the end.
    const size_t plain_len = end_ok ? n - AES_BLOCK_LEN + last_len : 0;
    if (cbc_begin(ctx.get(), run->key->key, run->key->iv, 0, 0) != 0) return read_fail(run, path, EINVAL);
    int len;
    for (size_t at = 0; at < n; at += got) {
        const size_t want = n - at < sizeof chunk ? n - at : sizeof chunk;
        if (read_at(fd, chunk, want, static_cast<off_t>(at), &got) != 0) return read_fail(run, path, errno);
        if (got != want) return changed(run, path);
        // Hashed before the decryption, which overwrites the ciphertext in place.
        if (md && EVP_DigestUpdate(md.get(), chunk, got) != 1) return read_fail(run, path, EINVAL);
        if (EVP_DecryptUpdate(ctx.get(), chunk, &len, chunk, static_cast<int>(got)) != 1)
            return read_fail(run, path, EINVAL);
        // Cuts off the padding: with n 48 and last_len 5, plain_len is 37, so a piece of 16 bytes
        // at 32 keeps 5. After a bad end plain_len is 0 and no piece keeps a byte.
        const size_t keep = at + got <= plain_len ? got : plain_len > at ? plain_len - at : 0;
        if (out >= 0 && write_all(out, chunk, keep) != 0) return run_fail(run, out_path, "cannot write", errno);
    }
    if (md && digest_is(md.get(), digest) != 0) {
        fault(run, FAULT_NOT_AS_SIGNED, path);
        return -1;
    }
    if (!end_ok) {
        fault(run, end_fault(n), path);
        return -1;
    }
    return 0;
}

int copy_plain(DecryptRun* run, int fd, const char* path, int out, const char* out_path) {
    size_t got;
    for (off_t at = 0;; at += static_cast<off_t>(got)) {
        if (read_at(fd, chunk, sizeof chunk, at, &got) != 0) return read_fail(run, path, errno);
        // The end is where a read gives nothing: no expected length is taken, so a change of size
        // is not told as FAULT_CHANGED.
        if (got == 0) return 0;
        if (write_all(out, chunk, got) != 0) return run_fail(run, out_path, "cannot write", errno);
    }
}

}  // namespace upgrade
