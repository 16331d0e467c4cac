#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"
#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"

namespace upgrade {

static volatile sig_atomic_t interrupted;

static void note_interrupt(int) {
    interrupted = 1;
}

// The first line of what `fd` gives, up to `size` - 1 bytes; cut short by
// an interrupt at the terminal's prompt.
static int read_line(int fd, char* buf, size_t size, size_t* len) {
    *len = 0;
    for (char c; *len + 1 < size;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR && interrupted) return -1;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0 || c == '\n') break;
        buf[(*len)++] = c;
    }
    if (*len > 0 && buf[*len - 1] == '\r') (*len)--;
    return 0;
}

// As openssl's -passin takes it: env:VAR, file:PATH or fd:N, the first line
// of the file or descriptor. Never on the command line itself, where every
// user's ps would show it.
int read_passphrase(const char* source, std::string* pass) {
    char buf[1024];
    size_t len = 0;
    int fd = -1;
    if (strncmp(source, "env:", 4) == 0) {
        const char* value = getenv(source + 4);
        if (value == nullptr) return fail_as(CODE_PASSPHRASE, source, "no such environment variable");
        pass->assign(value);
        return 0;
    }
    if (strncmp(source, "file:", 5) == 0) {
        fd = open(source + 5, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail_as(CODE_PASSPHRASE, source + 5, "cannot read the passphrase", errno);
    } else if (strncmp(source, "fd:", 3) == 0 && source[3] >= '0' && source[3] <= '9') {
        char* end = nullptr;
        const long n = strtol(source + 3, &end, 10);
        errno = EBADF;  // no such descriptor, however the number is off
        fd = *end == '\0' && n <= INT_MAX ? dup(static_cast<int>(n)) : -1;
        if (fd < 0) return fail_as(CODE_PASSPHRASE, source, "cannot read the passphrase", errno);
    } else {
        // Never shown: it may be the passphrase itself.
        tell_failure_as(CODE_PASSPHRASE, "--sign-pass takes env:VAR, file:PATH or fd:N");
        return -1;
    }
    const int result = read_line(fd, buf, sizeof buf, &len);
    const int err = errno;
    close(fd);
    if (result != 0) return fail_as(CODE_PASSPHRASE, source, "cannot read the passphrase", err);
    pass->assign(buf, len);
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
}

struct PassAsk {
    const std::string* given;  // --sign-pass's, or null
    std::string prompt;
    bool wanted;               // the key asked for one
};

// On the terminal, not echoed. Ctrl-C ends the run as interrupted, the
// terminal put back first; left to the crypto library, it asked again and
// the run went on.
static int ask_on_terminal(const char* prompt, char* buf, int size) {
    struct termios was, quiet;
    if (size <= 0 || tcgetattr(STDIN_FILENO, &was) != 0) return -1;
    quiet = was;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction on_interrupt = {}, before;
    on_interrupt.sa_handler = note_interrupt;  // no SA_RESTART: the read returns
    sigemptyset(&on_interrupt.sa_mask);
    // An ignored Ctrl-C stays ignored: the prompt waits on.
    sigaction(SIGINT, nullptr, &before);
    if (before.sa_handler != SIG_IGN) sigaction(SIGINT, &on_interrupt, nullptr);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);  // what was typed ahead is kept
    fputs(prompt, stderr);
    size_t len = 0;
    const int result = read_line(STDIN_FILENO, buf, static_cast<size_t>(size), &len);
    tcsetattr(STDIN_FILENO, TCSANOW, &was);
    fputs("\n", stderr);
    sigaction(SIGINT, &before, nullptr);
    if (interrupted) {
        OPENSSL_cleanse(buf, static_cast<size_t>(size));
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    }
    if (result != 0) return -1;
    buf[len] = '\0';
    return static_cast<int>(len);
}

int ask_secret(const char* prompt, std::string* out) {
    char buf[1024];
    const int len = ask_on_terminal(prompt, buf, sizeof buf);
    if (len < 0) return fail_as(CODE_PASSPHRASE, "standard input", "cannot read from the terminal");
    out->assign(buf, static_cast<size_t>(len));
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
}

// The key's passphrase: the one given, or asked for on a terminal.
static int pass_callback(char* buf, int size, int, void* data) {
    PassAsk* ask = static_cast<PassAsk*>(data);
    ask->wanted = true;
    if (ask->given != nullptr) {
        const int len = static_cast<int>(ask->given->size());
        if (len >= size) return -1;
        memcpy(buf, ask->given->data(), static_cast<size_t>(len));
        return len;
    }
    return isatty(STDIN_FILENO) ? ask_on_terminal(ask->prompt.c_str(), buf, size) : -1;
}

static int sign(EVP_PKEY* key, const std::string& text, std::vector<uint8_t>* sig);

// A P-256 key can be saved with explicit curve parameters or a compressed
// point: its public half then has no id a device's ring knows. Found before
// any work, not after the whole package is encrypted.
static bool signs_for_devices(EVP_PKEY* key) {
    uint8_t id[KEY_ID_LEN];
    std::vector<uint8_t> sig;
    const bool ok = key_id(key, id) == 0 && sign(key, "upgrade-package", &sig) == 0;
    ERR_clear_error();
    return ok;
}

// Signed as a device checks it, with the public half alone, whose id the
// list names: `named`, else the one `key` shows. A token that holds one
// key's private half and another's public half under one name would sign
// with one and name the other.
static int sign_as_named(EVP_PKEY* key, EVP_PKEY* named, const std::string& text, std::vector<uint8_t>* sig) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(named != nullptr ? named : key, &der);
    const unsigned char* at = der;
    PublicKey pub(len > 0 ? d2i_PUBKEY(nullptr, &at, len) : nullptr, EVP_PKEY_free);
    OPENSSL_free(der);
    const bool verified = pub && sign(key, text, sig) == 0 &&
                          verify_signature(text.data(), text.size(), *sig, pub.get()) == 0;
    ERR_clear_error();
    return verified ? 0 : -1;
}

// The key signs, and with the pair of the public half it shows or is given.
static PrivateKey paired(PrivateKey key, EVP_PKEY* named, const char* where) {
    std::vector<uint8_t> sig;
    uint8_t id[KEY_ID_LEN];
    if (!key || sign_as_named(key.get(), named, "upgrade-package: one pair", &sig) == 0) return key;
    const std::string shown_id = key_id(named != nullptr ? named : key.get(), id) == 0 ? hex_string(id, KEY_ID_LEN)
                                                                                      : "unknown";
    fail_as(CODE_KEY, where, ("its private half and " + std::string(named != nullptr ? "--pubkey's key" : "the public half it shows") +
                              " (key " + shown_id + ") are not one pair; a list would name one key and be signed by another")
                                 .c_str());
    return PrivateKey(nullptr, EVP_PKEY_free);
}

// A token's key: the engine's own ECDSA, which may refuse what a file's
// key would sign, and no public half where the token holds none: then
// `named` must be given, and is checked to be its pair.
static PrivateKey read_signing_token(const char* uri, const std::string* pin, const char* module, EVP_PKEY* named) {
    PrivateKey key = read_token_key(uri, pin, module, false);
    if (key && named == nullptr && (!is_p256(key.get()) || !signs_for_devices(key.get()))) {
        key.reset();
        fail_as(CODE_KEY, uri_for_messages(uri).c_str(), "not an ECDSA P-256 key that signs, with its public half on the token "
                                                         "(give it with --pubkey)");
    }
    return paired(std::move(key), named, uri_for_messages(uri).c_str());
}

PrivateKey read_private_key(const char* path, const std::string* pass, const char* module, EVP_PKEY* named) {
    if (is_token_uri(path)) return read_signing_token(path, pass, module, named);
    PrivateKey key(nullptr, EVP_PKEY_free);
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        fail_as(CODE_KEY, path, "cannot read the signing key", errno);
        return key;
    }
    PassAsk ask = {pass, "Passphrase for " + shown(path) + ": ", false};
    key.reset(PEM_read_PrivateKey(f, nullptr, pass_callback, &ask));
    fclose(f);
    ERR_clear_error();
    if (!key && ask.wanted) {
        fail_as(CODE_PASSPHRASE, path, pass != nullptr || isatty(STDIN_FILENO)
                                           ? "the passphrase does not open this key"
                                           : "protected by a passphrase; give --sign-pass, or run on a terminal");
    } else if (!key || !is_p256(key.get())) {
        key.reset();
        fail_as(CODE_KEY, path, "not an ECDSA P-256 private key in PEM");
    } else if (!signs_for_devices(key.get())) {
        key.reset();
        fail_as(CODE_KEY, path, "saved with explicit curve parameters or a compressed point, which devices do not take; re-save "
                                "it: openssl ec -in KEY -param_enc named_curve -conv_form uncompressed -out NEW");
    }
    return paired(std::move(key), named, path);
}

std::string signed_list_text(const SignedList& list, const std::string& head) {
    std::vector<std::string> lines;
    for (const auto& [rel, file] : list) lines.push_back(signed_line(rel, file));
    std::sort(lines.begin(), lines.end());
    std::string text = head;
    for (const auto& line : lines) text += line;
    return text;
}

static int sign(EVP_PKEY* key, const std::string& text, std::vector<uint8_t>* sig) {
    DigestCtx ctx = new_digest();
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        return -1;
    sig->resize(len);
    if (EVP_DigestSignFinal(ctx.get(), sig->data(), &len) != 1) return -1;
    sig->resize(len);
    return 0;
}

int add_signature(std::string* text, const std::vector<uint8_t>& sig, const char* where) {
    const size_t whole = text->size() + 2 * sig.size() + sizeof "signature \n" - 1;
    if (whole > SIGNED_LIST_MAX)
        return fail_as(CODE_PACKAGE, where, ("the signed list would be " + std::to_string(whole - SIGNED_LIST_MAX) +
                                             " bytes over the device's limit of " + std::to_string(SIGNED_LIST_MAX))
                                                .c_str());
    *text += "signature " + hex_string(sig.data(), sig.size()) + "\n";
    return 0;
}

int sign_list(const SignedList& list, const PackOptions& opts, const char* where, std::string* text) {
    uint8_t id[KEY_ID_LEN];
    std::vector<uint8_t> sig;
    if (key_id(list_key(opts), id) == 0)
        *text = signed_list_text(list, list_head(id, opts.compatible, opts.version));
    if (text->empty() || sign_as_named(opts.signer, opts.signer_public, *text, &sig) != 0) {
        ERR_clear_error();
        return fail_as(CODE_KEY, uri_for_messages(opts.sign_key).c_str(), "cannot sign with this key");
    }
    return add_signature(text, sig, where);
}

int write_signed_list(const SignedList& list, const PackOptions& opts, const Partial& out) {
    std::string text;
    if (sign_list(list, opts, out.out.c_str(), &text) != 0) return -1;
    const std::string path = out.shown_path(SIGNED_LIST_NAME);
    int fd = openat(out.fd, SIGNED_LIST_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail_as(CODE_OUTPUT, path.c_str(), "cannot create", errno);
    int result = write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (close(fd) != 0) result = -1;
    return result == 0 ? 0 : fail_as(CODE_OUTPUT, path.c_str(), "cannot write", errno);
}

// The shape the build takes a ring in, and nothing else: blocks one after
// another, each ended by at most one newline.
static bool only_key_blocks(const char* pem, size_t len) {
    static const char BEGIN[] = "-----BEGIN PUBLIC KEY-----\n", END[] = "-----END PUBLIC KEY-----";
    size_t at = 0;
    while (at < len) {
        if (len - at < sizeof BEGIN - 1 || memcmp(pem + at, BEGIN, sizeof BEGIN - 1) != 0) return false;
        const void* end = memmem(pem + at, len - at, END, sizeof END - 1);
        if (end == nullptr) return false;
        at = static_cast<size_t>(static_cast<const char*>(end) - pem) + sizeof END - 1;
        if (at < len && pem[at] == '\n') at++;
    }
    return len > 0;
}

int read_public_keys(const char* key, const char* module, KeyRing* ring) {
    if (!is_token_uri(key)) return read_key_ring_file(key, ring);
    PublicKey pub = read_token_key(key, nullptr, module, true);
    if (!pub) return -1;
    TrustedKey trusted;
    if (trusted_key(pub.get(), &trusted) != 0)
        return fail_as(CODE_KEY, uri_for_messages(key).c_str(), "not an ECDSA P-256 public key a device takes");
    ring->push_back(trusted);
    return 0;
}

int read_key_ring_file(const char* path, KeyRing* ring) {
    static char pem[65536];  // a ring of a hundred keys
    size_t len = 0;
    if (read_small_file(path, pem, sizeof pem, "cannot read the public keys", &len) != 0) return -1;
    if (len == sizeof pem) return fail_as(CODE_KEY, path, "too large for a ring of public keys");
    // Every key decoded here, where a bad one can be named at once; the
    // device decodes only the one a list names.
    bool all = only_key_blocks(pem, len) && read_key_ring(pem, len, ring) == 0;
    for (size_t i = 0; all && i < ring->size(); i++) all = ring_key((*ring)[i]) != nullptr;
    return all ? 0 : fail_as(CODE_KEY, path, "not ECDSA P-256 public keys in PEM");
}

}  // namespace upgrade
