// Helpers shared by the tests: fixtures on disk and ciphertext made with
// OpenSSL's own EVP encryption, independent of the program's code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct Key {
    std::vector<uint8_t> key;  // 32 bytes
    std::vector<uint8_t> iv;   // 16 bytes
};

// The key the program under test was built with.
const Key& build_key();
// Another valid key, for "wrong key" fixtures.
const Key& other_key();

std::string encrypt(const std::string& plain, const Key& key = build_key());
// OpenSSL's own verdict on a ciphertext: true with the plaintext, or false.
bool decrypt(const std::string& cipher, std::string* plain, const Key& key = build_key());
// Lower-case hexadecimal text of bytes.
std::string hex(const uint8_t* bytes, size_t len);
// The SHA-256 of bytes, as sha256sum writes it.
std::string hex_sha256(const std::string& bytes);
// Deterministic bytes that are not all alike.
std::string pattern(size_t len, unsigned seed = 1);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644);

// A fresh directory under TMPDIR, removed with everything in it when the
// test program ends.
std::string make_temp_dir();
void remove_tree(const std::string& dir);

// Every entry under dir with its kind, mode and content (or link target), by
// its path under dir: two trees with the same entries give equal snapshots.
std::map<std::string, std::string> snapshot(const std::string& dir);

// "(N:text)" as the program shows errno N: the target's number and words.
std::string sys_error(int err);

// Runs a shell command; its exit status, or -1.
int run(const std::string& command);

}  // namespace testsupport
