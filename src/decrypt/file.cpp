#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <utility>

#include "decrypt.h"
#include "device.h"
#include "file.h"
#include "messages.h"

namespace upgrade {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Every file this process decrypted. A second decryption of the same file (a
// hard link met twice, the flash image linked into the tree) would destroy it.
static std::set<std::pair<dev_t, ino_t>> decrypted;

static int begin(EVP_CIPHER_CTX* ctx, const uint8_t* iv, int padding) {
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, package_key.key, iv) != 1) return -1;
    return EVP_CIPHER_CTX_set_padding(ctx, padding) == 1 ? 0 : -1;
}

// In CBC the padding depends only on the last block and the one before it (the
// IV for a one-block file), so a wrong length, a wrong key or a corrupt end
// fails here, with the library's own reason, before a byte is written. Gives
// the length of the last block's plaintext.
static int check_last_block(EVP_CIPHER_CTX* ctx, const uint8_t* map, size_t n, size_t* last_len) {
    size_t tail = n % AES_BLOCK_LEN;
    if (tail == 0 && n > 0) tail = AES_BLOCK_LEN;
    const uint8_t* iv = n - tail >= AES_BLOCK_LEN ? map + n - tail - AES_BLOCK_LEN : package_key.iv;
    uint8_t block[2 * AES_BLOCK_LEN];
    int got, last;
    if (begin(ctx, iv, 1) != 0) return -1;
    if (EVP_DecryptUpdate(ctx, block, &got, map + n - tail, static_cast<int>(tail)) != 1) return -1;
    if (EVP_DecryptFinal_ex(ctx, block + got, &last) != 1) return -1;
    *last_len = static_cast<size_t>(got) + static_cast<size_t>(last);
    return 0;
}

// With no header, every block's plaintext belongs where its ciphertext is, so
// the cipher writes it there itself, a chunk at a time, padding off: the
// padding has been checked above, and the truncation to `plain_len` drops it.
// CBC decryption reads each ciphertext block before it overwrites it, in
// OpenSSL 1.0.2 as now, when its input and output are the same buffer.
// Once check_last_block has passed, nothing here fails but the library.
static int decrypt_in_place(EVP_CIPHER_CTX* ctx, uint8_t* map, size_t n, size_t last_len,
                            size_t* plain_len) {
    if (begin(ctx, package_key.iv, 0) != 0) return -1;
    int got;
    for (size_t in = 0, len; in < n; in += len) {
        len = n - in < DECRYPT_CHUNK ? n - in : DECRYPT_CHUNK;
        if (EVP_DecryptUpdate(ctx, map + in, &got, map + in, static_cast<int>(len)) != 1 ||
            static_cast<size_t>(got) != len)
            return -1;
    }
    uint8_t none[AES_BLOCK_LEN];  // padding off and nothing held back: no output
    if (EVP_DecryptFinal_ex(ctx, none, &got) != 1) return -1;
    *plain_len = n - AES_BLOCK_LEN + last_len;
    return 0;
}

static int has_trailer(const char* path) {
    return strcmp(path, FLASH_IMAGE) == 0 && access(PACKAGE_VERIFIER, F_OK) != 0;
}

// The trailer rule, the checks and the decryption, on a mapped file. Holds
// nothing that a jump out of it would have to release.
static int decrypt_mapping(EVP_CIPHER_CTX* ctx, uint8_t* map, size_t size, const char* path,
                           size_t* plain_len) {
    size_t n = size;
    if (has_trailer(path)) {
        if (n < FLASH_TRAILER_LEN) {
            say(stdout, "Flash image shorter than its trailer: %s\n", path);
            return -1;
        }
        n -= FLASH_TRAILER_LEN;
    }
    size_t last_len;
    if (check_last_block(ctx, map, n, &last_len) != 0 ||
        decrypt_in_place(ctx, map, n, last_len, plain_len) != 0) {
        say_crypto_errors();
        return -1;
    }
    return 0;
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

static int decrypt_guarded(uint8_t* map, size_t size, const char* path, size_t* plain_len) {
    static bool installed = false;
    if (!installed) {
        struct sigaction sa = {};
        sa.sa_sigaction = on_bus;
        // Not blocked while handled, so the jump out need not restore the
        // signal mask: no system call per file for it.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, nullptr);
        installed = true;
    }
    // Made before the jump point, so that it is released however this ends.
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) {
        say_crypto_errors();
        return -1;
    }
    if (sigsetjmp(bus_jump, 0) != 0) {
        guarded = nullptr;
        ERR_clear_error();
        say(stdout, "File changed while decrypted: %s\n", path);
        return -1;
    }
    guarded_len = size;
    guarded = map;
    int result = decrypt_mapping(ctx.get(), map, size, path, plain_len);
    guarded = nullptr;
    return result;
}

int decrypt_file_at(int dirfd, const char* name, const char* path) {
    int fd;
    uint8_t* map;
    struct stat st;
    if (map_file(dirfd, name, path, &fd, &map, &st) != 0) return -1;
    size_t size = static_cast<size_t>(st.st_size);
    std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
    size_t plain_len;

    int done_before = decrypted.count(id) != 0;  // another name of a file done already
    if (done_before || decrypt_guarded(map, size, path, &plain_len) != 0) {
        munmap(map, size);
        close(fd);
        return done_before ? 0 : -1;
    }
    if (munmap(map, size) != 0) {
        say(stdout, "Munmap fail (%d:%s)\n", errno, strerror(errno));
        close(fd);
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(plain_len)) != 0) {
        say(stdout, "Truncate fail (%d:%s)\n", errno, strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    decrypted.insert(id);
    return 0;
}

int decrypt_file(const char* path) {
    return decrypt_file_at(AT_FDCWD, path, path);
}

int decrypted_by_this_run(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return decrypted.count({st.st_dev, st.st_ino}) != 0;
}

}  // namespace upgrade
