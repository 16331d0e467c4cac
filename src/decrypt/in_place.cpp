#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/err.h>

#include "cipher.h"
#include "decrypt.h"
#include "file.h"
#include "messages.h"
#include "package_format.h"

namespace upgrade {

// With no header, every block's plaintext belongs where its ciphertext is, so
// the cipher writes it there itself, a chunk at a time, padding off: the
// padding has been checked, and the truncation to the plaintext's length
// drops it. CBC decryption reads each ciphertext block before it overwrites
// it, in OpenSSL 1.0.2 as now, when its input and output are the same buffer.
// Once check_end has passed, nothing here fails but the library.
static int decrypt_in_place(EVP_CIPHER_CTX* ctx, const PackageKey* key, uint8_t* map, size_t n) {
    if (cbc_begin(ctx, key->key, key->iv, 0, 0) != 0) return -1;
    int got;
    for (size_t in = 0, len; in < n; in += len) {
        len = n - in < DECRYPT_CHUNK ? n - in : DECRYPT_CHUNK;
        if (EVP_DecryptUpdate(ctx, map + in, &got, map + in, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(got) != len)
            return -1;
    }
    uint8_t none[AES_BLOCK_LEN];  // padding off and nothing held back: no output
    return EVP_DecryptFinal_ex(ctx, none, &got) == 1 ? 0 : -1;
}

// A file that another process shortens while it is mapped leaves pages with
// nothing behind them, and touching one raises SIGBUS. A fault inside the
// mapping being decrypted ends that file's decryption, not the upgrade.
static sigjmp_buf bus_jump;
static const uint8_t* volatile guarded;
static volatile size_t guarded_len;

static void on_bus(int, siginfo_t* si, void*) {
    const uint8_t* at = static_cast<const uint8_t*>(si->si_addr);
    if (si->si_code > 0 && guarded != nullptr && at >= guarded && at < guarded + guarded_len)
        siglongjmp(bus_jump, 1);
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

// A signed file's ciphertext is read once, a chunk at a time, into a buffer
// of this process's own: the chunk is hashed there and decrypted from there
// into the mapping. Whatever another process writes into the file meanwhile
// is neither hashed nor decrypted, so what is decrypted is what was hashed.
static uint8_t signed_chunk[SIGNED_CHUNK];

static int sha256_of(EVP_MD_CTX* md, const uint8_t* map, size_t n, const uint8_t* digest) {
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(md, map, n) != 1) return -1;
    return digest_is(md, digest);
}

// CBC with the same key and IV gives back, block for block, the ciphertext
// the front came from: the file as it was hashed.
static int encrypt_front(EVP_CIPHER_CTX* ctx, const PackageKey* key, uint8_t* map, size_t n) {
    int got;
    if (cbc_begin(ctx, key->key, key->iv, 1, 0) != 0) return -1;
    for (size_t in = 0, len; in < n; in += len) {
        len = n - in < DECRYPT_CHUNK ? n - in : DECRYPT_CHUNK;
        if (EVP_EncryptUpdate(ctx, map + in, &got, map + in, static_cast<int>(len)) != 1) return -1;
    }
    return 0;
}

// Hashes and decrypts through the private chunk; the last two blocks as
// hashed are kept in `end`. 0 when all n bytes are done, else -1 with `done`
// the bytes already decrypted in the mapping.
static int hash_and_decrypt(EVP_CIPHER_CTX* ctx, EVP_MD_CTX* md, const PackageKey* key, uint8_t* map, size_t n,
                            uint8_t end[2 * AES_BLOCK_LEN], size_t* done) {
    *done = 0;
    if (cbc_begin(ctx, key->key, key->iv, 0, 0) != 0 || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) return -1;
    const size_t span = end_span(n);
    int got;
    for (size_t len; *done < n; *done += len) {
        len = n - *done < SIGNED_CHUNK ? n - *done : SIGNED_CHUNK;
        memcpy(signed_chunk, map + *done, len);
        // The end, as hashed: a chunk holds it whole or its last block only.
        for (size_t i = 0; i < span; i++) {
            const size_t at = n - span + i;
            if (at >= *done && at < *done + len) end[i] = signed_chunk[at - *done];
        }
        if (EVP_DigestUpdate(md, signed_chunk, len) != 1 ||
            EVP_DecryptUpdate(ctx, map + *done, &got, signed_chunk, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(got) != len)
            return -1;
    }
    uint8_t none[AES_BLOCK_LEN];
    return EVP_DecryptFinal_ex(ctx, none, &got) == 1 ? 0 : -1;
}

// A signed file: nothing is written unless the end checks, and what was
// decrypted is encrypted again unless it hashed as signed and its end, as
// hashed, still checks. The verdicts are the host tool's: not as signed when
// the digest differs, else the end's fault.
static int decrypt_signed(DecryptRun* run, EVP_CIPHER_CTX* ctx, EVP_MD_CTX* md, uint8_t* map, size_t n,
                          const uint8_t* digest, const char* path, size_t* last_len) {
    if (check_end(ctx, run->key->key, run->key->iv, map + n - end_span(n), n, last_len) != 0) {
        if (sha256_of(md, map, n, digest) != 0) {
            ERR_clear_error();
            fault(run, FAULT_NOT_AS_SIGNED, path);
        } else {
            fault(run, end_fault(n), path);
        }
        return -1;
    }
    uint8_t end[2 * AES_BLOCK_LEN];
    size_t done;
    const int decrypted = hash_and_decrypt(ctx, md, run->key, map, n, end, &done);
    if (decrypted != 0) {
        say_crypto_errors();
    } else if (digest_is(md, digest) != 0) {
        fault(run, FAULT_NOT_AS_SIGNED, path);
    } else if (check_end(ctx, run->key->key, run->key->iv, end, n, last_len) != 0) {
        ERR_clear_error();
        fault(run, FAULT_CHANGED, path);  // the end checked, then another end was hashed
    } else {
        return 0;
    }
    encrypt_front(ctx, run->key, map, done);
    ERR_clear_error();
    return -1;
}

// The checks and the decryption on the mapping, guarded. Both contexts are
// made before the jump point and nothing after it owns a resource, so the
// jump skips no release.
static int decrypt_mapping(DecryptRun* run, uint8_t* map, size_t size, size_t n, const uint8_t* digest,
                           const char* path, size_t* plain_len) {
    guard_bus_errors();
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    DigestCtx md = new_digest(digest != nullptr);
    if (!ctx || (digest != nullptr && !md)) {
        say_crypto_errors();
        return -1;
    }
    if (sigsetjmp(bus_jump, 0) != 0) {
        guarded = nullptr;
        ERR_clear_error();
        fault(run, FAULT_CHANGED, path);
        return -1;
    }
    guarded_len = size;
    guarded = map;
    size_t last_len;
    int result = -1;
    if (digest != nullptr)
        result = decrypt_signed(run, ctx.get(), md.get(), map, n, digest, path, &last_len);
    else if ((result = check_end(ctx.get(), run->key->key, run->key->iv, map + n - end_span(n), n, &last_len)) != 0)
        fault(run, end_fault(n), path);
    else if ((result = decrypt_in_place(ctx.get(), run->key, map, n)) != 0)
        say_crypto_errors();
    guarded = nullptr;
    if (result == 0) *plain_len = n - AES_BLOCK_LEN + last_len;
    return result;
}

// The device's step: the file mapped shared, decrypted where it lies, cut to
// its plaintext. The RAM disk's pages are all there already: mapping them in
// one call costs less than a fault for each one (see BENCHMARKS.md).
static int decrypt_on_device(DecryptRun* run, int fd, const struct stat* st, size_t n, const uint8_t* digest,
                             const char* path) {
    const size_t size = static_cast<size_t>(st->st_size);
    void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (addr == MAP_FAILED) {
        say(stdout, "Mmap file fail %s (%d:%s)\n", path, errno, strerror(errno));
        return -1;
    }
    size_t plain_len;
    if (decrypt_mapping(run, static_cast<uint8_t*>(addr), size, n, digest, path, &plain_len) != 0) {
        munmap(addr, size);
        return -1;
    }
    if (munmap(addr, size) != 0) {
        say(stdout, "Munmap fail (%d:%s)\n", errno, strerror(errno));
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(plain_len)) != 0) {
        say(stdout, "Truncate fail (%d:%s)\n", errno, strerror(errno));
        return -1;
    }
    return 0;
}

const RunSteps DEVICE_STEPS = {
    decrypt_on_device, tell_fault_on_device, nullptr, nullptr, nullptr, true, false, false,
};

}  // namespace upgrade
