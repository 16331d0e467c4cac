// The rules for one file of the package, before a run's own step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "decrypt.h"

namespace upgrade {

// Opens the regular file `name` in `dirfd`, never through a link and never a
// special file: read-write, or read-only without touching its access time.
// 0 with the descriptor and its status, or -1 with why not: FAULT_OPEN,
// FAULT_STAT, FAULT_LINK or FAULT_SPECIAL, and an errno value or 0.
int open_checked(int dirfd, const char* name, bool writable, int* fd_out, struct stat* st_out,
                 Fault* why, int* err);
// The same in two steps: the entry, found a regular file, as an O_PATH
// descriptor with its status; then that very inode opened (`pfd` closed).
int open_entry(int dirfd, const char* name, int* pfd_out, struct stat* st_out, Fault* why, int* err);
int open_inode(int pfd, bool writable, int* fd_out, int* err);
// The same for a file of the run, with the fault reported.
int open_regular(DecryptRun* run, int dirfd, const char* name, const char* path, int* fd_out,
                 struct stat* st_out);

// The entry `name` in `dirfd`, `listed` in a signed package as `kind`: found
// a regular file, judged on its status, opened. 0 with the descriptor and its
// status, or -1 with the fault reported and nothing left open.
int open_listed(DecryptRun* run, int dirfd, const char* name, const SignedFile* listed, EntryKind kind,
                bool writable, int* fd, struct stat* st, const char* path);

// One file found by the walk (or named by the run): the rules, then the run's
// step. `rel` is `path` under the package's root. 0, or -1 counted as a fault.
int visit_file(DecryptRun* run, int dirfd, const char* name, const char* path, const char* rel);

// Up to `len` bytes at offset `at`, fewer only at the end of the file. 0 with
// how many, or -1 with errno.
int read_at(int fd, uint8_t* buf, size_t len, off_t at, size_t* got);

}  // namespace upgrade
