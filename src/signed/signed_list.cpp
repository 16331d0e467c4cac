/*
 * Writes and checks the text that names a package's entries. list_head and signed_line make the
 * part that gets signed. parse_signed_list goes the other way: it sorts out other formats, cuts
 * off the signature line, finds the key the head names in a ring, verifies the bytes above the
 * signature, and only then reads the two words and the entries. Both directions share the tags and
 * kind names, and the reader takes one spelling of each name, mode, length and digest. Keys stay
 * as DER with their SHA-256 until ring_key decodes the one that is needed.
 */
#include "signed_list.h"

#include <errno.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "hex.h"

namespace upgrade {

// The 1.0.2 series names them so; later ones keep the names as macros.
static void free_digest(EVP_MD_CTX* ctx) {
    EVP_MD_CTX_destroy(ctx);
}

// Null comes back both for `wanted` false and when the allocation fails, so a caller that wants a
// context has to test it, as verify_signature does.
DigestCtx new_digest(bool wanted) {
    return DigestCtx(wanted ? EVP_MD_CTX_create() : nullptr, free_digest);
}

// `md` must have been set up for SHA-256, since the final call writes the digest into the 32 bytes
// of `got` before its length is compared. The context is spent afterwards.
int digest_is(EVP_MD_CTX* md, const uint8_t digest[SHA256_LEN]) {
    uint8_t got[SHA256_LEN];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, got, &len) != 1 || len != SHA256_LEN) return -1;
    return memcmp(got, digest, SHA256_LEN) == 0 ? 0 : -1;
}

// A smaller curve would let a forger sign (secp112r1 falls to a laptop), and
// one curve keeps the device, the build and the packager's tool in step.
int is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_id(key) != EVP_PKEY_EC) return 0;
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    char name[64];
    size_t len = 0;
    return EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1 && strcmp(name, SN_X9_62_prime256v1) == 0;
#else
    // get1 takes a reference of its own, which EC_KEY_free gives back; freeing null does nothing.
    EC_KEY* ec = EVP_PKEY_get1_EC_KEY(key);
    const int nid = ec != nullptr ? EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) : NID_undef;
    EC_KEY_free(ec);
    return nid == NID_X9_62_prime256v1;
#endif
}

// The DER of every P-256 public key with its point uncompressed begins so:
// the algorithm, the curve, then the bit string of 66 bytes.
static const uint8_t P256_SPKI_PREFIX[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                           0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                           0x07, 0x03, 0x42, 0x00, 0x04};

static bool is_p256_spki(const uint8_t* der, size_t len) {
    // The prefix is 27 bytes and the point's two coordinates 64, which makes 91. The length is
    // compared first, so memcmp never reads past a short input. Whether the point lies on the
    // curve is left to the decoding in ring_key.
    return len == P256_SPKI_LEN && memcmp(der, P256_SPKI_PREFIX, sizeof P256_SPKI_PREFIX) == 0;
}

int trusted_key(EVP_PKEY* key, TrustedKey* out) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    // A key set to the compressed point form encodes to 59 bytes and is refused here, so that one
    // key cannot have two ids. `out->der` is written only on success.
    const bool ok = len > 0 && is_p256_spki(der, static_cast<size_t>(len)) &&
                    EVP_Digest(der, P256_SPKI_LEN, out->id, nullptr, EVP_sha256(), nullptr) == 1;
    if (ok) memcpy(out->der, der, P256_SPKI_LEN);
    OPENSSL_free(der);
    return ok ? 0 : -1;
}

int key_id(EVP_PKEY* key, uint8_t id[KEY_ID_LEN]) {
    TrustedKey trusted;
    if (trusted_key(key, &trusted) != 0) return -1;
    memcpy(id, trusted.id, KEY_ID_LEN);
    return 0;
}

// Every PEM block of the text, each a P-256 public key: a block of another
// kind would otherwise be passed over unseen.
int read_key_ring(const char* pem, size_t len, KeyRing* ring) {
    ring->clear();
    // The BIO reads the caller's bytes in place, without a copy, and `len` has to fit an int.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(const_cast<char*>(pem), static_cast<int>(len)),
                                                  BIO_free);
    bool bad = !bio;
    while (!bad) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long data_len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &data_len) != 1) break;
        TrustedKey trusted;
        // The order matters: the digest reads 91 bytes, which is_p256_spki has just shown to be
        // there. A private key or a certificate already fails on the block's name.
        bad = strcmp(name, PEM_STRING_PUBLIC) != 0 || !is_p256_spki(data, static_cast<size_t>(data_len)) ||
              EVP_Digest(data, P256_SPKI_LEN, trusted.id, nullptr, EVP_sha256(), nullptr) != 1;
        if (!bad) memcpy(trusted.der, data, P256_SPKI_LEN);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!bad) ring->push_back(trusted);
    }
    // The loop ends at the text's end, where no block begins, or at a fault.
    const unsigned long last = ERR_peek_last_error();
    // PEM_read_bio fails in the same way at the end of the text and in a damaged block; only the
    // newest error tells them apart. A block cut short leaves another reason than "no start line",
    // and so the whole ring is refused.
    const bool at_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    // All or nothing: one bad block drops the good keys read before it.
    if (bad || !at_end || ring->empty()) {
        ring->clear();
        return -1;
    }
    return 0;
}

PublicKey ring_key(const TrustedKey& trusted) {
    const unsigned char* at = trusted.der;
    PublicKey key(d2i_PUBKEY(nullptr, &at, P256_SPKI_LEN), EVP_PKEY_free);
    ERR_clear_error();
    // d2i_PUBKEY moves `at` past what it decoded, so the comparison demands that all 91 bytes
    // belong to the key.
    if (key && (at != trusted.der + P256_SPKI_LEN || !is_p256(key.get()))) key.reset();
    return key;
}

std::string escaped_name(const std::string& rel) {
    std::string out;
    for (unsigned char c : rel) {
        // `c` is unsigned, so bytes from 0x80 up land above '~' and are escaped. "a b" becomes
        // "a\x20b", and a backslash becomes \x5c.
        if (c > ' ' && c <= '~' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char text[3];
            hex_encode(&c, 1, text);
            out += std::string("\\x") + text;
        }
    }
    return out;
}

// Indexed by EntryKind, so the order must follow that enum: ENTRY_CONTROL is written as "plain".
static const char* const KIND_NAMES[] = {"dir", "plain", "file"};

std::string signed_line(const std::string& rel, const SignedFile& entry) {
    std::string line = escaped_name(rel);
    char mode[8];
    // The mask keeps the number within the four digits parse_mode insists on: 0100644 is written
    // 0644, and 04755 is written 4755.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.mode & 07777));
    line += std::string(" ") + KIND_NAMES[entry.kind] + " " + mode;
    if (entry.kind == ENTRY_DIR) return line + "\n";
    char text[2 * FILE_DIGEST_LEN + 1];
    hex_encode(entry.digest, FILE_DIGEST_LEN, text);
    return line + " " + std::to_string(entry.len) + " " + text + "\n";
}

// Capitals are refused here, whatever hex_decode would take, so that a byte has one spelling in
// names and digests.
static bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The inverse of escape(), refusing any other spelling: one name, one line.
static int unescape_name(const char* at, size_t len, std::string* rel) {
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(at[i]);
        if (c != '\\') {
            if (c <= ' ' || c > '~') return -1;
            *rel += static_cast<char>(c);
            continue;
        }
        uint8_t byte;
        // An escape takes four bytes, and the length test comes first so that none is read past
        // the field. The loop's own i++ adds the fourth to the three skipped below.
        if (len - i < 4 || at[i + 1] != 'x' || !is_lower_hex(at[i + 2]) || !is_lower_hex(at[i + 3]) ||
            hex_decode(at + i + 2, 1, &byte) != 0)
            return -1;
        if (byte > ' ' && byte <= '~' && byte != '\\') return -1;  // such a byte is written as it is
        *rel += static_cast<char>(byte);
        i += 3;
    }
    return rel->empty() ? -1 : 0;
}

// The next field of a line, up to a blank or the line's end.
static const char* next_field(const char** at, const char* end, size_t* len) {
    const char* start = *at;
    const char* stop = static_cast<const char*>(memchr(start, ' ', static_cast<size_t>(end - start)));
    // At the line's end this yields an empty field, which every field parser refuses. A blank that
    // closes the line also leaves `*at` on the end, which is why parse_line looks at the last byte
    // as well.
    if (stop == nullptr) stop = end;
    *len = static_cast<size_t>(stop - start);
    *at = stop == end ? end : stop + 1;
    return start;
}

static int parse_kind(const char* at, size_t len, EntryKind* kind) {
    for (EntryKind k : {ENTRY_DIR, ENTRY_CONTROL, ENTRY_FILE}) {
        if (strlen(KIND_NAMES[k]) == len && memcmp(at, KIND_NAMES[k], len) == 0) {
            *kind = k;
            return 0;
        }
    }
    return -1;
}

static int parse_mode(const char* at, size_t len, uint32_t* mode) {
    if (len != 4) return -1;
    *mode = 0;
    // Four octal digits reach 07777 at most, so nothing overflows. "0755" gives 7, 61, then 493.
    for (size_t i = 0; i < len; i++) {
        if (at[i] < '0' || at[i] > '7') return -1;
        *mode = *mode * 8 + static_cast<uint32_t>(at[i] - '0');
    }
    return 0;
}

// Decimal, no sign, no leading zero, within 64 bits.
static int parse_length(const char* at, size_t len, uint64_t* value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. The digits are checked before
    // strtoull, which would also take leading blanks and a sign.
    if (len == 0 || len > 20 || (len > 1 && at[0] == '0')) return -1;
    for (size_t i = 0; i < len; i++)
        if (at[i] < '0' || at[i] > '9') return -1;
    // strtoull sets errno only on overflow, so an older value must be cleared first;
    // 99999999999999999999 has 20 digits and is caught this way. The field is copied because no
    // NUL ends it.
    errno = 0;
    *value = strtoull(std::string(at, len).c_str(), nullptr, 10);
    return errno == 0 ? 0 : -1;
}

static int parse_digest(const char* at, size_t len, uint8_t digest[SHA256_LEN]) {
    if (len != 2 * SHA256_LEN) return -1;
    for (size_t i = 0; i < len; i++)
        if (!is_lower_hex(at[i])) return -1;
    return hex_decode(at, SHA256_LEN, digest);
}

// "<path> <kind> <mode>[ <length> <digest>]", the path escaped.
static int parse_line(const char* line, const char* end, std::string* escaped, std::string* rel, SignedFile* f) {
    const char* at = line;
    size_t len;
    const char* path = next_field(&at, end, &len);
    escaped->assign(path, len);
    *f = SignedFile{};
    if (unescape_name(path, len, rel) != 0) return -1;
    const char* kind = next_field(&at, end, &len);
    if (parse_kind(kind, len, &f->kind) != 0) return -1;
    const char* mode = next_field(&at, end, &len);
    if (parse_mode(mode, len, &f->mode) != 0) return -1;
    // A directory's line must stop after its mode: "bin dir 0755 0" leaves a field unread and
    // fails at the end.
    if (f->kind != ENTRY_DIR) {
        const char* length = next_field(&at, end, &len);
        if (parse_length(length, len, &f->len) != 0) return -1;
        const char* digest = next_field(&at, end, &len);
        if (parse_digest(digest, len, f->digest) != 0) return -1;
    }
    // Nothing more: not even an empty field after a blank.
    return at == end && end[-1] != ' ' ? 0 : -1;
}

int is_der_signature(const uint8_t* der, size_t len) {
    // This bound also guards `again`, which holds 72 bytes: 2 for the sequence and twice 2 + 33
    // for the integers.
    if (len == 0 || len > ECDSA_P256_SIG_MAX) return 0;
    const unsigned char* at = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(len));
    // One spelling: what re-encodes to the very bytes, nothing after them.
    unsigned char again[ECDSA_P256_SIG_MAX];
    unsigned char* out = again;
    // The first i2d_ECDSA_SIG call only measures; the second writes and moves `out`, so the
    // comparison uses `again`. This settles the form alone, not whether the signature fits any key
    // or text.
    const bool ok = sig != nullptr && at == der + len && i2d_ECDSA_SIG(sig, nullptr) == static_cast<int>(len) &&
                    i2d_ECDSA_SIG(sig, &out) == static_cast<int>(len) && memcmp(again, der, len) == 0;
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return ok ? 1 : 0;
}

int verify_signature(const char* text, size_t signed_len, const std::vector<uint8_t>& sig, EVP_PKEY* key) {
    DigestCtx ctx = new_digest();
    // The final call returns 0 for a mismatch and may return a negative number for other errors,
    // so only 1 counts as success.
    int ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerifyUpdate(ctx.get(), text, signed_len) == 1 &&
             EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size()) == 1;
    ERR_clear_error();
    return ok ? 0 : -1;
}

// The blank belongs to the tag, and the head's lines come in this order, which both readers rely
// on.
static const char KEY_TAG[] = "key ", COMPATIBLE_TAG[] = "compatible ", VERSION_TAG[] = "version ";

std::string list_head(const uint8_t id[KEY_ID_LEN], const std::string& compatible, const std::string& version) {
    char text[2 * KEY_ID_LEN + 1];
    hex_encode(id, KEY_ID_LEN, text);
    return std::string(SIGNED_LIST_HEADER) + KEY_TAG + text + "\n" + COMPATIBLE_TAG +
           (compatible.empty() ? "-" : compatible) + "\n" + VERSION_TAG + (version.empty() ? "-" : version) + "\n";
}

// "<tag><value>\n" at *at, within end; the value then follows the line.
static int head_line(const char** at, const char* end, const char* tag, const char** value, size_t* len) {
    const size_t tag_len = strlen(tag);
    const char* line_end = static_cast<const char*>(memchr(*at, '\n', static_cast<size_t>(end - *at)));
    // The value may not be empty: "version \n" is refused, as none is written "-". On failure
    // `*at` stays where it was.
    if (line_end == nullptr || static_cast<size_t>(line_end - *at) <= tag_len || memcmp(*at, tag, tag_len) != 0)
        return -1;
    *value = *at + tag_len;
    *len = static_cast<size_t>(line_end - *value);
    *at = line_end + 1;
    return 0;
}

static bool is_word(const char* at, size_t len) {
    if (len == 0 || len > LIST_WORD_MAX) return false;
    // Bytes from 0x80 up fail either way: as signed chars they are below ' ', as unsigned ones
    // above '~'.
    for (size_t i = 0; i < len; i++)
        if (at[i] <= ' ' || at[i] > '~' || at[i] == '\\') return false;
    return true;
}

int is_list_word(const char* word) {
    // A lone "-" would be read back as no word at all.
    return is_word(word, strlen(word)) && strcmp(word, "-") != 0;
}

// A compatible name or a version: "-" for none.
static int parse_word(const char* at, size_t len, std::string* word) {
    if (!is_word(at, len)) return -1;
    word->assign(at, len);
    if (*word == "-") word->clear();
    return 0;
}

// The key line must be there, but its value is not looked at. `*compatible` may already be filled
// when the version line fails.
int read_list_words(const char* text, size_t len, std::string* compatible, std::string* version) {
    const size_t header = sizeof SIGNED_LIST_HEADER - 1;
    if (len < header || memcmp(text, SIGNED_LIST_HEADER, header) != 0) return -1;
    const char *at = text + header, *end = text + len, *value;
    size_t value_len;
    if (head_line(&at, end, KEY_TAG, &value, &value_len) != 0 ||
        head_line(&at, end, COMPATIBLE_TAG, &value, &value_len) != 0 ||
        parse_word(value, value_len, compatible) != 0 || head_line(&at, end, VERSION_TAG, &value, &value_len) != 0)
        return -1;
    return parse_word(value, value_len, version);
}

// The head of a later format: the prefix, up to nine digits above this
// format's number, and the end of the line.
static bool newer_format(const char* text, size_t len, unsigned long* format) {
    const size_t prefix = sizeof SIGNED_LIST_HEAD_PREFIX - 1;
    if (len <= prefix || memcmp(text, SIGNED_LIST_HEAD_PREFIX, prefix) != 0) return false;
    unsigned long n = 0;
    size_t i = prefix;
    // Nine digits fit a 32-bit unsigned long. "12\n" gives 12, a newer format; a tenth digit
    // stands where the newline must be, so such a head counts as malformed.
    for (; i < len && i < prefix + 9 && text[i] >= '0' && text[i] <= '9'; i++) n = n * 10 + (text[i] - '0');
    if (i == prefix || i >= len || text[i] != '\n' || n <= SIGNED_LIST_FORMAT) return false;
    *format = n;
    return true;
}

int parse_signed_list(const char* text, size_t len, const KeyRing& ring, SignedList* list, ListTarget* target,
                      ListFault* why) {
    static const char TAG[] = "signature ";
    const size_t header = sizeof SIGNED_LIST_HEADER - 1, tag = sizeof TAG - 1;
    // `*why` is set ahead of each stage, so a bare return -1 carries that stage's reason. It means
    // something only when the result is -1.
    list->clear();
    *target = ListTarget{};
    *why = LIST_OLD_VERSION;
    for (const char* old : {SIGNED_LIST_HEADER_V1, SIGNED_LIST_HEADER_V2, SIGNED_LIST_HEADER_V3})
        if (len >= strlen(old) && memcmp(text, old, strlen(old)) == 0) return -1;
    *why = LIST_NEWER_FORMAT;
    if (newer_format(text, len, &target->format)) return -1;
    *why = LIST_MALFORMED;
    if (len < header || memcmp(text, SIGNED_LIST_HEADER, header) != 0 || text[len - 1] != '\n') return -1;
    const char* last = text + len - 1;  // the signature line's newline
    // Walks back from the final newline to the start of the last line, never into the header.
    const char* start = last;
    while (start > text + header && start[-1] != '\n') start--;
    const size_t sig_line = static_cast<size_t>(last - start);
    if (sig_line <= tag || memcmp(start, TAG, tag) != 0 || (sig_line - tag) % 2 != 0 || sig_line - tag > 512)
        return -1;
    std::vector<uint8_t> sig((sig_line - tag) / 2);
    if (hex_decode(start + tag, sig.size(), sig.data()) != 0) return -1;

    // The key the list names, and its signature: nothing else of the file is
    // read unless it holds.
    const char* at = text + header;
    const char* value;
    size_t value_len;
    // The search stops at `start`, so the signature line cannot serve as a line of the head.
    if (head_line(&at, start, KEY_TAG, &value, &value_len) != 0 || parse_digest(value, value_len, target->key_id) != 0)
        return -1;
    const TrustedKey* trusted = nullptr;
    for (const TrustedKey& k : ring)
        if (memcmp(k.id, target->key_id, KEY_ID_LEN) == 0) trusted = &k;
    if (trusted == nullptr) {
        *why = LIST_UNKNOWN_KEY;
        return -1;
    }
    PublicKey key = ring_key(*trusted);
    if (!key) {
        *why = LIST_BAD_KEY;
        return -1;
    }
    // Signed is everything from the first byte of the header to the newline before "signature ",
    // so the format, key id, words and entries are all covered.
    if (verify_signature(text, static_cast<size_t>(start - text), sig, key.get()) != 0) {
        *why = LIST_FORGED;
        return -1;
    }
    if (head_line(&at, start, COMPATIBLE_TAG, &value, &value_len) != 0 ||
        parse_word(value, value_len, &target->compatible) != 0 ||
        head_line(&at, start, VERSION_TAG, &value, &value_len) != 0 ||
        parse_word(value, value_len, &target->version) != 0)
        return -1;
    std::string previous;
    // A list without entries is accepted and leaves the map empty.
    for (const char* line = at; line < start;) {
        // The byte before `start` is a newline, so the search always finds one.
        const char* end = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(start - line)));
        std::string escaped, rel;
        SignedFile f;
        // Order is taken on the escaped spelling, and strictly, which also refuses a name given
        // twice. It can differ from the order of the raw names: "a b" sorts before "a0", but
        // "a\x20b" after it. Whoever writes a list must sort by the escaped form.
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

}  // namespace upgrade
