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
#include "order.h"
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
    DecryptRun* run;
    const char* path;
    std::atomic<uint32_t>* punched_us;  // the run's time in punches (free_read)
    int in, out;
    bool decrypt;  // else the pass only hashes, and frees and writes nothing
    size_t n;      // ciphertext
    size_t punch;  // the front end's pages are freed in whole units of this
    unsigned count;
    MadeSlice slice[THREADS_MAX];
    FileDigest* lanes;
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
        // Only the last slice, whose last block no slice begins with, ends
        // in a chunk that may be shorter than a block.
        if (at + len == s->end && len >= AES_BLOCK_LEN) memcpy(s->last, chunk + len - AES_BLOCK_LEN, AES_BLOCK_LEN);
        if (file_digest_update(f->lanes, at, chunk, len) != 0) return slice_fails(s, SLICE_FAILED);
        if (!f->decrypt) continue;
        if (EVP_DecryptUpdate(s->ctx.get(), chunk, &got, chunk, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(got) != len)
            return slice_fails(s, SLICE_FAILED);
        if (write_at(f->out, chunk, len, static_cast<off_t>(at)) != 0) return slice_fails(s, SLICE_WRITE);
        free_read(f, &freed, (at + len) / f->punch * f->punch);
    }
    if (f->decrypt) free_read(f, &freed, s->end);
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

// The device's copy as decrypt_checked reads it: the front end's file read
// once, each chunk hashed, decrypted and written in its slice's buffer.
static int read_made_end(void* io, uint8_t* end, size_t span) {
    const MadeFile* f = static_cast<const MadeFile*>(io);
    if (read_whole(f->in, end, span, f->n - span) == 0) return 0;
    fault(f->run, errno != 0 ? FAULT_OPEN : FAULT_CHANGED, f->path, errno);
    return -1;
}

static int copy_pass(void* io, FileDigest* lanes, bool decrypt, uint64_t) {
    MadeFile* f = static_cast<MadeFile*>(io);
    f->lanes = lanes;
    f->decrypt = decrypt;
    if (lanes == nullptr || begin_copy(f, f->run->key, slice_count(f->run, f->n)) != 0)
        return crypto_failure(f->run, f->path);
    run_slices(f->count, copy_work, f);
    for (unsigned i = 0; i < f->count; i++) {
        const MadeSlice& s = f->slice[i];
        if (s.result == SLICE_SHORT) {
            fault(f->run, s.err != 0 ? FAULT_OPEN : FAULT_CHANGED, f->path, s.err);
            return -1;
        }
        if (s.result == SLICE_WRITE) {
            fault(f->run, FAULT_MAKE, f->path, s.err);
            return -1;
        }
        if (s.result != SLICE_DONE) return crypto_failure(f->run, f->path);
    }
    return 0;
}

static bool copy_as_read(void* io, uint8_t* end) {
    const MadeFile* f = static_cast<const MadeFile*>(io);
    if (!slices_chained(f->slice, f->count)) return false;
    memcpy(end, f->end, end_span(f->n));
    return true;
}

static int copy_library_failure(void* io) {
    const MadeFile* f = static_cast<const MadeFile*>(io);
    return crypto_failure(f->run, f->path);
}

int make_decrypted(DecryptRun* run, int fd, size_t n, const uint8_t* digest, const char* path) {
    if (run->made == nullptr) {  // a signed file is never decrypted in place
        fault(run, FAULT_MAKE, path, EINVAL);
        return -1;
    }
    MadeFile f;
    f.run = run;
    f.path = path;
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
    f.slice[0].ctx.reset(EVP_CIPHER_CTX_new());
    if (!f.slice[0].ctx) {
        crypto_failure(run, path);
        return drop_made(run, path, f.out);
    }
    // A file whose end does not check is only hashed, to find which fault it is:
    // nothing of it is decrypted, copied or freed.
    const CipherReader reader = {&f, f.slice[0].ctx.get(), read_made_end, copy_pass, copy_as_read,
                                 copy_library_failure};
    FileDigest lanes;
    size_t last_len;
    if (decrypt_checked(run, reader, n, digest, &lanes, nullptr, &last_len, path) != 0)
        return drop_made(run, path, f.out);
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
