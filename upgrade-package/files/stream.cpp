#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher.h"
#include "file.h"
#include "file_digest.h"
#include "files/files.h"
#include "keys/key_file.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"

namespace upgrade {

// To its end or `size`: a key through a pipe (--key-file <(...), a CI
// secret) may come in several writes, and one read takes only the first.
static int read_small_fd(int fd, const char* path, char* buf, size_t size, const char* what, size_t* len) {
    ssize_t n = 1;
    while (*len < size && (n = read(fd, buf + *len, size - *len)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        *len += static_cast<size_t>(n);
    }
    const int err = errno;
    close(fd);
    return n < 0 ? fail(path, what, err) : 0;
}

int read_small_file(const char* path, char* buf, size_t size, const char* what, size_t* len) {
    *len = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path, what, errno);
    return read_small_fd(fd, path, buf, size, what, len);
}

// Opened without waiting for a writer, then read as usual: a FIFO that
// nobody has open for writing reads as empty at once.
int read_small_file_now(const char* path, char* buf, size_t size, const char* what, size_t* len) {
    *len = 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(path, what, errno);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        close(fd);
        return fail(path, what, err);
    }
    return read_small_fd(fd, path, buf, size, what, len);
}

int read_key_file(const char* path, EncryptKey* out) {
    // Room for any sane layout of the 96 digits; a larger file is not a key file.
    char text[4096];
    size_t len = 0;
    if (read_small_file(path, text, sizeof text, "cannot read the package key file", &len) != 0) return -1;
    const char* why = "too large for a key file";
    if (len < sizeof text && parse_key_file(text, len, out->key, out->iv, &why) == 0) return 0;
    tell_failure_as(CODE_KEY, "package key file " + shown(path) + ": " + why);
    return -1;
}

int write_all(int fd, const uint8_t* buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

static uint8_t in_buf[DECRYPT_CHUNK];
static uint8_t out_buf[DECRYPT_CHUNK + AES_BLOCK_LEN];

// What is hashed of a file on its way into a signed package: a control
// file's SHA-256, or a ciphertext's lanes, whose length is known before the
// first byte from the source's size. `at` counts the bytes hashed.
struct Hashed {
    EVP_MD_CTX* md;
    FileDigest* lanes;
    uint64_t at;
};

// Writes `n` bytes to out, hashed on the way.
static int put(int out, Hashed* h, const uint8_t* data, size_t n, const char* src, const char* dst) {
    if (h->lanes != nullptr && n > h->lanes->len - h->at) return fail_as(CODE_PACKAGE, src, "changed while read");
    if (h->md != nullptr && EVP_DigestUpdate(h->md, data, n) != 1) return fail_as(CODE_HOST, src, "cannot be signed");
    if (h->lanes != nullptr && file_digest_update(h->lanes, h->at, data, n) != 0) return fail_as(CODE_HOST, src, "cannot be signed");
    h->at += n;
    return write_all(out, data, n) == 0 ? 0 : fail_as(CODE_OUTPUT, dst, "cannot write", errno);
}

// Streams in to out a chunk at a time, through the cipher when there is one.
// A source that is not `size` bytes to its end was changed while it was read
// (cut or grown by another process): what was written is no file's.
static int transfer(int in, uint64_t size, int out, EVP_CIPHER_CTX* ctx, Hashed* h, const char* src,
                    const char* dst) {
    int got;
    for (uint64_t total = 0;;) {
        ssize_t n = read(in, in_buf, sizeof in_buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_as(CODE_HOST, src, "cannot read", errno);
        if (n == 0 && total != size) return fail_as(CODE_PACKAGE, src, "changed while read");
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        progress_add(static_cast<uint64_t>(n));
        const uint8_t* data = in_buf;
        got = static_cast<int>(n);
        if (ctx != nullptr) {
            if (EVP_EncryptUpdate(ctx, out_buf, &got, in_buf, got) != 1)
                return fail_as(CODE_HOST, src, "cannot be encrypted");
            data = out_buf;
        }
        if (put(out, h, data, static_cast<size_t>(got), src, dst) != 0) return -1;
    }
    if (ctx == nullptr) return 0;
    if (EVP_EncryptFinal_ex(ctx, out_buf, &got) != 1) return fail_as(CODE_HOST, src, "cannot be encrypted");
    return put(out, h, out_buf, static_cast<size_t>(got), src, dst);
}

// The length and digest of what was written, for the signed list.
static int finish_digest(Hashed* h, SignedFile* signed_out, const char* src) {
    signed_out->len = h->at;
    if (h->lanes != nullptr) {
        if (h->at != h->lanes->len) return fail_as(CODE_PACKAGE, src, "changed while read");
        return file_digest_end(h->lanes, signed_out->digest) == 0 ? 0 : fail_as(CODE_HOST, src, "cannot be signed");
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(h->md, signed_out->digest, &len) == 1 && len == FILE_DIGEST_LEN
               ? 0
               : fail_as(CODE_HOST, src, "cannot be signed");
}

// The output is this user's, whoever owned the source: a set-id bit of
// another user's file would become this user's set-id program (root's, when
// root packs a tree that another user may write), as cp would make it
// without -p. A packager who wants one makes the source this user's.
mode_t output_mode(const struct stat& st, const char* src) {
    const mode_t mode = st.st_mode & 07777;
    mode_t dropped = 0;
    if (st.st_uid != geteuid()) dropped = S_ISUID | S_ISGID;
    else if (st.st_gid != getegid()) dropped = S_ISGID;
    if ((mode & dropped) == 0) return mode;
    warn(src, "set-id bits dropped: the file's owner or group is not the output's (make it this user's to keep them)");
    return mode & ~dropped;
}

int write_package_file(int in, const struct stat& st, const char* src, const Partial& to, const std::string& rel,
                       const EncryptKey* key, const uint8_t* trailer, size_t trailer_len, SignedFile* signed_out) {
    const std::string shown_dst = to.shown_path(rel);
    const char* dst = shown_dst.c_str();
    CipherCtx ctx(nullptr, EVP_CIPHER_CTX_free);
    DigestCtx md = new_digest(signed_out != nullptr && key == nullptr);
    FileDigest lanes;
    Hashed hashed = {md.get(), nullptr, 0};
    if (signed_out != nullptr && key == nullptr && (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1))
        return fail_as(CODE_HOST, src, "cannot be signed");
    if (signed_out != nullptr && key != nullptr) {
        // PKCS#7 pads every plaintext to the next whole block.
        const uint64_t cipher_len = (static_cast<uint64_t>(st.st_size) / AES_BLOCK_LEN + 1) * AES_BLOCK_LEN;
        if (file_digest_begin(&lanes, cipher_len) != 0) return fail_as(CODE_HOST, src, "cannot be signed");
        hashed.lanes = &lanes;
    }
    if (key != nullptr) {
        ctx.reset(EVP_CIPHER_CTX_new());
        if (!ctx || cbc_begin(ctx.get(), key->key, key->iv, 1, 1) != 0)
            return fail_as(CODE_HOST, src, "the cipher cannot be started");
    }
    int out = openat(to.fd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return fail_as(CODE_OUTPUT, dst, "cannot create", errno);
    const mode_t mode = output_mode(st, src);
    int result = transfer(in, static_cast<uint64_t>(st.st_size), out, ctx.get(), &hashed, src, dst);
    if (result == 0 && write_all(out, trailer, trailer_len) != 0) result = fail_as(CODE_OUTPUT, dst, "cannot write", errno);
    if (result == 0 && signed_out != nullptr) {
        signed_out->kind = key != nullptr ? ENTRY_FILE : ENTRY_CONTROL;
        signed_out->mode = mode;
        result = finish_digest(&hashed, signed_out, src);
    }
    if (result == 0 && fchmod(out, mode) != 0) result = fail_as(CODE_OUTPUT, dst, "cannot set its mode", errno);
    if (close(out) != 0 && result == 0) result = fail_as(CODE_OUTPUT, dst, "cannot write", errno);
    return result;
}

}  // namespace upgrade
