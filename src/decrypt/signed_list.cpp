/*
 * Turns a signed list's text into a map from path to length and digest, and writes single lines in
 * the same form. The reader loads the whole file through one checked descriptor and passes the
 * bytes to the parser, which splits off the last line as the signature, verifies it over
 * everything above, and only then reads the entries. Writer and parser share one spelling: a path,
 * length or digest spelled otherwise is refused even under a valid signature.
 */
#include "signed_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

#include "decrypt.h"
#include "file.h"
#include "hex.h"

namespace upgrade {

// The 1.0.2 series names them so; later ones keep the names as macros.
static void free_digest(EVP_MD_CTX* ctx) {
    EVP_MD_CTX_destroy(ctx);
}

// Null when none is wanted and also when the allocation fails, so a caller that needs the context
// tests it before use.
DigestCtx new_digest(bool wanted) {
    return DigestCtx(wanted ? EVP_MD_CTX_create() : nullptr, free_digest);
}

// Finalising uses the context up: it must be begun again before it can take another digest.
int digest_is(EVP_MD_CTX* md, const uint8_t digest[DIGEST_LEN]) {
    uint8_t got[DIGEST_LEN];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, got, &len) != 1 || len != DIGEST_LEN) return -1;
    return memcmp(got, digest, DIGEST_LEN) == 0 ? 0 : -1;
}

PublicKey read_public_key(const char* pem, size_t len) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(const_cast<char*>(pem), static_cast<int>(len)),
                                                  BIO_free);
    PublicKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    // PEM parsing accepts other key types, RSA for one; such a key becomes the same null result as
    // text that does not parse.
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_EC) key.reset();
    return key;
}

// Escaping space and newline keeps them free as separators: "a b" becomes a\x20b. The unsigned
// char matters, since bytes from 0x80 up must compare above '~'.
static void escape(const std::string& rel, std::string* out) {
    for (unsigned char c : rel) {
        if (c > ' ' && c <= '~' && c != '\\') {
            *out += static_cast<char>(c);
        } else {
            char text[3];
            hex_encode(&c, 1, text);
            *out += std::string("\\x") + text;
        }
    }
}

std::string signed_line(const std::string& rel, uint64_t len, const uint8_t digest[DIGEST_LEN]) {
    std::string line;
    escape(rel, &line);
    char text[2 * DIGEST_LEN + 1];
    hex_encode(digest, DIGEST_LEN, text);
    return line + " " + std::to_string(len) + " " + text + "\n";
}

static bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The inverse of escape(), refusing any other spelling: one name, one line.
static int unescape(const char* at, size_t len, std::string* rel) {
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(at[i]);
        if (c != '\\') {
            if (c <= ' ' || c > '~') return -1;
            *rel += static_cast<char>(c);
            continue;
        }
        uint8_t byte;
        // Four bytes must remain for \xHH before any is looked at. Upper-case digits are refused
        // here, as hex_encode's spelling has to be the only one.
        if (len - i < 4 || at[i + 1] != 'x' || !is_lower_hex(at[i + 2]) || !is_lower_hex(at[i + 3]) ||
            hex_decode(at + i + 2, 1, &byte) != 0)
            return -1;
        if (byte > ' ' && byte <= '~' && byte != '\\') return -1;  // such a byte is written as it is
        *rel += static_cast<char>(byte);
        i += 3;
    }
    return rel->empty() ? -1 : 0;
}

// "<path> <length> <digest>", the path escaped.
static int parse_line(const char* line, const char* end, std::string* escaped, std::string* rel, SignedFile* f) {
    // An escaped path holds no space, so the first one ends it.
    const char* sp1 = static_cast<const char*>(memchr(line, ' ', static_cast<size_t>(end - line)));
    if (sp1 == nullptr) return -1;
    const char* sp2 = static_cast<const char*>(memchr(sp1 + 1, ' ', static_cast<size_t>(end - sp1 - 1)));
    if (sp2 == nullptr) return -1;
    const char* digest = sp2 + 1;
    const size_t digits = static_cast<size_t>(sp2 - sp1 - 1);
    // The largest 64-bit length has 20 digits. A leading zero is refused so that 7 cannot also be
    // written 07.
    if (digits == 0 || digits > 20 || (digits > 1 && sp1[1] == '0')) return -1;
    for (const char* d = sp1 + 1; d < sp2; d++)
        if (*d < '0' || *d > '9') return -1;
    errno = 0;
    // The copy gives strtoull a terminated string; 20 digits can still exceed 64 bits, which shows
    // only in errno.
    f->len = strtoull(std::string(sp1 + 1, digits).c_str(), nullptr, 10);
    if (errno != 0) return -1;
    if (end - digest != 2 * DIGEST_LEN) return -1;
    for (const char* d = digest; d < end; d++)
        if (!is_lower_hex(*d)) return -1;
    hex_decode(digest, DIGEST_LEN, f->digest);
    f->met = false;
    escaped->assign(line, sp1);
    return unescape(line, static_cast<size_t>(sp1 - line), rel);
}

static int verify_signature(const char* text, size_t signed_len, const std::vector<uint8_t>& sig, EVP_PKEY* key) {
    DigestCtx ctx = new_digest();
    int ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerifyUpdate(ctx.get(), text, signed_len) == 1 &&
             EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size()) == 1;
    // A failed verification leaves entries in the thread's OpenSSL error queue, where a later
    // call's error check could find them.
    ERR_clear_error();
    return ok ? 0 : -1;
}

int parse_signed_list(const char* text, size_t len, EVP_PKEY* key, SignedList* list, ListFault* why) {
    static const char TAG[] = "signature ";
    const size_t header = sizeof SIGNED_LIST_HEADER - 1, tag = sizeof TAG - 1;
    *why = LIST_MALFORMED;
    list->clear();
    // The length test comes first, which also keeps text[len - 1] inside the buffer.
    if (len < header || memcmp(text, SIGNED_LIST_HEADER, header) != 0 || text[len - 1] != '\n') return -1;
    const char* last = text + len - 1;  // the signature line's newline
    // Walks back to the start of the last line, stopping at the header's end. With a header alone,
    // start equals last, the line is empty and the next check refuses it.
    const char* start = last;
    while (start > text + header && start[-1] != '\n') start--;
    const size_t sig_line = static_cast<size_t>(last - start);
    // Two hex digits make a byte, so an odd count is refused; 512 digits cap the signature at 256
    // bytes.
    if (sig_line <= tag || memcmp(start, TAG, tag) != 0 || (sig_line - tag) % 2 != 0 || sig_line - tag > 512)
        return -1;
    std::vector<uint8_t> sig((sig_line - tag) / 2);
    if (hex_decode(start + tag, sig.size(), sig.data()) != 0) return -1;

    // The signature first: nothing else of the file is read unless it holds.
    const size_t signed_len = static_cast<size_t>(start - text);
    if (verify_signature(text, signed_len, sig, key) != 0) {
        *why = LIST_FORGED;
        return -1;
    }
    std::string previous;
    for (const char* line = text + header; line < start;) {
        // Never null: the byte before start is a newline, either an entry's or the header's.
        const char* end = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(start - line)));
        std::string escaped, rel;
        SignedFile f;
        // Strictly ascending order also rules out duplicates. The escaped forms are compared, not
        // the raw names: "a b" sorts before "aA" raw, but a\x20b sorts after it.
        if (parse_line(line, end, &escaped, &rel, &f) != 0 || (!previous.empty() && escaped <= previous)) {
            list->clear();
            return -1;
        }
        (*list)[rel] = f;
        previous = escaped;
        line = end + 1;
    }
    return 0;
}

int read_signed_list(const char* root, EVP_PKEY* key, SignedList* list, ListFault* why, int* err) {
    const std::string path = std::string(root) + "/" SIGNED_LIST_NAME;
    int fd;
    struct stat st;
    Fault fault;
    if (open_checked(AT_FDCWD, path.c_str(), false, &fd, &st, &fault, err) != 0) {
        *why = fault == FAULT_OPEN && *err == ENOENT ? LIST_MISSING : LIST_UNREADABLE;
        if (fault == FAULT_SPECIAL) *err = EINVAL;  // not a regular file
        return -1;
    }
    *why = LIST_UNREADABLE;
    // Checked before the buffer is allocated, so the file's size cannot demand more memory than
    // the limit.
    if (static_cast<uintmax_t>(st.st_size) > SIGNED_LIST_MAX) {
        close(fd);
        *err = EFBIG;
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(st.st_size));
    size_t got = 0;
    const int read = read_at(fd, reinterpret_cast<uint8_t*>(text.data()), text.size(), 0, &got);
    *err = read != 0 ? errno : got != text.size() ? EIO : 0;
    close(fd);
    // An empty file reads without error, so it is reported as malformed with err 0; a short read
    // keeps LIST_UNREADABLE with EIO.
    if (got != text.size() || text.empty()) {
        if (text.empty()) *why = LIST_MALFORMED;
        return -1;
    }
    return parse_signed_list(text.data(), text.size(), key, list, why);
}

}  // namespace upgrade
