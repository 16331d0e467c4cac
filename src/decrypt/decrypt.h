// Package decryption: the rules by which the device decides which files of a
// package it decrypts, and the walk that applies them. The device program and
// the host tool both link this; each passes its own steps for what the rules
// let through (the device's are in device/, which the tool never links).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "signed_list.h"

namespace upgrade {

// The key and IV every package file is encrypted with.
struct PackageKey {
    uint8_t* key;  // PACKAGE_KEY_LEN bytes and a 0
    uint8_t* iv;   // PACKAGE_IV_LEN bytes and a 0
};

void crypto_begin();
void crypto_end();

// Why a file or directory of the package is not decrypted.
enum Fault {
    FAULT_DIR_OPEN,     // a directory cannot be opened (err)
    FAULT_PATH_LONG,    // the path does not fit the device's limit
    FAULT_STAT,         // no status (err)
    FAULT_OPEN,         // cannot be opened (err)
    FAULT_LINK,         // a symbolic link (err: ELOOP)
    FAULT_SPECIAL,      // neither a regular file nor a directory
    FAULT_SPARSE,       // has a hole
    FAULT_EMPTY,        // no ciphertext at all (err: EINVAL, as the mapping fails)
    FAULT_TOO_LARGE,    // more than this process can address (err: EFBIG)
    FAULT_SHORT_FLASH,  // the flash image is shorter than its trailer
    FAULT_LENGTH,       // the ciphertext is not whole blocks
    FAULT_PADDING,      // the last block's padding does not check: wrong key, corrupt end
    FAULT_CHANGED,      // shortened by another process while decrypted
    FAULT_UNLISTED,     // not in the package's signed list
    FAULT_NOT_AS_SIGNED,  // its kind, length or SHA-256 is not the list's
    FAULT_TRAILER_RULE,   // the flash image's length is the list's but for the trailer
    FAULT_SIGNED_MODE,    // its mode is not the list's
    FAULT_SECOND_NAME,    // a signed package's file with another name (a hard link)
    FAULT_SIGNED_ABSENT,  // in the signed list, not in the package
    FAULT_WRITABLE,       // its signed mode lets group or others write it
    FAULT_TAKE,           // the root cannot be made the device's own (err)
    FAULT_MAKE,           // the device's own copy cannot be made (err)
};

struct DecryptRun;

// A file held while the walk reads it: its status before, and whether a
// read lease was had on it.
struct ReadHold {
    struct stat before;
    bool leased;
};

// What a run does with what the rules let through, and how it reports a fault.
// Built with designated initializers, each step and flag by its name, so
// that two flags swapped do not compile; a flag left out is a warning.
struct RunSteps {
    // One package file that passed the rules: `fd` open on it (read-write
    // when `writable`), `st` its status, `cipher_len` its length without a
    // trailer; `digest`, when the package is signed, the SHA-256 its
    // ciphertext must have before a byte of it is decrypted. 0, or -1 with
    // the reason reported. A signed file's end fault is reported only once its
    // digest matched: the file is verified.
    int (*file)(DecryptRun* run, int fd, const struct stat* st, size_t cipher_len, const uint8_t* digest,
                const char* path);
    // `name` is set only with FAULT_PATH_LONG: the entry that would not fit
    // after `path`.
    void (*fault)(DecryptRun* run, Fault fault, const char* path, const char* name, int err);
    // May be null. A control file at the top of the setup directory (never
    // decrypted), and each directory before and after the walk goes in.
    int (*control)(DecryptRun* run, int dirfd, const char* name, const char* path) = nullptr;
    int (*enter)(DecryptRun* run, const char* path, const struct stat* st) = nullptr;
    int (*leave)(DecryptRun* run, const char* path, const struct stat* st) = nullptr;
    // A file with holes, before `file`: 0 to go on, -1 to refuse it. Null:
    // refused as FAULT_SPARSE, as the device does.
    int (*sparse)(DecryptRun* run, const char* path) = nullptr;
    // May be null (the device: its copy is its own). Around each read of a
    // file's bytes, a payload file's or a signed control file's: `hold`
    // before (-1 refuses the file, reported), `held` after, false when the file
    // may have changed while it was read. The host tool takes a read lease.
    int (*hold)(DecryptRun* run, int fd, const char* path, ReadHold* h) = nullptr;
    bool (*held)(int fd, const ReadHold& h) = nullptr;
    // Signed mode's copy, the device's own; null where nothing is copied. A
    // directory of the list is made in it before the walk goes in; a control
    // file is opened there (-1 in *out where no copy is made) to be written
    // as its bytes are hashed, and dropped if they are not verified; an
    // entry verified gets its signed mode.
    int (*copy_dir)(DecryptRun* run, const char* rel, const char* path) = nullptr;
    int (*copy_open)(DecryptRun* run, const char* path, int* out) = nullptr;
    int (*copy_drop)(DecryptRun* run, const char* path, int out) = nullptr;
    int (*copy_mode)(DecryptRun* run, const SignedFile* listed, const char* rel, const char* path) = nullptr;
    bool writable;
    // Calls `file` for a second name of a file already done, too. The device
    // never does: a second decryption would destroy the file.
    bool every_name;
};

using FileId = std::pair<dev_t, ino_t>;

// Signed mode's tree on the device (device/device_decrypt.h).
struct MadeTree;
// The host tool's own state in a run (upgrade-package/tool.h).
struct ToolRun;

// One run over one package.
struct DecryptRun {
    const char* root;      // the device passes RAMDISK_DIR
    // Held on the root: setup/ and the flash image are opened in it. -1: by
    // their paths under `root`.
    int root_fd = -1;
    // A signed package on the device: the tree the device makes. Null
    // elsewhere: the host tool, and an unsigned package, which is decrypted
    // in place.
    MadeTree* made = nullptr;
    bool flash_trailer;    // the flash image ends in a trailer
    const PackageKey* key;
    const RunSteps* steps;
    ToolRun* tool;         // null on the device
    SignedList* signed_list;  // null for an unsigned package
    // A file is decrypted by up to `threads` threads (0 and 1: the caller
    // alone), each on a slice of at least `slice_min` bytes.
    unsigned threads;
    size_t slice_min;
    std::set<FileId> done;  // each file `file` succeeded on, once
    unsigned long faults;
    // Of them, in a signed package, verified files whose end does not
    // check: the package's maker encrypted them with another key, or never.
    unsigned long end_faults;
    // Of them, the device's own failures to make its copy of an entry (a
    // full RAM disk), whatever the package is.
    unsigned long make_faults;
    unsigned long long bytes;  // ciphertext taken by `file`, trailers not counted
};

// A fault found by the walk or a step: counted, and reported by the run's step.
// `name` only with FAULT_PATH_LONG.
inline void fault(DecryptRun* run, Fault f, const char* path, int err = 0, const char* name = nullptr) {
    run->faults++;
    if (run->signed_list != nullptr && (f == FAULT_PADDING || f == FAULT_LENGTH)) run->end_faults++;
    if (f == FAULT_MAKE) run->make_faults++;
    run->steps->fault(run, f, path, name, err);
}

// `read` (0, or -1 reported), with the run's hold on `fd` around it
// (RunSteps::hold): a file that may have changed meanwhile is FAULT_CHANGED.
// 0, or -1 reported.
template <typename Read>
int read_held(DecryptRun* run, int fd, const char* path, Read read) {
    const RunSteps* steps = run->steps;
    ReadHold h = {};
    if (steps->hold != nullptr && steps->hold(run, fd, path, &h) != 0) return -1;
    int result = read();
    if (result == 0 && steps->held != nullptr && !steps->held(fd, h)) {
        fault(run, FAULT_CHANGED, path);
        result = -1;
    }
    return result;
}

// The setup tree, then the flash image: the device's order. 0, or -1 when the
// setup directory cannot be opened. Faults in single files are reported and
// counted, and the run goes on.
int decrypt_package(DecryptRun* run);
int decrypt_tree(DecryptRun* run);
// One file of the package, by its path under the root.
int decrypt_file(DecryptRun* run, const char* rel);
// The rules themselves, on paths under the package's root.
int is_control_file(const char* rel);
int has_trailer(const DecryptRun* run, const char* rel);
// 1 when an entry `rel_len` bytes long under the package's root has a path
// the device walks, else 0.
int fits_device(size_t rel_len);
// Why the end of `cipher_len` bytes of ciphertext does not check.
Fault end_fault(size_t cipher_len);
// Why a listed file's ciphertext of `len` bytes is refused, the list
// saying `listed`: a flash image that is off by its trailer alone was
// signed for devices of the other trailer rule.
Fault length_fault(const DecryptRun* run, const char* rel, uint64_t len, uint64_t listed);
// 1 when the file now at `path` is one the run decrypted, else 0; its
// status in `st`, if given.
int decrypted_by_run(const DecryptRun* run, const char* path, struct stat* st = nullptr);

// Whether the device hands over to the package's check and patch scripts
// once the run is done, and if not, why.
enum HandOver {
    HAND_OVER,
    NO_SCRIPT,         // *script was not decrypted
    SCRIPT_NOT_EXECUTABLE,  // *script has no execute bit
    SCRIPTS_ONE_FILE,  // check and patch are one file under two names
    NOT_AS_SIGNED,     // a signed package not whole, or an entry not matching its signature
    NOT_DECRYPTED,     // a signed package that matches its signature, with files that do not decrypt
};
HandOver hand_over_verdict(const DecryptRun* run, const char** script);
// What a signed package's list decides alone (HAND_OVER, NOT_AS_SIGNED or
// NOT_DECRYPTED), the scripts aside: all that `-d` answers for.
HandOver signed_verdict(const DecryptRun* run);

// Whether a signed package is for this device: what its list says of
// itself against the name the device answers to and the oldest release it
// takes (null: any).
enum TargetFault {
    TARGET_FITS,
    TARGET_OTHER_DEVICE,  // another compatible name, or none
    TARGET_TOO_OLD,       // a lower version, or none
    TARGET_BAD_VERSION,   // a version that is no dotted decimal number
};
TargetFault check_target(const ListTarget& target, const char* compatible, const char* min_version);

// Signed mode (signed.cpp), on the list's form (src/signed/). Reads
// root/package.sig as the package's files are read, and checks it
// (parse_signed_list). 0 with the list, what it says of itself (and, if
// asked, the SHA-256 of its text), or -1 with why and an errno value or 0;
// with LIST_UNKNOWN_KEY, the key's id in *target.
// `root_fd`, when not -1, is held on root: the list is opened in it.
int read_signed_list(int root_fd, const char* root, const KeyRing& ring, SignedList* list, ListTarget* target,
                     ListFault* why, int* err, uint8_t* text_digest = nullptr);
// Begins a SHA-256 in `md` and feeds it `len` bytes of the file at `fd`,
// read through a buffer of its own, and writes them to `out` unless it is
// -1. 0, or -1 (a read or write error in *err, else the file was shorter).
int copy_digest(int fd, size_t len, EVP_MD_CTX* md, int out, int* err);
inline int digest_of(int fd, size_t len, EVP_MD_CTX* md, int* err) {
    return copy_digest(fd, len, md, -1, err);
}

// The list's entry for `rel`, marked as found, or null; the checks of an
// entry against it, 0 or -1 with the fault reported.
SignedFile* find_listed(DecryptRun* run, const char* rel);
int check_signed_entry(DecryptRun* run, const SignedFile* listed, EntryKind kind, const struct stat& st,
                       const char* path);
// Whether the walk goes into the directory it has opened at `fd`: 0 when
// it does, a fault of its status or mode reported and counted but no reason to
// stay out; -1 when it does not (not in the list, or on the device its copy
// cannot be made).
int enter_signed_dir(DecryptRun* run, int fd, const char* rel, const char* path);
// A listed entry verified: marked so; on the device its copy gets the
// signed mode. 0, or -1 reported.
int mark_verified(DecryptRun* run, SignedFile* listed, const char* rel, const char* path);
// A control file at the top of the setup tree: verified, byte for byte.
int check_signed_control(DecryptRun* run, int dirfd, const char* name, const char* path, const char* rel);
// A directory at `rel` that this user may not open (never the device, which
// is root): what the list names in it was not seen, and is not absent.
void unread_tree(DecryptRun* run, const char* rel);
// After the last file of a signed package: a fault for each listed entry
// that the run did not come to.
void tell_signed_absent(DecryptRun* run);
// 1 when the run found no fault and every entry of its list verified.
int signed_whole(const DecryptRun* run);
// 1 when every entry of the list was verified and nothing else was
// found, whether or not each file's end checks.
int signed_as_listed(const DecryptRun* run);

}  // namespace upgrade
