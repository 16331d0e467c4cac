// The verbs (verbs/): encrypt, verify, sign (with a key, or for a
// signature made elsewhere, and attaching it), extract and key-id. main.cpp
// reads the command line and calls one of them.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

#include "signed_list.h"
#include "tool.h"

namespace upgrade {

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

// info: what the package at `pkg`, else the device build at `device`, else
// the package key file at `key_file` says of itself. The status.
int print_info(const char* pkg, const char* device, const char* key_file, Report* report);
// key-id: each key's id and where it is, a line each. The status.
// With `device`, first the ids of the keys that device build trusts.
int print_key_ids(int count, char** keys, const char* pass_source, const char* module, const char* device,
                  Report* report);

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

}  // namespace upgrade
