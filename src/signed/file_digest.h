// The digest a signed list gives a file the device decrypts: the SHA-256 of
// the SHA-256 digests of the file's LANES lanes, in order. One structure for
// any number of threads; each thread of a file hashes the lanes of its own
// slice (slices.h).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "signed_list.h"

namespace upgrade {

// A file is cut into LANES lanes on whole cipher blocks.
inline constexpr unsigned LANES = 48;
// Where lane k of `n` bytes starts; lane LANES starts at n.
uint64_t lane_start(uint64_t n, unsigned k);

struct FreeDigest {
    void operator()(EVP_MD_CTX* md) const;
};

struct FileDigest {
    uint64_t len;
    std::unique_ptr<EVP_MD_CTX, FreeDigest> lane[LANES];
};

// Every lane begun, for a file of `len` bytes. Contexts are made and begun
// here, on one thread: the threads then only feed them. 0 or -1.
int file_digest_begin(FileDigest* d, uint64_t len);
// The `n` bytes at offset `at` of the file, into the lanes they belong to.
// Threads may feed at once, each its own lanes. 0 or -1.
int file_digest_update(FileDigest* d, uint64_t at, const uint8_t* data, size_t n);
// The file's digest, once every byte was fed. 0 or -1.
int file_digest_end(FileDigest* d, uint8_t out[FILE_DIGEST_LEN]);

// The digest of `len` bytes in memory, in one call.
int file_digest_of(const uint8_t* data, uint64_t len, uint8_t out[FILE_DIGEST_LEN]);

}  // namespace upgrade
