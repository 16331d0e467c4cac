// A large file's ciphertext, decrypted by several threads at once. In CBC
// plaintext block i is D(C[i]) XOR C[i-1], so a slice of whole blocks
// decrypts on its own once the ciphertext block before it is known: each
// slice's cipher is begun with that block, saved before any thread writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decrypt.h"
#include "file_digest.h"

#ifndef UPGRADE_THREADS_MAX
#define UPGRADE_THREADS_MAX 16
#endif

namespace upgrade {

// The most threads one file is decrypted with (a build option; 1: one).
inline constexpr unsigned THREADS_MAX = UPGRADE_THREADS_MAX;
static_assert(THREADS_MAX >= 1, "UPGRADE_THREADS_MAX must be at least 1");
// The least ciphertext worth a thread of its own. On a device's core without
// AES instructions (about 20 MB/s) a 1 MiB slice is some 50 ms of cipher
// against well under a millisecond to start and join a thread; on a host
// with AES instructions two threads only pay from about 8 MiB on, and lose
// under a millisecond below (see BENCHMARKS.md). The device decides.
inline constexpr size_t SLICE_MIN = size_t{1} << 20;
// Stack of each thread: its own buffer for a signed file, and the room its
// calls and a bus error's handler need.
inline constexpr size_t SLICE_STACK = (size_t{64} << 10) + (size_t{128} << 10);

// The threads this process may run on, at most THREADS_MAX: the CPUs in its
// affinity mask, so that taskset and cpusets are honoured.
unsigned usable_threads();

// The slices a file of `n` bytes of ciphertext is cut into for the run: one
// per thread of run->threads, none smaller than run->slice_min, at most LANES.
unsigned slice_count(const DecryptRun* run, uint64_t n);

// A slice is a run of whole lanes (file_digest.h): a signed file's digest is
// taken lane by lane, so each thread hashes only lanes of its own slice. 48
// lanes divide evenly among 1, 2, 3, 4, 6, 8, 12, 16 and 24 threads.
// Where slice i of `count` starts; slice `count` starts at n.
uint64_t slice_start(uint64_t n, unsigned i, unsigned count);

// Runs work(arg, i) for i in [0, count): 0 on the calling thread, the others
// on threads of their own (on the caller's if one cannot be started).
// Returns once every one has returned: no thread outlives the call.
// libcrypto of the 1.0.2 series is thread-safe only with locking callbacks,
// which this program does not set: work may only call Update on cipher and
// digest contexts the caller made and began, which touch no shared state.
void run_slices(unsigned count, void (*work)(void* arg, unsigned i), void* arg);

}  // namespace upgrade
