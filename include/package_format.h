// The encrypted package as the front end lays it on the RAM disk. The device
// decrypts it and the host tool produces it, so both read these definitions.
#pragma once

#include <cstddef>

// A package is a directory "setup" of payload files and plain control files,
// and beside it the flash image.
#define SETUP_DIR_NAME "setup"
#define FLASH_IMAGE_NAME "flash.bin"
// The package's own scripts, run once every file is decrypted.
#define CHECK_SCRIPT_NAME SETUP_DIR_NAME "/check"
#define PATCH_SCRIPT_NAME SETUP_DIR_NAME "/patch"

// Control files sit at the top of the setup directory and are never encrypted.
// Only these four exact entries are exempt; the same names deeper in the
// tree are payload.
inline constexpr const char* CONTROL_FILES[] = {"install", "release-list", "sign.sf", "manifest.mf"};

// AES-256-CBC with PKCS#7 padding, one key and IV for every file, no header.
inline constexpr size_t AES_BLOCK_LEN = 16;
inline constexpr size_t PACKAGE_KEY_LEN = 32;
inline constexpr size_t PACKAGE_IV_LEN = 16;

// The flash image carries an 8-byte trailer after its ciphertext on devices
// without the package verifier. The device never reads it.
inline constexpr size_t FLASH_TRAILER_LEN = 8;

// The most ciphertext handed to the cipher in one call.
inline constexpr size_t DECRYPT_CHUNK = size_t{1} << 20;  // 1 MiB
