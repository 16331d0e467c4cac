// Package files (files/): reading them under a hold, streaming them
// through the device's decryption, writing a result whole or not at all
// (the partial directory), the shape a package must have, and the progress
// line.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool.h"

namespace upgrade {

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
// 1 when the directory `dir` is `top` or under it, links resolved.
bool is_within(const char* dir, const char* top);
// stat() of a path none of whose components is a link, from `dir`
// (AT_FDCWD, or a directory the path must stay beneath): 0, or -1 with
// errno (ELOOP where a component is one).
int stat_without_links(int dir, const char* path, struct stat* st);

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
// and SIGHUP; reports any an earlier run left. 0, or -1, reported.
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
// The mode a file of the output gets: its source's, but a set-id bit only
// where the source already had the owner (and, for setgid, the group) that
// the output has; else the bits are dropped, with a warning.
mode_t output_mode(const struct stat& st, const char* src);
// The tool's hold on each file it reads (lease.cpp): refused, reported, while
// another process has it open or mapped for writing; false after the read
// when it may have changed meanwhile.
int hold_for_reading(DecryptRun* run, int fd, const char* path, ReadHold* h);
bool held_while_read(int fd, const ReadHold& h);

}  // namespace upgrade
