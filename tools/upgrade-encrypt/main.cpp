/*
 * Turns the command line into a PackOptions, loads the key file into it and hands SRC and OUT to
 * pack. Every usage check comes before the key file is read, so a mistyped command touches no
 * file. The exit status is 2 for a usage error, 1 when reading the key or packing fails, and 0
 * otherwise.
 */
#include <ctype.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "encrypt.h"
#include "key_file.h"

using namespace upgrade;

static const char USAGE[] =
    "usage: upgrade-encrypt --key-file FILE [--trailer HEX | --no-trailer] SRC OUT\n"
    "\n"
    "Encrypts the plain package SRC (SRC/setup/ and, optionally, SRC/flash.bin)\n"
    "into OUT, laid out as the device's front end puts it on the RAM disk.\n"
    "\n"
    "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32\n"
    "  --trailer HEX    the flash image's 8-byte trailer, as 16 hexadecimal\n"
    "                   digits (default: zero bytes)\n"
    "  --no-trailer     no trailer, for devices that have the package verifier\n"
    "  --help           this text\n";

static int usage_error(const char* what) {
    fprintf(stderr, "upgrade-encrypt: %s (see upgrade-encrypt --help)\n", what);
    return 2;
}

// Both checks finish before the first byte is stored, so a refused value leaves out as it was.
// "0a" in the first two places gives out[0] = 10.
static int parse_trailer(const char* hex, uint8_t out[FLASH_TRAILER_LEN]) {
    if (strlen(hex) != 2 * FLASH_TRAILER_LEN) return -1;
    // strtoul alone would accept a blank or a sign in a pair, such as "+1".
    for (size_t i = 0; i < 2 * FLASH_TRAILER_LEN; i++)
        if (!isxdigit(static_cast<unsigned char>(hex[i]))) return -1;
    for (size_t i = 0; i < FLASH_TRAILER_LEN; i++) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        out[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return 0;
}

int main(int argc, char** argv) {
    static const option options[] = {
        {"key-file", required_argument, nullptr, 'k'},
        {"trailer", required_argument, nullptr, 't'},
        {"no-trailer", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Zeroing everything also supplies the default trailer of zero bytes.
    PackOptions opts = {};
    opts.trailer = true;
    const char* key_file = nullptr;
    bool trailer_given = false;
    // Silences getopt's own messages, leaving usage_error's line as the only one.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case 'k': key_file = optarg; break;
        case 't':
            if (parse_trailer(optarg, opts.trailer_bytes) != 0)
                return usage_error("--trailer takes 16 hexadecimal digits");
            trailer_given = true;
            break;
        case 'n': opts.trailer = false; break;
        case 'h': fputs(USAGE, stdout); return 0;
        default: return usage_error("unknown option or missing value");
        }
    }
    // Tested after the loop, so the order of the two options does not matter.
    if (trailer_given && !opts.trailer) return usage_error("--trailer and --no-trailer exclude each other");
    if (key_file == nullptr) return usage_error("--key-file is required");
    if (argc - optind != 2) return usage_error("expected SRC and OUT");
    if (read_key_file(key_file, &opts.key) != 0) return 1;
    return pack(argv[optind], argv[optind + 1], opts) == 0 ? 0 : 1;
}
