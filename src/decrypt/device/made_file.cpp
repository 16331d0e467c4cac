// A signed file on the device: each slice read once, a chunk at a time, into
// its thread's own buffer, hashed there, decrypted there and written into the
// device's own copy (made.cpp). Whatever the front end does to its file
// meanwhile is neither hashed nor decrypted, and no page of its file is ever
// written. Its pages are freed as they are read, so the RAM disk holds the
// package once, plus the chunks in flight; unless the front end holds its
// file's lock against the punch (free_read).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <openssl/err.h>

#include "cipher.h"
#include "device_decrypt.h"
#include "file.h"
#include "file_digest.h"
#include "messages.h"
#include "package_format.h"
#include "slices.h"

namespace upgrade {

enum { SLICE_DONE, SLICE_FAILED, SLICE_SHORT, SLICE_WRITE };

struct MadeSlice {
    size_t at, end;               // its bytes of the ciphertext
    uint8_t iv[AES_BLOCK_LEN];    // the ciphertext block before it, as read first
    uint8_t last[AES_BLOCK_LEN];  // its last block, as hashed
    CipherCtx ctx{nullptr, EVP_CIPHER_CTX_free};
    int result, err;
};

struct MadeFile {
    std::atomic<uint32_t>* punched_us;  // the run's time in punches (free_read)
    int in, out;
    size_t n;      // ciphertext
    size_t punch;  // the front end's pages are freed in whole units of this
    unsigned count;
    MadeSlice slice[THREADS_MAX];
    FileDigest lanes;
    uint8_t end[2 * AES_BLOCK_LEN];  // the file's end, as hashed
};

static int write_at(int fd, const uint8_t* buf, size_t len, off_t at) {
    for (size_t done = 0; done < len;) {
        const ssize_t n = pwrite(fd, buf + done, len - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

static int read_whole(int fd, uint8_t* buf, size_t len, size_t at) {
    size_t got;
    if (read_at(fd, buf, len, static_cast<off_t>(at), &got) != 0) return -1;
    if (got == len) return 0;
    errno = 0;  // shorter than it was: cut by its owner
    return -1;
}

static int slice_fails(MadeSlice* s, int result) {
    s->err = errno;
    return result;
}

// A punch takes the file's lock, and the front end owns the file: calls of
// its own on the lock (fallocate over and over, from many processes) each
// wait ahead of the punch, which then waits for them all, and a file has a
// punch for every chunk. Once the run's punches took this long in all, it
// frees no more of the front end's pages: they stay until their file goes.
// Unhindered, a 64 MiB image's punches take some milliseconds.
static const uint32_t PUNCH_BUDGET_US = 1000 * 1000;

// In 64 bits: a 32-bit long holds the clock's microseconds for 35 minutes.
static int64_t since_us(const struct timespec& began) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - began.tv_sec) * 1000000 + (now.tv_nsec - began.tv_nsec) / 1000;
}

// Read, so the front end's copy need not keep it: freed where the file
// system can, else it stays until its file goes. In whole units of its
// pages: part of a huge page would be split off, or zeroed in place.
static void free_read(const MadeFile* f, size_t* from, size_t to) {
    if (to <= *from) return;
    if (f->punched_us->load(std::memory_order_relaxed) < PUNCH_BUDGET_US) {
        struct timespec began;
        clock_gettime(CLOCK_MONOTONIC, &began);
        fallocate(f->in, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(*from),
                  static_cast<off_t>(to - *from));
        // Each at most the budget: the sum of the threads' stays in 32 bits.
        const int64_t took = since_us(began);
        f->punched_us->fetch_add(took < PUNCH_BUDGET_US ? static_cast<uint32_t>(took) : PUNCH_BUDGET_US,
                                 std::memory_order_relaxed);
    }
    *from = to;
}

static int copy_slice(MadeFile* f, MadeSlice* s, uint8_t* chunk) {
    const size_t span = end_span(f->n);
    size_t freed = s->at;
    int got;
    for (size_t at = s->at, len; at < s->end; at += len) {
        len = s->end - at < SIGNED_CHUNK ? s->end - at : SIGNED_CHUNK;
        if (read_whole(f->in, chunk, len, at) != 0) return slice_fails(s, SLICE_SHORT);
        // The end, as hashed: its bytes may lie in two slices, each copies its own.
        for (size_t i = 0; i < span; i++) {
            const size_t e = f->n - span + i;
            if (e >= at && e < at + len) f->end[i] = chunk[e - at];
        }
        if (at + len == s->end) memcpy(s->last, chunk + len - AES_BLOCK_LEN, AES_BLOCK_LEN);
        if (file_digest_update(&f->lanes, at, chunk, len) != 0 ||
            EVP_DecryptUpdate(s->ctx.get(), chunk, &got, chunk, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(got) != len)
            return slice_fails(s, SLICE_FAILED);
        if (write_at(f->out, chunk, len, static_cast<off_t>(at)) != 0) return slice_fails(s, SLICE_WRITE);
        free_read(f, &freed, (at + len) / f->punch * f->punch);
    }
    free_read(f, &freed, s->end);
    return SLICE_DONE;
}

// The chunk buffer on the slice's own thread, out of the caller's frame.
__attribute__((noinline)) static void copy_work(void* arg, unsigned i) {
    uint8_t chunk[SIGNED_CHUNK];
    MadeFile* f = static_cast<MadeFile*>(arg);
    f->slice[i].result = copy_slice(f, &f->slice[i], chunk);
}

// Each slice's cipher begun with the ciphertext block before it, read once
// here; the slice before must hash that very block.
static int begin_copy(MadeFile* f, const PackageKey* key, unsigned count) {
    f->count = count;
    for (unsigned i = 0; i < count; i++) {
        MadeSlice* s = &f->slice[i];
        s->at = static_cast<size_t>(slice_start(f->n, i, count));
        s->end = static_cast<size_t>(slice_start(f->n, i + 1, count));
        s->result = SLICE_FAILED;
        s->err = 0;
        if (s->at == 0)
            memcpy(s->iv, key->iv, AES_BLOCK_LEN);
        else if (read_whole(f->in, s->iv, AES_BLOCK_LEN, s->at - AES_BLOCK_LEN) != 0)
            return -1;
        if (!s->ctx) s->ctx.reset(EVP_CIPHER_CTX_new());
        if (!s->ctx || cbc_begin(s->ctx.get(), key->key, s->iv, 0, 0) != 0) return -1;
    }
    return 0;
}

static bool ivs_as_hashed(const MadeFile* f) {
    for (unsigned i = 1; i < f->count; i++)
        if (memcmp(f->slice[i].iv, f->slice[i - 1].last, AES_BLOCK_LEN) != 0) return false;
    return true;
}

// The file as it is, hashed through one buffer: whether it is verified
// tells which fault a bad end is.
static bool hashes_as(MadeFile* f, const uint8_t* digest) {
    static uint8_t chunk[SIGNED_CHUNK];
    uint8_t got[FILE_DIGEST_LEN];
    if (file_digest_begin(&f->lanes, f->n) != 0) return false;
    for (size_t at = 0, len; at < f->n; at += len) {
        len = f->n - at < sizeof chunk ? f->n - at : sizeof chunk;
        if (read_whole(f->in, chunk, len, at) != 0 || file_digest_update(&f->lanes, at, chunk, len) != 0)
            return false;
    }
    return file_digest_end(&f->lanes, got) == 0 && memcmp(got, digest, FILE_DIGEST_LEN) == 0;
}

// Nothing is read past the end's check unless it checks: a file encrypted
// with another key is reported with the library's reason, as unsigned mode
// tells it, and left as it was. Then the verdicts are the host tool's: not
// as signed when the digest differs, else the end's fault.
static int decrypt_into(DecryptRun* run, MadeFile* f, const uint8_t* digest, const char* path, size_t* last_len) {
    f->slice[0].ctx.reset(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* check = f->slice[0].ctx.get();
    const size_t span = end_span(f->n);
    uint8_t end[2 * AES_BLOCK_LEN];
    if (check == nullptr) return crypto_failure(run, path);
    if (read_whole(f->in, end, span, f->n - span) != 0) {
        fault(run, errno != 0 ? FAULT_OPEN : FAULT_CHANGED, path, errno);
        return -1;
    }
    if (check_end(check, run->key->key, run->key->iv, end, f->n, last_len) != 0) {
        if (hashes_as(f, digest)) {
            fault(run, end_fault(f->n), path);  // the queue holds the library's reason
        } else {
            ERR_clear_error();
            fault(run, FAULT_NOT_AS_SIGNED, path);
        }
        return -1;
    }
    uint8_t got[FILE_DIGEST_LEN];
    if (file_digest_begin(&f->lanes, f->n) != 0 || begin_copy(f, run->key, slice_count(run, f->n)) != 0)
        return crypto_failure(run, path);
    run_slices(f->count, copy_work, f);
    for (unsigned i = 0; i < f->count; i++) {
        const MadeSlice& s = f->slice[i];
        if (s.result == SLICE_SHORT) {
            fault(run, s.err != 0 ? FAULT_OPEN : FAULT_CHANGED, path, s.err);
            return -1;
        }
        if (s.result == SLICE_WRITE) {
            fault(run, FAULT_MAKE, path, s.err);
            return -1;
        }
        if (s.result != SLICE_DONE) return crypto_failure(run, path);
    }
    if (file_digest_end(&f->lanes, got) != 0) return crypto_failure(run, path);
    if (memcmp(got, digest, FILE_DIGEST_LEN) != 0) {
        fault(run, FAULT_NOT_AS_SIGNED, path);
        return -1;
    }
    // A slice began with another block than the one hashed, or the end
    // checked, then another end was hashed.
    if (!ivs_as_hashed(f) || check_end(check, run->key->key, run->key->iv, f->end, f->n, last_len) != 0) {
        ERR_clear_error();
        fault(run, FAULT_CHANGED, path);
        return -1;
    }
    return 0;
}

int make_decrypted(DecryptRun* run, int fd, size_t n, const uint8_t* digest, const char* path) {
    if (run->made == nullptr) {  // a signed file is never decrypted in place
        fault(run, FAULT_MAKE, path, EINVAL);
        return -1;
    }
    MadeFile f;
    f.punched_us = &run->made->punched_us;
    f.in = fd;
    f.n = n;
    f.count = 0;
    // tmpfs tells a huge page as the file's block size where the mount gives them.
    struct stat in;
    f.punch = fstat(fd, &in) == 0 && static_cast<size_t>(in.st_blksize) > SIGNED_CHUNK
                  ? static_cast<size_t>(in.st_blksize)
                  : SIGNED_CHUNK;
    if (open_made(run, path, &f.out) != 0) return -1;
    // Its length first: a RAM disk mounted huge=within_size gives the copy
    // huge pages only where its size already covers them.
    if (ftruncate(f.out, static_cast<off_t>(n)) != 0) {
        fault(run, FAULT_MAKE, path, errno);
        return drop_made(run, path, f.out);
    }
    size_t last_len;
    if (decrypt_into(run, &f, digest, path, &last_len) != 0) return drop_made(run, path, f.out);
    struct stat st;
    if (ftruncate(f.out, static_cast<off_t>(n - AES_BLOCK_LEN + last_len)) != 0 || fstat(f.out, &st) != 0) {
        fault(run, FAULT_MAKE, path, errno);
        return drop_made(run, path, f.out);
    }
    close(f.out);
    run->done.insert(FileId(st.st_dev, st.st_ino));
    return 0;
}

}  // namespace upgrade
