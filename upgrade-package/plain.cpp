#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cipher.h"
#include "file.h"
#include "package.h"

namespace upgrade {

// One buffer for every file: memory does not grow with the package.
static uint8_t chunk[DECRYPT_CHUNK];

static int read_full(int fd, uint8_t* buf, size_t len, off_t at, size_t* got) {
    *got = 0;
    while (*got < len) {
        ssize_t n = pread(fd, buf + *got, len - *got, at + static_cast<off_t>(*got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return 0;
}

static int read_fail(DecryptRun* run, const char* path, int err) {
    run->faults++;
    return fail(path, "cannot read", err);
}

static int check_digest(DecryptRun* run, EVP_MD_CTX* md, const uint8_t* digest, const char* path) {
    uint8_t got[DIGEST_LEN];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, got, &len) == 1 && len == DIGEST_LEN && memcmp(got, digest, DIGEST_LEN) == 0)
        return 0;
    fault(run, FAULT_NOT_AS_SIGNED, path);
    return -1;
}

static int changed(DecryptRun* run, const char* path) {
    fault(run, FAULT_CHANGED, path);
    return -1;
}

int stream_plain(DecryptRun* run, int fd, size_t n, const uint8_t* digest, const char* path, int out,
                 const char* out_path) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    DigestCtx md = new_digest(digest != nullptr);
    if (!ctx || (digest != nullptr && (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)))
        return read_fail(run, path, ENOMEM);
    uint8_t end[2 * AES_BLOCK_LEN];
    size_t got, last_len;
    const size_t span = end_span(n);
    if (read_full(fd, end, span, static_cast<off_t>(n - span), &got) != 0) return read_fail(run, path, errno);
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
        if (read_full(fd, chunk, want, static_cast<off_t>(at), &got) != 0) return read_fail(run, path, errno);
        if (got != want) return changed(run, path);
        if (md && EVP_DigestUpdate(md.get(), chunk, got) != 1) return read_fail(run, path, EINVAL);
        if (EVP_DecryptUpdate(ctx.get(), chunk, &len, chunk, static_cast<int>(got)) != 1)
            return read_fail(run, path, EINVAL);
        const size_t keep = at + got <= plain_len ? got : plain_len > at ? plain_len - at : 0;
        if (out >= 0 && write_all(out, chunk, keep) != 0) {
            run->faults++;
            return fail(out_path, "cannot write", errno);
        }
    }
    if (md && check_digest(run, md.get(), digest, path) != 0) return -1;
    if (!end_ok) {
        fault(run, end_fault(n), path);
        return -1;
    }
    return 0;
}

int copy_plain(DecryptRun* run, int fd, const char* path, int out, const char* out_path) {
    size_t got;
    for (off_t at = 0;; at += static_cast<off_t>(got)) {
        if (read_full(fd, chunk, sizeof chunk, at, &got) != 0) return read_fail(run, path, errno);
        if (got == 0) return 0;
        if (write_all(out, chunk, got) != 0) {
            run->faults++;
            return fail(out_path, "cannot write", errno);
        }
    }
}

// A package may come without a flash image: the device then says that it
// cannot open one, and goes on. That is no fault of the package.
int read_package(DecryptRun* run) {
    const std::string flash = std::string(run->root) + "/" FLASH_IMAGE_NAME;
    struct stat st;
    int result = decrypt_tree(run);
    if (lstat(flash.c_str(), &st) == 0 || errno != ENOENT) decrypt_file(run, FLASH_IMAGE_NAME);
    tell_signed_absent(run);
    return result;
}

}  // namespace upgrade
