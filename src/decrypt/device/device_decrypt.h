// What only the device program links: the package key built into it, its
// steps for the walk (in place; a signed package into a tree of its own),
// and signed mode's taking of the RAM disk's root. The host tool never links
// this directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decrypt.h"

namespace upgrade {

// The device's key, from the tables built into the program. 0, or -1.
int build_package_key(PackageKey* out);
// Overwrites the key and the IV, once no file is left to decrypt, and frees them.
void wipe_package_key(PackageKey* key);

// Decrypts in place (a signed file: into the run's own tree), reports on the
// program's standard output and error.
extern const RunSteps DEVICE_STEPS;

// Signed mode: a directory in the taken root that only root can enter,
// where the device makes its own copy of each entry it verifies (made.cpp).
struct MadeTree {
    int fd;
    char name[48];  // in the root
    // The front end's pages are freed as they are copied, until the run's
    // punches have waited too long in all on its files' locks (made_file.cpp).
    std::atomic<uint32_t> punched_us = 0;
    unsigned left = 0;  // the front end's other entries moved into it (made.cpp)
};

// The package's root, before a name in it is used (take.cpp): made root's
// and writable by root alone, its ACLs and extended attributes removed,
// held, with what it was. 0, or -1 reported.
struct TakenRoot {
    int fd;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::vector<std::pair<std::string, std::string>> xattrs;
};
int take_root(const char* root, TakenRoot* out);
// The root as it was, for a package refused before the preparation; closed.
void give_back_root(TakenRoot* root);

// The device's own tree (made.cpp), made in the taken root. 0, or -1 reported.
int make_tree(int root_fd, const char* root, MadeTree* out);
// The list, once it has verified: copied into the tree, still the bytes
// whose SHA-256 is `digest`. 0, or -1 reported.
int copy_list(MadeTree* made, int root_fd, const char* path, const uint8_t digest[LIST_DIGEST_LEN]);
// Signed mode's copy steps (RunSteps' copy_*), in the run's tree; each does
// nothing where the run has none. 0, or -1 reported.
int make_dir(DecryptRun* run, const char* rel, const char* path);
int open_made(DecryptRun* run, const char* path, int* out);
// A copy that failed, closed and removed; -1.
int drop_made(DecryptRun* run, const char* path, int out);
int give_made_mode(DecryptRun* run, const SignedFile* listed, const char* rel, const char* path);
// The signed file open at `fd`, `n` bytes of ciphertext whose digest must be
// `digest`, decrypted into the tree (made_file.cpp). 0, or -1 reported.
int make_decrypted(DecryptRun* run, int fd, size_t n, const uint8_t* digest, const char* path);
// After the last entry: a package whole and verified gets the tree under
// its names (setup/, the flash image, the list); the tree then goes, with the
// front end's setup/ in it, or with what was copied of a refused package.
// 0 once installed, else -1 (a failure reported).
int finish_made(DecryptRun* run);
// The tree of a package refused before its walk, removed.
void drop_tree(int root_fd, MadeTree* made);
// What the run leaves, removed (removal.cpp): dir/name as root, entering
// only root's directories; the front end's tree at dir/name as its owner, in
// a child with the owner's file-system ids. At most `budget` entries each.
void remove_own(int dir, const char* name, size_t budget);
void remove_as_owner(int dir, const char* name, size_t budget);

// After the last file: one line for the failure messages held back, if any.
void say_untold();

}  // namespace upgrade
