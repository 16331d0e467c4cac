#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include "cipher.h"
#include "device_decrypt.h"
#include "file.h"
#include "messages.h"
#include "order.h"
#include "package_format.h"
#include "shown.h"
#include "slices.h"

namespace upgrade {

// One thread's part of a file's mapping.
struct Slice {
    size_t at, end;                // its bytes of the ciphertext
    uint8_t iv[AES_BLOCK_LEN];     // the ciphertext block before it, as it was
    CipherCtx ctx{nullptr, EVP_CIPHER_CTX_free};
    size_t done;                   // bytes decrypted from `at` on
    int result;                    // 0, SLICE_FAILED or SLICE_BUS
};
enum { SLICE_FAILED = 1, SLICE_BUS };

// What the slices of one file share.
struct SlicedFile {
    DecryptRun* run;
    const char* path;
    int fd;
    uint8_t* map;
    size_t n;                      // ciphertext
    unsigned count;
    Slice slice[THREADS_MAX];
    bool reported;                 // its fault has been reported
};

// Each slice's cipher begun with the ciphertext block before the slice,
// copied before any thread writes. Contexts are made here, on one thread
// (the first one already, for the end's check): the threads only feed them.
static int begin_slices(SlicedFile* f, const PackageKey* key, unsigned count) {
    f->count = count;
    for (unsigned i = 0; i < count; i++) {
        Slice* s = &f->slice[i];
        s->at = static_cast<size_t>(slice_start(f->n, i, count));
        s->end = static_cast<size_t>(slice_start(f->n, i + 1, count));
        s->done = 0;
        s->result = SLICE_FAILED;
        memcpy(s->iv, s->at == 0 ? key->iv : f->map + s->at - AES_BLOCK_LEN, AES_BLOCK_LEN);
        if (!s->ctx) s->ctx.reset(EVP_CIPHER_CTX_new());
        if (!s->ctx || cbc_begin(s->ctx.get(), key->key, s->iv, 0, 0) != 0) return -1;
    }
    return 0;
}

// With no header, every block's plaintext belongs where its ciphertext is, so
// the cipher writes it there itself, a chunk at a time, padding off: the
// padding has been checked, and the truncation to the plaintext's length
// drops it. CBC decryption reads each ciphertext block before it overwrites
// it, in OpenSSL 1.0.2 as now, when its input and output are the same buffer.
static int decrypt_slice(SlicedFile* f, Slice* s) {
    int got;
    for (size_t len; s->at + s->done < s->end; s->done += len) {
        uint8_t* at = f->map + s->at + s->done;
        len = s->end - s->at - s->done < DECRYPT_CHUNK ? s->end - s->at - s->done : DECRYPT_CHUNK;
        if (EVP_DecryptUpdate(s->ctx.get(), at, &got, at, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(got) != len)
            return SLICE_FAILED;
    }
    return 0;
}

// A file that another process shortens while it is mapped leaves pages with
// nothing behind them, and touching one raises SIGBUS, in whichever thread
// touched it. A fault inside the mapping being decrypted ends that thread's
// work on the file, not the upgrade.
static thread_local sigjmp_buf* bus_jump;
static const uint8_t* volatile guarded;
static volatile size_t guarded_len;

static void on_bus(int, siginfo_t* si, void*) {
    const uint8_t* at = static_cast<const uint8_t*>(si->si_addr);
    if (si->si_code > 0 && bus_jump != nullptr && guarded != nullptr && at >= guarded && at < guarded + guarded_len)
        siglongjmp(*bus_jump, 1);
    signal(SIGBUS, SIG_DFL);  // any other bus error ends the program, as it would have
    raise(SIGBUS);
}

static void guard_bus_errors() {
    static bool installed = false;
    if (installed) return;
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus;
    // Not blocked while handled, so the jump out need not restore the signal
    // mask: no system call per file for it.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
    installed = true;
}

// How much of the ciphertext the file still holds: another process may have
// cut it.
static size_t cipher_left(const SlicedFile* f) {
    struct stat st;
    if (fstat(f->fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<size_t>(st.st_size) < f->n ? static_cast<size_t>(st.st_size) : f->n;
}

// One slice, guarded: a bus error ends it as SLICE_BUS.
static void slice_work(void* arg, unsigned i) {
    SlicedFile* f = static_cast<SlicedFile*>(arg);
    Slice* s = &f->slice[i];
    sigjmp_buf jump;
    sigjmp_buf* const outer = bus_jump;
    if (sigsetjmp(jump, 0) != 0) {
        s->result = SLICE_BUS;
        bus_jump = outer;
        return;
    }
    bus_jump = &jump;
    s->result = decrypt_slice(f, s);
    bus_jump = outer;
}

// Every slice at once; 0, or the worst a slice found: a bus error before a failure.
static int run_sliced(SlicedFile* f) {
    run_slices(f->count, slice_work, f);
    int worst = 0;
    for (unsigned i = 0; i < f->count; i++)
        if (f->slice[i].result > worst) worst = f->slice[i].result;
    return worst;
}

// CBC with the same key and the slice's own IV gives back, block for block,
// the ciphertext it came from: the file as it was. Only as far as the
// file still goes: a page past a cut has nothing behind it.
static void encrypt_again(SlicedFile* f, const PackageKey* key) {
    const size_t left = cipher_left(f);
    int got;
    for (unsigned i = 0; i < f->count; i++) {
        Slice* s = &f->slice[i];
        if (s->at >= left || cbc_begin(s->ctx.get(), key->key, s->iv, 1, 0) != 0) continue;
        const size_t done = s->at + s->done <= left ? s->done : (left - s->at) / AES_BLOCK_LEN * AES_BLOCK_LEN;
        for (size_t in = 0, len; in < done; in += len) {
            len = done - in < DECRYPT_CHUNK ? done - in : DECRYPT_CHUNK;
            uint8_t* at = f->map + s->at + in;
            if (EVP_EncryptUpdate(s->ctx.get(), at, &got, at, static_cast<int>(len)) != 1) break;
        }
    }
    ERR_clear_error();
}

static void report_changed(SlicedFile* f) {
    fault(f->run, FAULT_CHANGED, f->path);
    f->reported = true;
}

// The mapping as decrypt_checked reads it. An unsigned file: no digest, and
// the pass decrypts the very bytes whose end was checked.
static int end_of_mapping(void* io, uint8_t* end, size_t span) {
    const SlicedFile* f = static_cast<const SlicedFile*>(io);
    memcpy(end, f->map + f->n - span, span);
    return 0;
}

static int decrypt_in_slices(void* io, FileDigest*, bool, uint64_t) {
    SlicedFile* f = static_cast<SlicedFile*>(io);
    if (begin_slices(f, f->run->key, slice_count(f->run, f->n)) != 0) return crypto_failure(f->run, f->path);
    const int sliced = run_sliced(f);
    if (sliced == 0) return 0;
    if (sliced == SLICE_BUS) {
        // Cut short by another process: what is left is encrypted again, so
        // that a file that fails is left as it was, as far as it still goes.
        report_changed(f);
        encrypt_again(f, f->run->key);
        return -1;
    }
    return crypto_failure(f->run, f->path);
}

static int mapping_library_failure(void* io) {
    const SlicedFile* f = static_cast<const SlicedFile*>(io);
    return crypto_failure(f->run, f->path);
}

// The checks and the decryption on the mapping, guarded: a bus error outside
// the slices (the end's check, a failure's encryption) lands here.
// Every resource lives in `f`, made before the jump point, so the jump skips
// no release.
static int decrypt_mapping(DecryptRun* run, int fd, uint8_t* map, size_t size, size_t n, const char* path,
                           size_t* plain_len) {
    guard_bus_errors();
    SlicedFile f;
    f.run = run;
    f.path = path;
    f.fd = fd;
    f.map = map;
    f.n = n;
    f.reported = false;
    f.slice[0].ctx.reset(EVP_CIPHER_CTX_new());
    if (!f.slice[0].ctx) return crypto_failure(run, path);
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        bus_jump = nullptr;
        guarded = nullptr;
        ERR_clear_error();
        if (!f.reported) fault(run, FAULT_CHANGED, path);  // else cut again while encrypted again
        return -1;
    }
    guarded_len = size;
    guarded = map;
    bus_jump = &jump;
    const CipherReader reader = {&f, f.slice[0].ctx.get(), end_of_mapping, decrypt_in_slices, nullptr,
                                 mapping_library_failure};
    size_t last_len;
    const int result = decrypt_checked(run, reader, n, nullptr, nullptr, nullptr, &last_len, path);
    bus_jump = nullptr;
    guarded = nullptr;
    if (result == 0) *plain_len = n - AES_BLOCK_LEN + last_len;
    return result;
}

// The device's step: the file mapped shared, decrypted where it lies, cut to
// its plaintext. The RAM disk's pages are all there already: mapping them in
// one call costs less than a fault for each one (see BENCHMARKS.md). A
// signed file is never decrypted in the front end's inode: the device makes
// its own (made_file.cpp).
static int decrypt_on_device(DecryptRun* run, int fd, const struct stat* st, size_t n, const uint8_t* digest,
                             const char* path) {
    if (digest != nullptr) return make_decrypted(run, fd, n, digest, path);
    const size_t size = static_cast<size_t>(st->st_size);
    void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (addr == MAP_FAILED) {
        const int err = errno;
        return say_failure(run, "Mmap file fail %s (%d:%s)\n", shown(path).c_str(), err, strerror(err));
    }
    size_t plain_len;
    if (decrypt_mapping(run, fd, static_cast<uint8_t*>(addr), size, n, path, &plain_len) != 0) {
        munmap(addr, size);
        return -1;
    }
    if (munmap(addr, size) != 0) return say_failure(run, "Munmap fail (%d:%s)\n", errno, strerror(errno));
    if (ftruncate(fd, static_cast<off_t>(plain_len)) != 0)
        return say_failure(run, "Truncate fail (%d:%s)\n", errno, strerror(errno));
    return 0;
}

const RunSteps DEVICE_STEPS = {
    .file = decrypt_on_device,
    .fault = tell_fault_on_device,
    .copy_dir = make_dir,
    .copy_open = open_made,
    .copy_drop = drop_made,
    .copy_mode = give_made_mode,
    .writable = true,
    .every_name = false,
};

}  // namespace upgrade
