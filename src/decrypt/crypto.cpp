#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "decrypt.h"

namespace upgrade {

// The device's libcrypto is of the 1.0.2 series; from 1.1.0 on the library
// starts and cleans up by itself and these calls are deprecated macros.
// Either way the library's own configuration file is read if there is one,
// and a faulty one leaves its errors queued for the first failure to print.

// Once per process, whoever asks first: a signed device reads its list
// before the preparation, and the walk needs the library after it.
static bool started;

void crypto_begin() {
    if (started) return;
    started = true;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
    ERR_load_crypto_strings();
    OPENSSL_add_all_algorithms_noconf();
    OPENSSL_config(nullptr);
#else
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                        nullptr);
#endif
}

// The 1.0.2 series frees what its configuration and built-in engines
// allocated only when asked, each part by its own call.
void crypto_end() {
    if (!started) return;
    started = false;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
    CONF_modules_free();
    ENGINE_cleanup();
    EVP_cleanup();
    CRYPTO_cleanup_all_ex_data();
    ERR_remove_thread_state(nullptr);
    ERR_free_strings();
#endif
}

}  // namespace upgrade
