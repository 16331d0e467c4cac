#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "hex.h"
#include "package.h"

using namespace upgrade;

static const char USAGE[] =
    "usage: upgrade-package encrypt --key-file FILE [--trailer HEX | --no-trailer]\n"
    "           [--sign-key FILE [--compatible NAME] [--version V]] SRC OUT\n"
    "       upgrade-package verify --key-file FILE [--no-trailer]\n"
    "           [--pubkey FILE [--compatible NAME] [--min-version V]] [--json] PKG\n"
    "       upgrade-package extract --key-file FILE [--no-trailer] PKG OUT\n"
    "\n"
    "Makes packages for the device and tells what the device will do with one.\n"
    "A package is laid out as the device's front end puts it on the RAM disk:\n"
    "setup/ and flash.bin. Exit status: 0 done, 1 the package or a\n"
    "file is at fault, 2 a bad command line. 'upgrade-package VERB --help' tells more;\n"
    "'upgrade-package --version' tells the version.\n";

struct Verb {
    const char* name;
    const char* usage;
    int paths;           // PKG or SRC, then OUT if 2
    const char* names;   // what is said when they are not given
    // The options of this verb alone: t --trailer, s --sign-key, p --pubkey,
    // j --json, c --compatible, v --version, m --min-version.
    const char* own;
};

static const Verb VERBS[] = {
    {"encrypt",
     "usage: upgrade-package encrypt --key-file FILE [--trailer HEX | --no-trailer]\n"
     "           [--sign-key FILE [--compatible NAME] [--version V]] SRC OUT\n"
     "\n"
     "Encrypts the plain package SRC (SRC/setup/ and SRC/flash.bin)\n"
     "into OUT, laid out as the device's front end puts it on the RAM disk. OUT\n"
     "appears whole or not at all.\n"
     "\n"
     "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32\n"
     "  --trailer HEX    the flash image's 8-byte trailer, as 16 hexadecimal\n"
     "                   digits (default: zero bytes)\n"
     "  --no-trailer     no trailer, for devices that have the package verifier\n"
     "  --sign-key FILE  also write OUT/package.sig, the list of the files the\n"
     "                   device decrypts, signed with this ECDSA P-256 private\n"
     "                   key (PEM), for devices built with its public half\n"
     "  --compatible NAME  the list says the package is for devices built\n"
     "                   with this name (1 to 64 printable characters)\n"
     "  --version V      the list says the package is this release: dotted\n"
     "                   decimal numbers such as 2.4.1\n"
     "  --help           this text\n",
     2, "expected SRC and OUT", "tscv"},
    {"verify",
     "usage: upgrade-package verify --key-file FILE [--no-trailer]\n"
     "           [--pubkey FILE [--compatible NAME] [--min-version V]] [--json] PKG\n"
     "\n"
     "Tells what the device would do with the package PKG, by the device's own\n"
     "rules, and changes nothing in it: one line for each file the device would\n"
     "not decrypt, then how many files and bytes it would decrypt and whether it\n"
     "would hand over to the package's scripts. Exit status 0 only when every\n"
     "file would decrypt and the device would hand over.\n"
     "\n"
     "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32\n"
     "  --no-trailer     the flash image has no trailer (devices with the verifier)\n"
     "  --pubkey FILE    as a device built with these public keys (PEM, one or\n"
     "                   more): the signed list must be signed by one of them\n"
     "                   and name every file as it is\n"
     "  --compatible NAME  as a device built with this name: the list must say it\n"
     "  --min-version V  as a device built with this oldest release: the list's\n"
     "                   version must be V or later\n"
     "  --json           one JSON document on standard output instead of the lines\n"
     "                   and the summary (see upgrade-package(1))\n"
     "  --help           this text\n",
     1, "expected PKG", "pjcm"},
    {"extract",
     "usage: upgrade-package extract --key-file FILE [--no-trailer] PKG OUT\n"
     "\n"
     "Writes the plain package of PKG to OUT, as encrypt takes it, modes kept\n"
     "(setuid and setgid bits too, as tar keeps them for root), and prints the\n"
     "flash image's trailer. OUT appears whole or not at all: any file the\n"
     "device would not decrypt fails it.\n"
     "\n"
     "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32\n"
     "  --no-trailer     the flash image has no trailer (devices with the verifier)\n"
     "  --help           this text\n",
     2, "expected PKG and OUT", ""},
};

static int usage_error(const char* verb, const char* what) {
    fprintf(stderr, "upgrade-package: %s (see upgrade-package %s%s--help)\n", what, verb, *verb ? " " : "");
    return 2;
}

static int parse_trailer(const char* hex, uint8_t out[FLASH_TRAILER_LEN]) {
    if (strlen(hex) != 2 * FLASH_TRAILER_LEN) return -1;
    return hex_decode(hex, FLASH_TRAILER_LEN, out);
}

static int run_verb(const Verb& verb, int argc, char** argv) {
    static const option options[] = {
        {"key-file", required_argument, nullptr, 'k'},
        {"trailer", required_argument, nullptr, 't'},
        {"no-trailer", no_argument, nullptr, 'n'},
        {"sign-key", required_argument, nullptr, 's'},
        {"pubkey", required_argument, nullptr, 'p'},
        {"json", no_argument, nullptr, 'j'},
        {"compatible", required_argument, nullptr, 'c'},
        {"version", required_argument, nullptr, 'v'},
        {"min-version", required_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    PackOptions opts = {};
    opts.trailer = true;
    VerifyOptions check = {};
    const char* key_file = nullptr;
    bool trailer_given = false;
    std::vector<uint32_t> numbers;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (strchr("tspjcvm", c) != nullptr && strchr(verb.own, c) == nullptr) c = '?';
        switch (c) {
        case 'k': key_file = optarg; break;
        case 's': opts.sign_key = optarg; break;
        case 'p': check.pubkey = optarg; break;
        case 'j': check.json = true; break;
        case 'c':
            if (!is_list_word(optarg))
                return usage_error(verb.name, "--compatible takes 1 to 64 printable characters, no blank or backslash");
            if (strchr(verb.own, 's') != nullptr) opts.compatible = optarg;
            else check.compatible = optarg;
            break;
        case 'v':
        case 'm':
            if (!is_list_word(optarg) || parse_version(optarg, &numbers) != 0)
                return usage_error(verb.name, "a version is dotted decimal numbers such as 2.4.1");
            if (c == 'v') opts.version = optarg;
            else check.min_version = optarg;
            break;
        case 't':
            if (parse_trailer(optarg, opts.trailer_bytes) != 0)
                return usage_error(verb.name, "--trailer takes 16 hexadecimal digits");
            trailer_given = true;
            break;
        case 'n': opts.trailer = false; break;
        case 'h': fputs(verb.usage, stdout); return 0;
        default: return usage_error(verb.name, "unknown option or missing value");
        }
    }
    if (trailer_given && !opts.trailer)
        return usage_error(verb.name, "--trailer and --no-trailer exclude each other");
    if (opts.sign_key == nullptr && (!opts.compatible.empty() || !opts.version.empty()))
        return usage_error(verb.name, "--compatible and --version say what a signed list says: give --sign-key");
    if (check.pubkey == nullptr && (check.compatible != nullptr || check.min_version != nullptr))
        return usage_error(verb.name, "--compatible and --min-version judge a signed list: give --pubkey");
    if (key_file == nullptr) return usage_error(verb.name, "--key-file is required");
    if (argc - optind != verb.paths) return usage_error(verb.name, verb.names);
    if (read_key_file(key_file, &opts.key) != 0) return 1;
    const char* first = argv[optind];
    const char* second = argv[optind + 1];
    crypto_begin();
    int result;
    if (strcmp(verb.name, "encrypt") == 0)
        result = pack(first, second, opts);
    else if (strcmp(verb.name, "verify") == 0)
        result = verify(first, opts.key, opts.trailer, check);
    else
        result = extract(first, second, opts.key, opts.trailer);
    crypto_end();
    return result == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("", "expected a verb: encrypt, verify or extract");
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        puts("upgrade-package " UPGRADE_VERSION);
        return 0;
    }
    for (const Verb& verb : VERBS)
        if (strcmp(argv[1], verb.name) == 0) return run_verb(verb, argc - 1, argv + 1);
    return usage_error("", "unknown verb; expected encrypt, verify or extract");
}
