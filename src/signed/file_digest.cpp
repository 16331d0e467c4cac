/*
 * Hashes a file as separate SHA-256 lanes, then hashes their digests in lane order. The length
 * given at the start fixes the lane borders, so later offsets must refer to that length. Bytes
 * within one lane must arrive in file order.
 */
#include "file_digest.h"

#include "package_format.h"

namespace upgrade {

uint64_t lane_start(uint64_t n, unsigned k) {
    // With 16-byte blocks, n = 1000 has 62: lane 1 starts at 16, lane 47 at 960, which also takes
    // the 8-byte tail.
    return k >= LANES ? n : n / AES_BLOCK_LEN * k / LANES * AES_BLOCK_LEN;
}

void FreeDigest::operator()(EVP_MD_CTX* md) const {
    EVP_MD_CTX_destroy(md);  // the 1.0.2 series' name; later ones keep it as a macro
}

int file_digest_begin(FileDigest* d, uint64_t len) {
    d->len = len;
    for (auto& lane : d->lane) {
        lane.reset(EVP_MD_CTX_create());
        if (!lane || EVP_DigestInit_ex(lane.get(), EVP_sha256(), nullptr) != 1) return -1;
    }
    return 0;
}

int file_digest_update(FileDigest* d, uint64_t at, const uint8_t* data, size_t n) {
    // The lane `at` falls in: the last whose start is not past it.
    unsigned k = static_cast<unsigned>(d->len > 0 ? at * LANES / d->len : 0);
    while (k > 0 && lane_start(d->len, k) > at) k--;
    while (k + 1 < LANES && lane_start(d->len, k + 1) <= at) k++;
    // Data crossing borders is split: for a 1000-byte file, 32 bytes at offset 8 give lanes 0, 1
    // and 2 8, 16 and 8 bytes.
    for (; n > 0; k++) {
        if (k >= LANES) return -1;  // past the file's end
        const uint64_t end = lane_start(d->len, k + 1);
        const size_t len = end - at < n ? static_cast<size_t>(end - at) : n;
        if (EVP_DigestUpdate(d->lane[k].get(), data, len) != 1) return -1;
        at += len;
        data += len;
        n -= len;
    }
    return 0;
}

int file_digest_end(FileDigest* d, uint8_t out[FILE_DIGEST_LEN]) {
    uint8_t lanes[LANES][FILE_DIGEST_LEN];
    unsigned int len = 0;
    // Lanes a short file leaves empty still contribute the digest of no bytes.
    for (unsigned k = 0; k < LANES; k++)
        if (EVP_DigestFinal_ex(d->lane[k].get(), lanes[k], &len) != 1 || len != FILE_DIGEST_LEN) return -1;
    return EVP_Digest(lanes, sizeof lanes, out, &len, EVP_sha256(), nullptr) == 1 && len == FILE_DIGEST_LEN ? 0 : -1;
}

int file_digest_of(const uint8_t* data, uint64_t len, uint8_t out[FILE_DIGEST_LEN]) {
    FileDigest d;
    if (file_digest_begin(&d, len) != 0 || file_digest_update(&d, 0, data, static_cast<size_t>(len)) != 0)
        return -1;
    return file_digest_end(&d, out);
}

}  // namespace upgrade
