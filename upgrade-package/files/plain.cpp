#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>

#include <memory>
#include <new>

#include "cipher.h"
#include "file.h"
#include "file_digest.h"
#include "files/files.h"
#include "order.h"
#include "report/report.h"
#include "slices.h"

namespace upgrade {

// One buffer for every file: memory does not grow with the package.
static uint8_t chunk[DECRYPT_CHUNK];

static int read_fail(DecryptRun* run, const char* path, int err) {
    return run_fail(run, path, "cannot read", err);
}

// One thread's part of a file, read through a buffer of its own.
struct Part {
    uint64_t at, end;
    CipherCtx ctx{nullptr, EVP_CIPHER_CTX_free};
    std::unique_ptr<uint8_t[]> buf;
    uint8_t iv[AES_BLOCK_LEN];    // the block before the part, as read to begin it
    uint8_t last[AES_BLOCK_LEN];  // the part's last block, as read
    int result;  // 0, PART_READ, PART_CHANGED, PART_WRITE or PART_CIPHER
    int err;
};
enum { PART_READ = 1, PART_CHANGED, PART_WRITE, PART_CIPHER };

struct Stream {
    DecryptRun* run;
    const char* path;
    int fd, out;
    const char* out_path;
    uint64_t n;
    bool decrypt;        // else only hashed
    uint64_t plain_len;  // what is written of the plaintext
    FileDigest* lanes;   // when the digest is asked for, else null
    unsigned count;
    uint8_t end[2 * AES_BLOCK_LEN];  // the file's end, as read
    Part part[THREADS_MAX];
};

static int pwrite_all(int fd, const uint8_t* buf, size_t len, uint64_t at) {
    while (len > 0) {
        const ssize_t n = pwrite(fd, buf, len, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        buf += n;
        at += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return 0;
}

static int part_fail(Part* p, int result, int err) {
    p->err = err;
    return result;
}

// As on the device: padding off, the checked padding cut off at the end.
static int stream_part(Stream* st, Part* p) {
    size_t got;
    int len;
    for (uint64_t at = p->at; at < p->end; at += got) {
        const size_t want = p->end - at < DECRYPT_CHUNK ? static_cast<size_t>(p->end - at) : DECRYPT_CHUNK;
        if (read_at(st->fd, p->buf.get(), want, static_cast<off_t>(at), &got) != 0)
            return part_fail(p, PART_READ, errno);
        if (got != want) return PART_CHANGED;
        progress_add(got);
        if (st->lanes != nullptr && file_digest_update(st->lanes, at, p->buf.get(), got) != 0) return PART_CIPHER;
        // The end, as read: its bytes may lie in two parts, each keeps its own.
        const size_t span = end_span(st->n);
        for (size_t i = 0; i < span; i++) {
            const uint64_t e = st->n - span + i;
            if (e >= at && e < at + got) st->end[i] = p->buf[e - at];
        }
        // Only the last part, whose last block no part begins with, ends in
        // a read that may be shorter than a block.
        if (at + got == p->end && got >= AES_BLOCK_LEN)
            memcpy(p->last, p->buf.get() + got - AES_BLOCK_LEN, AES_BLOCK_LEN);
        if (!st->decrypt) continue;
        if (EVP_DecryptUpdate(p->ctx.get(), p->buf.get(), &len, p->buf.get(), static_cast<int>(got)) != 1)
            return PART_CIPHER;
        const uint64_t keep_end = at + got < st->plain_len ? at + got : st->plain_len;
        const size_t keep = keep_end > at ? static_cast<size_t>(keep_end - at) : 0;
        if (st->out >= 0 && pwrite_all(st->out, p->buf.get(), keep, at) != 0)
            return part_fail(p, PART_WRITE, errno);
    }
    return 0;
}

static void part_work(void* arg, unsigned i) {
    Stream* st = static_cast<Stream*>(arg);
    st->part[i].result = stream_part(st, &st->part[i]);
}

// A part's cipher begun with the ciphertext block before it, and its buffer.
static int begin_part(DecryptRun* run, Stream* st, Part* p) {
    size_t got = AES_BLOCK_LEN;
    if (p->at > 0 && read_at(st->fd, p->iv, AES_BLOCK_LEN, static_cast<off_t>(p->at - AES_BLOCK_LEN), &got) != 0)
        return part_fail(p, PART_READ, errno);
    if (got != AES_BLOCK_LEN) return PART_CHANGED;
    p->ctx.reset(EVP_CIPHER_CTX_new());
    p->buf.reset(new (std::nothrow) uint8_t[DECRYPT_CHUNK]);
    if (!p->ctx || !p->buf || cbc_begin(p->ctx.get(), run->key->key, p->at > 0 ? p->iv : run->key->iv, 0, 0) != 0)
        return part_fail(p, PART_CIPHER, ENOMEM);
    return 0;
}

// Every part begun, on this thread; -1 at the first that cannot be.
static int begin_parts(DecryptRun* run, Stream* st, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        Part* p = &st->part[i];
        p->at = slice_start(st->n, i, count);
        p->end = slice_start(st->n, i + 1, count);
        p->err = 0;
        if ((p->result = begin_part(run, st, p)) != 0) return -1;
    }
    return 0;
}

// The first part's failure, reported; 0 when every part is done.
static int tell_parts(DecryptRun* run, Stream* st, unsigned count, const char* path, const char* out_path) {
    for (unsigned i = 0; i < count; i++) {
        const Part& p = st->part[i];
        switch (p.result) {
        case 0: continue;
        case PART_READ: return read_fail(run, path, p.err);
        case PART_CHANGED: fault(run, FAULT_CHANGED, path); return -1;
        case PART_WRITE: return run_fail(run, out_path, "cannot write", p.err);
        default: return read_fail(run, path, p.err != 0 ? p.err : EINVAL);
        }
    }
    return 0;
}

// The stream as decrypt_checked reads it: the file read once, each chunk
// hashed, decrypted and written at its place in `out`.
static int read_stream_end(void* io, uint8_t* end, size_t span) {
    Stream* st = static_cast<Stream*>(io);
    size_t got;
    if (read_at(st->fd, end, span, static_cast<off_t>(st->n - span), &got) != 0)
        return read_fail(st->run, st->path, errno);
    if (got == span) return 0;
    fault(st->run, FAULT_CHANGED, st->path);
    return -1;
}

static int stream_pass(void* io, FileDigest* lanes, bool decrypt, uint64_t plain_len) {
    Stream* st = static_cast<Stream*>(io);
    st->lanes = lanes;
    st->decrypt = decrypt;
    st->plain_len = plain_len;
    st->count = slice_count(st->run, st->n);
    if (begin_parts(st->run, st, st->count) == 0) run_slices(st->count, part_work, st);
    return tell_parts(st->run, st, st->count, st->path, st->out_path);
}

static bool stream_as_read(void* io, uint8_t* end) {
    const Stream* st = static_cast<const Stream*>(io);
    if (!slices_chained(st->part, st->count)) return false;
    memcpy(end, st->end, end_span(st->n));
    return true;
}

static int stream_library_failure(void* io) {
    const Stream* st = static_cast<const Stream*>(io);
    return read_fail(st->run, st->path, ENOMEM);
}

int stream_plain(DecryptRun* run, int fd, size_t n, const uint8_t* digest, const char* path, int out,
                 const char* out_path, uint8_t* hashed) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::unique_ptr<Stream> st(new (std::nothrow) Stream{run, path, fd, out, out_path, n, false, 0, nullptr, 0, {}, {}});
    if (!ctx || !st) return read_fail(run, path, ENOMEM);
    const CipherReader reader = {st.get(), ctx.get(), read_stream_end, stream_pass, stream_as_read,
                                 stream_library_failure};
    // The digest costs as much as the decryption: taken only when asked for.
    FileDigest lanes;
    const bool hashing = digest != nullptr || hashed != nullptr;
    size_t last_len;
    return decrypt_checked(run, reader, n, digest, hashing ? &lanes : nullptr, hashed, &last_len, path);
}

int digest_chunks(DecryptRun* run, int fd, uint64_t n, FileDigest* lanes, EVP_MD_CTX* md, bool counted,
                  const char* path) {
    size_t got;
    for (uint64_t at = 0; at < n; at += got) {
        const size_t want = n - at < DECRYPT_CHUNK ? static_cast<size_t>(n - at) : DECRYPT_CHUNK;
        if (read_at(fd, chunk, want, static_cast<off_t>(at), &got) != 0) return read_fail(run, path, errno);
        if (got != want) {
            fault(run, FAULT_CHANGED, path);
            return -1;
        }
        if (counted) progress_add(got);
        if (lanes != nullptr ? file_digest_update(lanes, at, chunk, got) != 0 : EVP_DigestUpdate(md, chunk, got) != 1)
            return read_fail(run, path, ENOMEM);
    }
    return 0;
}

int stream_digest(DecryptRun* run, int fd, size_t n, const uint8_t* digest, const char* path) {
    FileDigest lanes;
    if (file_digest_begin(&lanes, n) != 0) return read_fail(run, path, ENOMEM);
    if (digest_chunks(run, fd, n, &lanes, nullptr, true, path) != 0) return -1;
    uint8_t hashed[FILE_DIGEST_LEN];
    if (file_digest_end(&lanes, hashed) != 0 || memcmp(hashed, digest, FILE_DIGEST_LEN) != 0) {
        fault(run, FAULT_NOT_AS_SIGNED, path);
        return -1;
    }
    return 0;
}

int copy_plain(DecryptRun* run, int fd, const char* path, int out, const char* out_path) {
    size_t got;
    for (off_t at = 0;; at += static_cast<off_t>(got)) {
        if (read_at(fd, chunk, sizeof chunk, at, &got) != 0) return read_fail(run, path, errno);
        if (got == 0) return 0;
        progress_add(got);
        if (write_all(out, chunk, got) != 0) return run_fail(run, out_path, "cannot write", errno);
    }
}

}  // namespace upgrade
