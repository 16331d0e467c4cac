// Keys (keys/): the package key file, signing keys in PEM files or in
// tokens, passphrases and PINs, the signed list's text and signature, key
// rings, and what a device build trusts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "signed_list.h"
#include "tool.h"

namespace upgrade {

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Every failure prints one line naming the path and returns -1.
int read_key_file(const char* path, EncryptKey* out);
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
struct Partial;
int write_signed_list(const SignedList& list, const PackOptions& opts, const Partial& out);
// One or more public keys in a PEM file. 0, or -1, reported.
int read_key_ring_file(const char* path, KeyRing* ring);
// The same, or a token's public key by its pkcs11: URI (`module` as
// read_token_key takes it).
int read_public_keys(const char* key, const char* module, KeyRing* ring);

// What a device build of upgrade-decrypt trusts, from the note in the
// program (device_build.cpp): 0, or -1 reported.
struct DeviceBuild {
    std::string family;           // as the ELF header says: "ARM, 32-bit, little-endian"
    unsigned note_format;         // the note's format, which this tool reads
    std::string key_fingerprint;  // its package key's (key_fingerprint)
    std::string compatible;       // empty: any
    std::string min_version;      // empty: any
    KeyRing ring;                 // empty: an unsigned build
};
int read_device_build(const char* path, DeviceBuild* out);
// A name for a package key that does not give it away, as a device build's
// note holds it: hexadecimal SHA-256.
std::string key_fingerprint(const EncryptKey& key);

}  // namespace upgrade
