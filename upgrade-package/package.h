// upgrade-package: makes packages for the device, and tells before shipping
// what the device will do with one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "decrypt.h"
#include "package_format.h"
#include "shown.h"

namespace upgrade {

// The tool's exit statuses: the package at fault, and the command line or a
// file it names other than the package (a key, a ring, a passphrase).
inline constexpr int EXIT_PACKAGE = 1, EXIT_USAGE = 2;

// What one verb tells (report.h).
struct Report;

struct EncryptKey {
    uint8_t key[PACKAGE_KEY_LEN];
    uint8_t iv[PACKAGE_IV_LEN];
};

struct PackOptions {
    EncryptKey key;
    bool trailer;                            // the flash image gets one
    uint8_t trailer_bytes[FLASH_TRAILER_LEN];
    const char* sign_key;                    // a private key file: package.sig is written
    EVP_PKEY* signer;                        // its key, read before any work
    EVP_PKEY* signer_public;                 // its public half, where --pubkey gives it
    std::string compatible;                  // what the signed list says of the package
    std::string version;
};
// The key whose id the list names: --pubkey's, else the signer's own half.
inline EVP_PKEY* list_key(const PackOptions& opts) {
    return opts.signer_public != nullptr ? opts.signer_public : opts.signer;
}

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Every failure prints one line naming the path and returns -1.
int read_key_file(const char* path, EncryptKey* out);
// Up to `size` bytes of the file at `path`; `what` says what failed.
int read_small_file(const char* path, char* buf, size_t size, const char* what, size_t* len);
// The same, never waiting for a writer: a FIFO that nobody writes reads as
// empty at once, a pipe from the shell (<(...)) to its end.
int read_small_file_now(const char* path, char* buf, size_t size, const char* what, size_t* len);
// Writes the source file open at `in` (`st` its status, `src` its name)
// into a new file `rel` of the partial directory `out`, of the same mode, a
// chunk at a time: encrypted with
// `key`, or as it is when `key` is null; then `trailer_len` bytes of
// `trailer`. With `signed_out`, its entry in the signed list: the mode, and
// the length and SHA-256 of what was written, the trailer not counted.
struct Partial;
int write_package_file(int in, const struct stat& st, const char* src, const Partial& out, const std::string& rel,
                       const EncryptKey* key, const uint8_t* trailer = nullptr, size_t trailer_len = 0,
                       SignedFile* signed_out = nullptr);
int write_all(int fd, const uint8_t* buf, size_t len);
// Builds out from the plain package src; on failure out does not exist.
int pack(const char* src, const char* out, const PackOptions& opts, Report* report);

// The device's rules, read-only, every block decrypted and dropped.
extern const RunSteps VERIFY_STEPS;

// The device's rules on the package at pkg, which stays as it is. Prints a
// line for each file the device would not decrypt, then a summary; with
// `json`, one JSON document instead (see upgrade-package(1)). 0 when every
// file would decrypt and the device would hand over, else -1. With `pubkey`,
// a public key file, as a device built with it: the signed list must verify,
// and the package must be whole and verified.
// With `compatible` or `min_version` too, as a device built with them.
struct VerifyOptions {
    const char* device;  // a device build whose note says the rest
    const char* pubkey;
    const KeyRing* ring;  // its keys, read before any work
    const char* compatible;
    const char* min_version;
    bool json;
    bool keyless;         // no package key: the signed list's checks alone
    bool require_signed;  // refused unless the signed list is checked, and verifies
};
int verify(const char* pkg, const EncryptKey& key, bool trailer, const VerifyOptions& opts, Report* report);

// The ECDSA P-256 private key in the PEM file at `path`, or null, reported;
// with `pass`, the passphrase that opens it, else one asked for on a
// terminal if it needs one. A pkcs11: URI names a key in a token instead
// (`pass` its PIN, `module` the option's module or null).
// With `named`, the key's public half is that key (--pubkey), checked to be
// its pair: for a token that holds no public half.
PrivateKey read_private_key(const char* path, const std::string* pass, const char* module,
                            EVP_PKEY* named = nullptr);
// A line not echoed, asked for on the terminal. 0, or -1 reported.
int ask_secret(const char* prompt, std::string* out);

// Keys in a token (token.cpp), named by RFC 7512 URIs: pkcs11:token=...;
// object=...[?module-path=...&pin-source=...].
bool is_token_uri(const char* key);
struct TokenUri {
    std::string path;        // "pkcs11:" and the path attributes, for the engine
    std::string module;      // module-path, or ""
    std::string pin_source;  // pin-source's file, or ""
    // The path's attributes: names in lower case, values with %XX undone.
    std::vector<std::pair<std::string, std::string>> attributes;
};
// 0, or -1 reported; a PIN in the URI itself (pin-value, its name in any case
// or escaped) and an attribute named twice are refused unshown.
int parse_token_uri(const char* uri, TokenUri* out);
// A key as messages name it: a token's URI with the attributes that tell
// the token and the key (token, serial, object, id) alone, so that no query
// and no unknown attribute is shown; any other key as it is.
std::string uri_for_messages(const char* key);
// The token's private key, or with `public_half` its public key, or null
// reported. The module: the URI's, else `module`, else $PKCS11_MODULE_PATH,
// else p11-kit's proxy. The PIN: `pin`, else the URI's pin-source, else
// asked for on a terminal. The private half never leaves the token.
PrivateKey read_token_key(const char* uri, const std::string* pin, const char* module, bool public_half);
// The token's session closed, once no key of it is left.
void release_tokens();
// The module `given` names, as the path to load: a name without a slash is
// refused, and so, run as root, is a module that root does not own, or
// that group or others may write or replace (module.cpp). 0, or -1 reported.
int module_path(const std::string& given, std::string* path);
// The module at `module` (a checked path) asked whether `uri` names one
// token's one key, private or public, logging in once with `pin` for a
// private key. 0, or -1 with the failure reported as what it is
// (token_check.cpp).
int check_token(const std::string& module, const TokenUri& uri, const std::string* pin, bool private_key,
                const char* shown_uri);
// key-id: each key's id and where it is, a line each. The status.
// With `device`, first the ids of the keys that device build trusts.
int print_key_ids(int count, char** keys, const char* pass_source, const char* module, const char* device,
                  Report* report);
// --sign-pass's passphrase from env:VAR, file:PATH or fd:N. 0, or -1, reported.
int read_passphrase(const char* source, std::string* pass);
// The list's text after `head`: its lines in the order of their escaped
// paths, which the device checks.
std::string signed_list_text(const SignedList& list, const std::string& head);
// The signature line for `sig`, added to `text`; -1, reported with `where`, when
// the whole would be past the device's limit.
int add_signature(std::string* text, const std::vector<uint8_t>& sig, const char* where);
// The list signed with opts.signer, saying what opts says of the package.
// 0 with the whole text, or -1, reported.
int sign_list(const SignedList& list, const PackOptions& opts, const char* where, std::string* text);
// The same, written as package.sig into the partial directory.
int write_signed_list(const SignedList& list, const PackOptions& opts, const Partial& out);
// One or more public keys in a PEM file. 0, or -1, reported.
int read_key_ring_file(const char* path, KeyRing* ring);
// The same, or a token's public key by its pkcs11: URI (`module` as
// read_token_key takes it).
int read_public_keys(const char* key, const char* module, KeyRing* ring);

// What a device build of upgrade-decrypt trusts, from the note in the
// program (device_build.cpp): 0, or -1 reported.
struct DeviceBuild {
    std::string key_fingerprint;  // its package key's (key_fingerprint)
    std::string compatible;       // empty: any
    std::string min_version;      // empty: any
    KeyRing ring;                 // empty: an unsigned build
};
int read_device_build(const char* path, DeviceBuild* out);
// A name for a package key that does not give it away, as a device build's
// note holds it: hexadecimal SHA-256.
std::string key_fingerprint(const EncryptKey& key);
// 1 when the directory `dir` is `top` or under it, links resolved.
bool is_within(const char* dir, const char* top);
// stat() of a path none of whose components is a link, from `dir`
// (AT_FDCWD, or a directory the path must stay beneath): 0, or -1 with
// errno (ELOOP where a component is one).
int stat_without_links(int dir, const char* path, struct stat* st);

struct SignOptions {
    PackOptions pack;          // the package key, trailer, signing key, compatible, version
    dev_t pkg_dev;             // PKG as the command line's check found it: the
    ino_t pkg_ino;             // directory sign must open
    bool key_given;            // --key-file: every file decrypted first
    bool replace;              // an existing package.sig may be replaced
    const char* to_be_signed;  // FILE: the bytes the signature covers
    const char* signature;     // SIG: a DER signature over them, to attach
    const char* pubkey;        // the public key that signs FILE, or the ring SIG must verify with
    const KeyRing* ring;
    // read_detached's: FILE's list, what it says, and FILE with SIG attached
    // (as DER; SIG was r and s, 32 bytes each, when `raw_signature`).
    SignedList signed_list;
    ListTarget signed_target;
    std::string attached;
    bool raw_signature;
};
// Where each entry of a listed package was read: its path under PKG, and
// the inode it led to.
using ReadAs = std::map<std::string, std::pair<dev_t, ino_t>>;
// The list of the package open at `pkg_fd`, by the device's walk and rules
// and encrypt's refusals, every file read once as it stays (with `key`,
// decrypted first), and where each entry was read. 0, or -1 reported.
int list_package(int pkg_fd, const char* pkg, const EncryptKey* key, bool trailer, SignedList* list, ReadAs* read_as,
                 Report* report);
// sign: the list of the encrypted package at pkg, signed with a key, or
// made for a signature from elsewhere, or with that signature attached.
int sign_package(const char* pkg, const SignOptions& opts, Report* report);
// FILE, written whole, and its SHA-256 printed. 0, or -1 reported.
int write_to_be_signed(const SignedList& list, const SignOptions& opts, Report* report);
// FILE and SIG read, and SIG checked over FILE with the ring: 0 with the
// list it makes, or -1 reported (a wrong signature named as such).
int read_detached(SignOptions* opts);
// What was attached, on standard output: the key's id, the compatible name,
// the version and FILE's SHA-256.
void tell_attached(const SignOptions& opts, Report* report);
// 0 when the package's list is still FILE's, else -1 reported as a stale package.
int still_as_signed(const SignedList& list, const SignOptions& opts, const char* pkg);
// `text` as `name` in the directory open at `dir_fd` (`path` in messages),
// whole or not at all: a temporary name beside it, flushed, renamed over an
// existing file only with `replace`. The signals that end a run wait until
// the temporary name is gone. 0, or -1 reported.
int write_whole(int dir_fd, const char* name, const std::string& path, const std::string& text, bool replace);

// The plain package of pkg, in out; on failure out does not exist.
int extract(const char* pkg, const char* out, const EncryptKey& key, bool trailer, Report* report);

// The device's decryption of one file of a package, streamed from `fd`
// through a fixed buffer: the ciphertext's end checked first, as the device
// does, then every block decrypted; the plaintext goes to `out` (-1: nowhere).
// With `digest`, the ciphertext's lanes digest must be it; `hashed`, if
// given, gets it. One pass: the bytes decrypted and checked are the bytes
// hashed. 0, or -1 with the fault reported; what went to `out` is then no
// package's.
int stream_plain(DecryptRun* run, int fd, size_t cipher_len, const uint8_t* digest, const char* path, int out,
                 const char* out_path, uint8_t* hashed = nullptr);

// Without the package key: the ciphertext's lanes digest (file_digest.h)
// must be `digest`, what a signed list names; nothing is decrypted. 0, or
// -1 with the fault reported.
int stream_digest(DecryptRun* run, int fd, size_t cipher_len, const uint8_t* digest, const char* path);
// The first `n` bytes of `fd`, through the one buffer, into the lanes
// `lanes` or else the digest `md`; with `counted`, on the progress line. A
// file that gives fewer is reported as changed. 0, or -1 reported.
struct FileDigest;
int digest_chunks(DecryptRun* run, int fd, uint64_t n, FileDigest* lanes, EVP_MD_CTX* md, bool counted,
                  const char* path);

// A control file, copied as it is.
int copy_plain(DecryptRun* run, int fd, const char* path, int out, const char* out_path);

// A fault of the package in plain words, and its stable code.
struct FaultText {
    const char* code;
    const char* words;
    bool with_errno;  // the system's reason follows the words
};
FaultText fault_text(Fault fault);
// What a signed list says of itself, as sign, attach and verify print it:
// "key ID, compatible NAME, version V" (none for a word it does not say).
std::string list_words(const uint8_t key_id[KEY_ID_LEN], const std::string& compatible, const std::string& version);
// The path a fault names: `path`, or with FAULT_PATH_LONG the entry `name` in it.
std::string fault_path(const char* path, const char* name);
FaultText run_fault_text(DecryptRun* run, Fault fault, int err);
// That want of permission (EACCES, EPERM), and its words, counted.
bool is_denied(int err);
FaultText unread_text(DecryptRun* run);

// A result that appears whole or not at all: a directory made beside OUT,
// written only through the descriptor `fd` held on it (OUT's parent may be
// another user's to change), renamed to OUT at the end.
struct Partial {
    int parent = -1;       // OUT's parent directory
    int fd = -1;           // the partial directory
    std::string name;      // its name in the parent
    std::string out_name;  // OUT's name in the parent
    std::string out;       // OUT as given
    // What messages name for `rel` under the partial directory: OUT/rel.
    std::string shown_path(const std::string& rel) const;
};
// Makes the partial directory for `out`, which must not exist nor be inside
// the directory `input` it is made from, and removes it on SIGINT, SIGTERM
// and SIGHUP; tells of any an earlier run left. 0, or -1, reported.
int make_partial(const char* out, const char* input, Partial* p);
// With `result` 0, renames the finished directory to OUT; otherwise, or if
// that fails, removes it. Closes its descriptors. The result.
int finish_partial(Partial* p, int result);

// The progress line on standard error (progress.cpp): with `on`, for the
// regular files under `input`; each chunk read counted by the thread that
// read it; wiped before a message and at the end.
void progress_begin(bool on, const char* input);
void progress_add(uint64_t n);
void progress_clear();
void progress_end();

// What a package must be for the device to install it (shape.cpp): each
// 0, or -1 reported with `path`.
// The device decrypts regular files only and leaves links and special files
// as they are: a package holding one could not work.
int check_kind(const std::string& path, const struct stat& st);
// A signed package promises that what runs as root is what was signed. An
// entry that any local process may write (a script, a control file the
// scripts trust, a payload the patch installs, a directory) would break the
// promise between the device's checks and the end of the scripts: the
// device refuses it, so it is not signed.
int check_signable(const std::string& path, const struct stat& st);
// The device runs check and patch directly: without an execute bit the
// shell could not start them, and the package would never install.
int check_runnable(const std::string& path, const std::string& rel, const struct stat& st);
// The package's top, open at `fd` and named `top`: setup/ with its control
// files and both scripts, the flash image, and nothing else (but a signed
// list, with `signed_list_allowed`). What the front end lays on the RAM
// disk; anything else would be lost on the way.
int check_package_shape(int fd, const std::string& top, bool signed_list_allowed);

// "upgrade-package: <path>: <reason>[: <errno text>]", the path shown.
int fail(const char* path, const char* reason, int err = 0);
// "upgrade-package: <path>: warning: <text>": reported, and no failure.
void warn(const char* path, const char* text);
// The mode a file of the output gets: its source's, but a set-id bit only
// where the source already had the owner (and, for setgid, the group) that
// the output has; else the bits are dropped, with a warning.
mode_t output_mode(const struct stat& st, const char* src);
// "upgrade-package: <text>", on standard error, and the verb's report's
// error (report.cpp).
void tell_failure(const std::string& text);

// The tool's own state in a run: the verb's report, and its work's.
struct Extraction;
struct Listing;
struct ToolRun {
    Report* report;
    Extraction* extraction = nullptr;  // extract's
    Listing* listing = nullptr;        // sign's
    // Of the run's faults: those that were this user's want of permission,
    // not the package's (the device, root, never meets them), and the
    // tool's own failures to read a file or do its part of the work. Either
    // leaves no verdict.
    unsigned long unread = 0;
    unsigned long host_faults = 0;
};
// What the walk finds, reported to the verb's report: the package's faults (a
// fault that was the tool's own want of permission as such, counted in
// unread: run_fault_text); the tool's own failure on a file of the run
// (reading, writing), counted as a fault of the run (-1); a file done,
// `cipher_len` bytes of ciphertext.
void tell_fault(DecryptRun* run, Fault fault, const char* path, const char* name, int err);
// A finding of `path` with its stable code and words (a list refused, too).
void tell_not_decrypted(DecryptRun* run, const std::string& path, const FaultText& text, int err);
// A finding that fails nothing, with its stable code: a line on standard
// error, or an entry of the document's warnings.
void tell_warning(DecryptRun* run, const std::string& path, const FaultText& text);
int run_fail(DecryptRun* run, const char* path, const char* reason, int err = 0);
void tell_done(DecryptRun* run, const char* path, size_t cipher_len);
// The tool's step for a file with holes: reported as a warning, read on.
int read_holes(DecryptRun* run, const char* path);
// The tool's hold on each file it reads (lease.cpp): refused, reported, while
// another process has it open or mapped for writing; false after the read
// when it may have changed meanwhile.
int hold_for_reading(DecryptRun* run, int fd, const char* path, ReadHold* h);
bool held_while_read(int fd, const ReadHold& h);

}  // namespace upgrade
