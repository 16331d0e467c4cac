// The signed list of a package: every entry of its setup tree and the flash
// image, each with its mode, and for a file the length and digest of what
// the device finds (a payload's ciphertext, the flash image's without its
// trailer, a control file's plain text), signed by the packager with ECDSA
// over P-256 and SHA-256. Only a device built with a signing key asks for it.
//
//   upgrade-package signed list 4
//   key <sha-256>                         the key that signed it: its DER's
//   compatible <name>|-                   the devices it is for, or any
//   version <version>|-                   its release, or none
//   <path> dir <mode>                     a directory
//   <path> plain <mode> <length> <sha-256>   a control file, never decrypted
//   <path> file <mode> <length> <digest>     a file the device decrypts: the
//                                         SHA-256 of its lanes' (file_digest.h)
//   signature <DER signature in hex>      over every byte above this line
//
// One line per entry, paths ascending. A path is relative to the package's
// root; a byte outside '!'..'~', and the backslash, are written \xHH, so
// that any name survives. A mode is four octal digits: the permission bits
// with setuid, setgid and sticky. A name and a version are 1 to 64 bytes of
// '!'..'~' but the backslash; "-" stands for none.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define SIGNED_LIST_NAME "package.sig"
#define SIGNED_LIST_HEADER "upgrade-package signed list 4\n"
// The head every format begins with, its number after it; a list of a
// later format than this one is refused as such, not as malformed.
#define SIGNED_LIST_HEAD_PREFIX "upgrade-package signed list "
#define SIGNED_LIST_FORMAT 4
// Lists of the first version signed neither modes, directories nor control
// files; those of the second gave a file the SHA-256 of its whole
// ciphertext, which one thread must take alone; those of the third said
// neither the key, the devices nor the release. All are refused by name.
#define SIGNED_LIST_HEADER_V1 "upgrade-package signed list 1\n"
#define SIGNED_LIST_HEADER_V2 "upgrade-package signed list 2\n"
#define SIGNED_LIST_HEADER_V3 "upgrade-package signed list 3\n"

namespace upgrade {

// Every digest here is a SHA-256: a signing key's id (of its public half's
// DER form), a file's lanes digest or a control file's SHA-256 in the list,
// and the list's own text's, which the device checks its copy against.
inline constexpr size_t SHA256_LEN = 32;
inline constexpr size_t KEY_ID_LEN = SHA256_LEN;
inline constexpr size_t FILE_DIGEST_LEN = SHA256_LEN;
inline constexpr size_t LIST_DIGEST_LEN = SHA256_LEN;
// How much of a signed file the device reads into a buffer of its own at a
// time to hash it: small enough to stay in the cache until it is decrypted.
inline constexpr size_t SIGNED_CHUNK = size_t{64} << 10;
// Far more than the list of any package; a larger file is no list.
inline constexpr size_t SIGNED_LIST_MAX = size_t{16} << 20;
// The longest compatible name or version a list carries.
inline constexpr size_t LIST_WORD_MAX = 64;

enum EntryKind { ENTRY_DIR, ENTRY_CONTROL, ENTRY_FILE };

// One entry of the list.
struct SignedFile {
    EntryKind kind;
    uint32_t mode;    // st_mode & 07777
    uint64_t len;     // files and control files
    uint8_t digest[FILE_DIGEST_LEN];
    bool met;       // the run has come to an entry under this path
    bool verified;  // ... and found it matching its signature, whole
};

using SignedList = std::map<std::string, SignedFile>;
using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// What a list says of itself, signed with its entries.
struct ListTarget {
    uint8_t key_id[KEY_ID_LEN];  // the SHA-256 of the signing key's DER form
    std::string compatible;      // the devices it is for; "" any
    std::string version;         // the release, as written; "" none
    unsigned long format = 0;    // with LIST_NEWER_FORMAT, the list's format
};

// A key a device trusts: its DER form (SubjectPublicKeyInfo, the point
// uncompressed, P256_SPKI_LEN bytes) and its id, the DER's SHA-256. Only the
// key a list names is decoded: the point's check is the costly part.
inline constexpr size_t P256_SPKI_LEN = 91;
struct TrustedKey {
    uint8_t id[KEY_ID_LEN];
    uint8_t der[P256_SPKI_LEN];
};
using KeyRing = std::vector<TrustedKey>;
using DigestCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

enum ListFault {
    LIST_MISSING,     // no such file (err)
    LIST_UNREADABLE,  // a link, not a regular file, too large, or a read error (err)
    LIST_MALFORMED,   // not a list in the form above
    LIST_FORGED,      // the signature does not verify with the key
    LIST_BAD_KEY,     // the key given is no ECDSA P-256 public key in PEM
    LIST_OLD_VERSION,  // a list of an older version
    LIST_CHANGED,     // not the bytes that verified, once the device took it
    LIST_UNKNOWN_KEY,  // signed by a key the ring does not hold (its id in the target)
    LIST_NEWER_FORMAT,  // a later format than this program reads (its number in the target)
};

// The only curve packages are signed on. 1 when `key` is an EC key on it.
int is_p256(EVP_PKEY* key);
// The SHA-256 of the DER form of `key`'s public half, the point
// uncompressed: the key's id. 0, or -1 (no P-256 key in that form).
int key_id(EVP_PKEY* key, uint8_t id[KEY_ID_LEN]);
// `key`'s public half as a ring holds it: its DER form and id. 0, or -1.
int trusted_key(EVP_PKEY* key, TrustedKey* out);
// One or more P-256 public keys in PEM text, and nothing else. 0 with the
// ring, or -1.
int read_key_ring(const char* pem, size_t len, KeyRing* ring);
// The key of a ring, decoded and checked, or null.
PublicKey ring_key(const TrustedKey& trusted);
// 0 when `sig`, DER, is `key`'s ECDSA signature over the SHA-256 of the
// first `signed_len` bytes of `text`, else -1.
int verify_signature(const char* text, size_t signed_len, const std::vector<uint8_t>& sig, EVP_PKEY* key);

// Checks the list's text: its form, and its signature by the key of the
// ring it names. 0 with the list and what it says of itself, or -1 with
// why; with LIST_UNKNOWN_KEY, the key's id in *target.
int parse_signed_list(const char* text, size_t len, const KeyRing& ring, SignedList* list, ListTarget* target,
                      ListFault* why);
// What a list of this version says of itself, its signature unchecked: for
// the tool, which replaces a list and keeps its words. 0 with the compatible
// name and the version ("" for none), or -1.
int read_list_words(const char* text, size_t len, std::string* compatible, std::string* version);
// 1 when `word` may stand in the list as a compatible name or a version.
int is_list_word(const char* word);
// A release a list or a device names: dotted decimal numbers such as
// 2.4.10, each of 1 to 9 digits without a leading zero, at most 16 of
// them; then, after a '-', a pre-release part such as rc1 or beta.2 (at
// most 8 dotted identifiers of letters, digits and '-'), as semantic
// versioning writes one.
struct Version {
    std::vector<uint32_t> numbers;
    std::vector<std::string> pre;  // empty: a release
};
// 0 with the version, or -1.
int parse_version(const char* text, Version* out);
// <0, 0 or >0 as a is lower than, equal to or higher than b: number by
// number, a missing number counting as 0 (2.4 is 2.4.0); then a pre-release
// below its release (2.5.0-rc1 before 2.5.0), and pre-releases identifier
// by identifier, numbers by value and below names, names byte by byte, the
// shorter first where one begins the other (rc < rc.1 < rc1 < rc2).
int compare_versions(const Version& a, const Version& b);
// The list's text before its entries, for the key with id `key_id`.
std::string list_head(const uint8_t key_id[KEY_ID_LEN], const std::string& compatible, const std::string& version);

// A name as the list writes it: every byte outside '!'..'~', and the
// backslash, as \xHH. One spelling per name, any bytes.
std::string escaped_name(const std::string& rel);
// One line of the list, newline included.
std::string signed_line(const std::string& rel, const SignedFile& entry);

// The longest DER form of an ECDSA signature on P-256: a sequence of two
// integers of up to 33 bytes each.
inline constexpr size_t ECDSA_P256_SIG_MAX = 72;
// 1 when `der` is one such signature in strict DER, as openssl dgst -sign
// and key services return one, and nothing more.
int is_der_signature(const uint8_t* der, size_t len);

// A SHA-256 context to be, or (`wanted` false) none.
DigestCtx new_digest(bool wanted = true);
// Ends the SHA-256 taken in `md`: 0 when it is `digest`, else -1.
int digest_is(EVP_MD_CTX* md, const uint8_t digest[SHA256_LEN]);
}  // namespace upgrade
