#include <getopt.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hex.h"
#include "package.h"

using namespace upgrade;

static const char USAGE[] =
    "usage: upgrade-package encrypt --key-file FILE [--trailer HEX | --no-trailer]\n"
    "           [--sign-key FILE [--sign-pass SOURCE] [--compatible NAME]\n"
    "           [--version V]] SRC OUT\n"
    "       upgrade-package verify [--key-file FILE] [--no-trailer]\n"
    "           [--pubkey FILE [--compatible NAME] [--min-version V]] [--json] PKG\n"
    "       upgrade-package extract --key-file FILE [--no-trailer] PKG OUT\n"
    "       upgrade-package sign [--key-file FILE] [--no-trailer] [--replace]\n"
    "           [--compatible NAME] [--version V] (--sign-key KEY [--sign-pass SOURCE]\n"
    "           | --to-be-signed FILE --pubkey KEY [--signature SIG]) PKG\n"
    "       upgrade-package key-id [--sign-pass SOURCE] [--pkcs11-module PATH] KEY...\n"
    "\n"
    "Makes packages for the device and tells what the device will do with one.\n"
    "A package is laid out as the device's front end puts it on the RAM disk:\n"
    "setup/ and flash.bin. Exit status: 0 done, 1 the package or a file of it\n"
    "is at fault, 2 a bad command line or a key file it names. 'upgrade-package\n"
    "VERB --help' tells more; 'upgrade-package --version' tells the version.\n";

struct Verb {
    const char* name;
    const char* usage;
    int paths;           // PKG or SRC, then OUT if 2
    const char* names;   // what is said when they are not given
    // The options of this verb alone: t --trailer, s --sign-key, p --pubkey,
    // j --json, c --compatible, v --version, m --min-version, r --replace,
    // T --to-be-signed, S --signature, M --pkcs11-module; k --key-file, n
    // --no-trailer, P --sign-pass where a verb goes without them.
    const char* own;
};

static const Verb VERBS[] = {
    {"encrypt",
     "usage: upgrade-package encrypt --key-file FILE [--trailer HEX | --no-trailer]\n"
     "           [--sign-key FILE [--sign-pass SOURCE] [--compatible NAME]\n"
     "           [--version V]] SRC OUT\n"
     "\n"
     "Encrypts the plain package SRC (SRC/setup/ and SRC/flash.bin)\n"
     "into OUT, laid out as the device's front end puts it on the RAM disk. OUT\n"
     "appears whole or not at all.\n"
     "\n"
     "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32\n"
     "  --trailer HEX    the flash image's 8-byte trailer, as 16 hexadecimal\n"
     "                   digits (default: zero bytes)\n"
     "  --no-trailer     no trailer, for devices that have the package verifier\n"
     "  --sign-key KEY   also write OUT/package.sig, the list of the files the\n"
     "                   device decrypts, signed with this ECDSA P-256 private\n"
     "                   key (a PEM file, or a token's pkcs11: URI), for\n"
     "                   devices built with its public half\n"
     "  --sign-pass SOURCE  the signing key's passphrase or the token's PIN:\n"
     "                   env:VAR, file:PATH or fd:N (its first line); without\n"
     "                   it, asked for on a terminal\n"
     "  --pkcs11-module PATH  the token's PKCS#11 module, where the URI names\n"
     "                   none (default: $PKCS11_MODULE_PATH, else p11-kit's proxy)\n"
     "  --compatible NAME  the list says the package is for devices built\n"
     "                   with this name (1 to 64 printable characters)\n"
     "  --version V      the list says the package is this release: dotted\n"
     "                   decimal numbers such as 2.4.1\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     2, "expected SRC and OUT", "tscvPMkn"},
    {"verify",
     "usage: upgrade-package verify [--key-file FILE] [--no-trailer]\n"
     "           [--pubkey FILE [--compatible NAME] [--min-version V]] [--json] PKG\n"
     "\n"
     "Tells what the device would do with the package PKG, by the device's own\n"
     "rules, and changes nothing in it: one line for each file the device would\n"
     "not decrypt, then how many files and bytes it would decrypt and whether it\n"
     "would hand over to the package's scripts. Exit status 0 only when every\n"
     "file would decrypt and the device would hand over; with --pubkey and no\n"
     "--key-file, when the package is as signed (the device's verdict also\n"
     "needs the package key).\n"
     "\n"
     "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32;\n"
     "                   without it, with --pubkey, only what the signed list\n"
     "                   says is checked: no padding, no plaintext\n"
     "  --no-trailer     the flash image has no trailer (devices with the verifier)\n"
     "  --pubkey FILE    as a device built with these public keys (PEM, one or\n"
     "                   more): the signed list must be signed by one of them\n"
     "                   and name every file as it is\n"
     "  --compatible NAME  as a device built with this name: the list must say it\n"
     "  --min-version V  as a device built with this oldest release: the list's\n"
     "                   version must be V or later\n"
     "  --json           one JSON document on standard output instead of the lines\n"
     "                   and the summary (see upgrade-package(1))\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     1, "expected PKG", "pjcmkn"},
    {"extract",
     "usage: upgrade-package extract --key-file FILE [--no-trailer] PKG OUT\n"
     "\n"
     "Writes the plain package of PKG to OUT, as encrypt takes it, modes kept\n"
     "(set-id bits only of files that were this user's), and prints the\n"
     "flash image's trailer. OUT appears whole or not at all: any file the\n"
     "device would not decrypt fails it.\n"
     "\n"
     "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32\n"
     "  --no-trailer     the flash image has no trailer (devices with the verifier)\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     2, "expected PKG and OUT", "kn"},
    {"sign",
     "usage: upgrade-package sign [--key-file FILE] [--no-trailer] [--replace]\n"
     "           [--compatible NAME] [--version V] (--sign-key KEY [--sign-pass SOURCE]\n"
     "           | --to-be-signed FILE --pubkey KEY [--signature SIG]) PKG\n"
     "\n"
     "Writes PKG/package.sig, the signed list of the encrypted package PKG, and\n"
     "nothing else; the list covers ciphertext, so no package key is needed.\n"
     "PKG is refused as encrypt refuses a plain package, and if it changes while\n"
     "it is read. package.sig appears whole or not at all.\n"
     "\n"
     "  --sign-key KEY   sign with this ECDSA P-256 private key: a PEM file, or a\n"
     "                   token's pkcs11: URI (the key never leaves the token)\n"
     "  --sign-pass SOURCE  its passphrase or the token's PIN: env:VAR, file:PATH\n"
     "                   or fd:N (its first line); without it, asked for on a\n"
     "                   terminal, or the URI's pin-source\n"
     "  --pkcs11-module PATH  the token's PKCS#11 module, where the URI names\n"
     "                   none (default: $PKCS11_MODULE_PATH, else p11-kit's proxy)\n"
     "  --to-be-signed FILE  a signature made elsewhere: write to FILE the exact\n"
     "                   bytes it must cover, for the public key --pubkey KEY,\n"
     "                   and print their SHA-256; with --signature, the bytes\n"
     "                   that were signed\n"
     "  --signature SIG  attach SIG, a DER ECDSA signature over FILE (as openssl\n"
     "                   dgst -sha256 -sign writes one), once it verifies with a\n"
     "                   key of --pubkey RING and PKG is still as FILE says\n"
     "  --pubkey KEY     the public key (PEM) that signs, or the ring SIG must\n"
     "                   verify with\n"
     "  --replace        replace an existing package.sig (a new key, a new name)\n"
     "  --compatible NAME  the list says the package is for devices built\n"
     "                   with this name (1 to 64 printable characters)\n"
     "  --version V      the list says the package is this release: dotted\n"
     "                   decimal numbers such as 2.4.1\n"
     "  --key-file FILE  the package key: every file is decrypted first, as\n"
     "                   verify does, and a package the device would not\n"
     "                   install is not signed\n"
     "  --no-trailer     the flash image has no trailer (devices with the verifier)\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     1, "expected PKG", "scvPMrTSpkn"},
    {"key-id",
     "usage: upgrade-package key-id [--sign-pass SOURCE] [--pkcs11-module PATH] KEY...\n"
     "\n"
     "Prints the id of each key in each KEY, as a signed list and the device\n"
     "name it (the SHA-256 of its public half in DER), then KEY: for a public\n"
     "key or a ring of them (PEM), a private key file, or a token's pkcs11: URI.\n"
     "\n"
     "  --sign-pass SOURCE  a private key's passphrase or the token's PIN:\n"
     "                   env:VAR, file:PATH or fd:N\n"
     "  --pkcs11-module PATH  the token's PKCS#11 module, where the URI names\n"
     "                   none (default: $PKCS11_MODULE_PATH, else p11-kit's proxy)\n"
     "  --help           this text\n",
     -1, "expected one or more keys", "PM"},
};

// Exit statuses: the package at fault, and the command line or a file it
// names other than the package (a key, a ring, a passphrase).
static const int EXIT_PACKAGE = 1, EXIT_USAGE = 2;

static int usage_error(const char* verb, const std::string& what) {
    tell_failure(what + " (see upgrade-package " + verb + (*verb ? " " : "") + "--help)");
    return EXIT_USAGE;
}

static int parse_trailer(const char* hex, uint8_t out[FLASH_TRAILER_LEN]) {
    if (strlen(hex) != 2 * FLASH_TRAILER_LEN) return -1;
    return hex_decode(hex, FLASH_TRAILER_LEN, out);
}

// verify --json prints one document whatever happens: before the walk, the
// failure that stopped it.
static int stopped(int status, const VerifyOptions& check, const char* pkg) {
    if (check.json) {
        const nlohmann::json doc = {
            {"package", pkg != nullptr ? nlohmann::json(pkg) : nlohmann::json(nullptr)},
            {"error", last_failure()},
            {"status", status},
            {"hand_over", nullptr},
        };
        printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return status;
}

// What was printed reached standard output, or the run fails as coreutils'
// programs do: a full disk or a closed pipe loses a verdict.
static int flush_output(int status) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    const int err = errno;
    tell_failure(std::string("write error") + (err != 0 ? std::string(": ") + strerror(err) : ""));
    return EXIT_PACKAGE;
}

struct Inputs {
    PrivateKey signer{nullptr, EVP_PKEY_free};
    KeyRing ring;
};

// Every key the verb will use, read and checked before any work.
static int read_inputs(const char* key_file, const char* pass_source, const char* module, PackOptions* opts,
                       VerifyOptions* check, Inputs* in) {
    if (key_file != nullptr && read_key_file(key_file, &opts->key) != 0) return -1;
    if (opts->sign_key != nullptr) {
        std::string pass;
        if (pass_source != nullptr && read_passphrase(pass_source, &pass) != 0) return -1;
        in->signer = read_private_key(opts->sign_key, pass_source != nullptr ? &pass : nullptr, module);
        OPENSSL_cleanse(&pass[0], pass.size());
        if (!in->signer) return -1;
        opts->signer = in->signer.get();
    }
    if (check->pubkey != nullptr) {
        if (read_key_ring_file(check->pubkey, &in->ring) != 0) return -1;
        check->ring = &in->ring;
    }
    return 0;
}

// verify --json, wherever it stands among the options (getopt takes any
// unambiguous beginning of it): a fault in an option before it is still told
// in the one document.
static bool asks_json(const Verb& verb, int argc, char** argv) {
    if (strchr(verb.own, 'j') == nullptr) return false;
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (strlen(argv[i]) >= 3 && strncmp("--json", argv[i], strlen(argv[i])) == 0) return true;
    return false;
}

// What the command line gave.
struct Given {
    const char* key_file = nullptr;
    const char* pass_source = nullptr;
    const char* module = nullptr;
    bool trailer_given = false;
    bool progress = false;
};

// sign's ways, one at a time: a key here; the bytes for a signature made
// elsewhere; that signature attached. Empty when the options fit, else why
// not.
static std::string sign_way(const SignOptions& sign, const VerifyOptions& check) {
    const bool here = sign.pack.sign_key != nullptr, elsewhere = sign.to_be_signed != nullptr;
    if (here && (elsewhere || sign.signature != nullptr || check.pubkey != nullptr))
        return "--sign-key signs here; --to-be-signed, --signature and --pubkey are for a signature made elsewhere";
    if (!here && !elsewhere)
        return sign.signature != nullptr ? "--signature needs --to-be-signed FILE, the bytes that were signed"
                                         : "sign needs --sign-key, or --to-be-signed FILE with --pubkey";
    if (elsewhere && check.pubkey == nullptr) return "--to-be-signed needs --pubkey";
    if (sign.replace && !here && sign.signature == nullptr)
        return "--replace goes with --sign-key or --signature";
    return "";
}

static int run_verb(const Verb& verb, int argc, char** argv) {
    static const option options[] = {
        {"key-file", required_argument, nullptr, 'k'},
        {"trailer", required_argument, nullptr, 't'},
        {"no-trailer", no_argument, nullptr, 'n'},
        {"sign-key", required_argument, nullptr, 's'},
        {"sign-pass", required_argument, nullptr, 'P'},
        {"pubkey", required_argument, nullptr, 'p'},
        {"json", no_argument, nullptr, 'j'},
        {"compatible", required_argument, nullptr, 'c'},
        {"version", required_argument, nullptr, 'v'},
        {"min-version", required_argument, nullptr, 'm'},
        {"progress", no_argument, nullptr, 'G'},
        {"quiet", no_argument, nullptr, 'q'},
        {"replace", no_argument, nullptr, 'r'},
        {"to-be-signed", required_argument, nullptr, 'T'},
        {"signature", required_argument, nullptr, 'S'},
        {"pkcs11-module", required_argument, nullptr, 'M'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const bool is_sign = strcmp(verb.name, "sign") == 0, is_key_id = strcmp(verb.name, "key-id") == 0;
    SignOptions sign = {};
    PackOptions& opts = sign.pack;
    opts.trailer = true;
    VerifyOptions check = {};
    check.json = asks_json(verb, argc, argv);
    // The package named, once the options are read: --json's document names
    // it even when the command line is refused.
    const char* named = nullptr;
    const auto refuse = [&](const std::string& what) { return stopped(usage_error(verb.name, what), check, named); };
    std::string refused;  // the first option refused; the rest are still read for the package's name
    const auto refuse_later = [&](const std::string& what) {
        if (refused.empty()) refused = what;
    };
    Given given;
    given.progress = isatty(STDERR_FILENO) != 0;  // a line on a terminal, none into a pipe or a file
    std::vector<uint32_t> numbers;
    opterr = 0;
    int index = -1;
    for (int c; (c = getopt_long(argc, argv, ":h", options, &index)) != -1; index = -1) {
        if (strchr("tsPpjcvmrTSMkn", c) != nullptr && strchr(verb.own, c) == nullptr) c = '?';
        switch (c) {
        case 'k': given.key_file = optarg; break;
        case 's': opts.sign_key = optarg; break;
        case 'P': given.pass_source = optarg; break;
        case 'M': given.module = optarg; break;
        case 'p': check.pubkey = optarg; break;
        case 'j': check.json = true; break;
        case 'r': sign.replace = true; break;
        case 'T': sign.to_be_signed = optarg; break;
        case 'S': sign.signature = optarg; break;
        case 'c':
            if (!is_list_word(optarg))
                refuse_later("--compatible takes 1 to 64 printable characters, no blank or backslash");
            else if (strchr(verb.own, 's') != nullptr) opts.compatible = optarg;
            else check.compatible = optarg;
            break;
        case 'v':
        case 'm':
            if (!is_list_word(optarg) || parse_version(optarg, &numbers) != 0)
                refuse_later(shown(optarg) + ": not a version; a version is dotted decimal numbers such as 2.4.1");
            else if (c == 'v') opts.version = optarg;
            else check.min_version = optarg;
            break;
        case 't':
            if (parse_trailer(optarg, opts.trailer_bytes) != 0)
                refuse_later("--trailer takes 16 hexadecimal digits");
            given.trailer_given = true;
            break;
        case 'n': opts.trailer = false; break;
        case 'G': given.progress = true; break;
        case 'q': given.progress = false; break;
        case 'h':
            if (!refused.empty()) break;  // the fault before it is told
            fputs(verb.usage, stdout);
            return flush_output(0);
        case ':': refuse_later(std::string(argv[optind - 1]) + " needs a value"); break;
        default: {
            // Named as given: a known option of another verb by its index,
            // an unknown short one by its letter.
            const std::string name = index >= 0    ? std::string("--") + options[index].name
                                     : optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                   : shown(argv[optind - 1]);
            refuse_later("unknown option " + name + " for " + verb.name);
            break;
        }
        }
    }
    named = optind < argc ? argv[optind] : nullptr;
    if (!refused.empty()) return refuse(refused);
    if (is_key_id) {
        if (argc == optind) return refuse(verb.names);
        crypto_begin();  // libcrypto 1.0.2 opens a key under a passphrase only with its ciphers loaded
        const int status = print_key_ids(argc - optind, argv + optind, given.pass_source, given.module);
        crypto_end();
        return flush_output(status);
    }
    if (given.trailer_given && !opts.trailer)
        return refuse("--trailer and --no-trailer exclude each other");
    if (is_sign) {
        const std::string why = sign_way(sign, check);
        if (!why.empty()) return refuse(why);
    }
    if (opts.sign_key == nullptr && is_sign && given.pass_source != nullptr)
        return refuse("--sign-pass goes with --sign-key");
    if (opts.sign_key == nullptr && !is_sign &&
        (!opts.compatible.empty() || !opts.version.empty() || given.pass_source != nullptr))
        return refuse("--compatible, --version and --sign-pass go with --sign-key");
    if (check.pubkey == nullptr && (check.compatible != nullptr || check.min_version != nullptr))
        return refuse("--compatible and --min-version judge a signed list: give --pubkey");
    // A signed package can be checked, and signed, with no package key.
    check.keyless = given.key_file == nullptr && check.pubkey != nullptr && strcmp(verb.name, "verify") == 0;
    if (given.key_file == nullptr && !check.keyless && !is_sign)
        return refuse("--key-file is required");
    if (argc - optind != verb.paths) return refuse(verb.names);
    // A slash at its end would have the kernel follow a link at PKG.
    for (size_t n = strlen(argv[optind]); is_sign && n > 1 && argv[optind][n - 1] == '/'; n--)
        argv[optind][n - 1] = '\0';
    const char* first = argv[optind];
    const char* second = argv[optind + 1];
    // A path mistyped is the command line's fault, not the package's.
    struct stat st;
    if (stat(first, &st) != 0 || !S_ISDIR(st.st_mode))
        return stopped(usage_error(verb.name, shown(first) + ": no such " +
                                                  (verb.paths == 2 && strchr(verb.own, 's') ? "plain package"
                                                                                             : "package")),
                       check, first);
    // sign writes into PKG: the package's own directory, not a link to one.
    struct stat link;
    if (is_sign && (lstat(first, &link) != 0 || !S_ISDIR(link.st_mode)))
        return refuse(shown(first) + ": a link; sign writes only into the package's own directory: name it");
    sign.pkg_dev = st.st_dev;
    sign.pkg_ino = st.st_ino;
    // So is OUT's place, or FILE's: its directory must be there, and it must
    // not; and a signed package is signed again only on purpose.
    const char* made = verb.paths == 2 ? second : is_sign && sign.signature == nullptr ? sign.to_be_signed : nullptr;
    if (made != nullptr) {
        std::string buf = made;
        const std::string dir = dirname(&buf[0]);
        struct stat at;
        if (stat(dir.c_str(), &at) != 0 || !S_ISDIR(at.st_mode))
            return refuse(shown(made) + ": no directory to create it in");
        if (lstat(made, &at) == 0) return refuse(shown(made) + ": already exists");
        // An entry the list does not name: the device would refuse the
        // package. OUT written inside SRC would be read as it is written.
        if (is_within(dir.c_str(), first))
            return refuse(shown(made) + ": inside " + shown(first) +
                          (is_sign ? ", which it is the list of" : ", which it is made from"));
    }
    const std::string list_path = std::string(first) + "/" SIGNED_LIST_NAME;
    struct stat at;
    if (is_sign && made == nullptr && !sign.replace && lstat(list_path.c_str(), &at) == 0)
        return refuse(shown(list_path.c_str()) + ": already signed; --replace signs it again");
    crypto_begin();
    Inputs in;
    int result = read_inputs(given.key_file, given.pass_source, given.module, &opts, &check, &in);
    sign.key_given = given.key_file != nullptr;
    sign.pubkey = check.pubkey;
    sign.ring = check.ring;
    if (result == 0 && is_sign && sign.to_be_signed != nullptr && sign.signature == nullptr && in.ring.size() != 1)
        result = fail(check.pubkey, ("holds " + std::to_string(in.ring.size()) +
                                     " keys; --to-be-signed takes the one public key that will sign")
                                        .c_str());
    if (result == 0 && sign.signature != nullptr) result = read_detached(&sign);
    if (result != 0) {
        crypto_end();
        return stopped(EXIT_USAGE, check, first);
    }
    progress_begin(given.progress, first);
    if (strcmp(verb.name, "encrypt") == 0)
        result = pack(first, second, opts);
    else if (strcmp(verb.name, "verify") == 0)
        result = verify(first, opts.key, opts.trailer, check);
    else if (is_sign)
        result = sign_package(first, sign);
    else
        result = extract(first, second, opts.key, opts.trailer);
    progress_end();
    crypto_end();
    return flush_output(result == 0 ? 0 : EXIT_PACKAGE);
}

// Memory running out is the one exception the tool can meet: one line, and
// the partial output, if any, is left to the next run to name.
int main(int argc, char** argv) try {
    // The package key and a signing key's private half will be in this
    // process's memory: no core file holds them, and no other process of
    // the same user reads them through /proc.
    prctl(PR_SET_DUMPABLE, 0);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (argc < 2) return usage_error("", "expected a verb: encrypt, verify, extract, sign or key-id");
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--version") == 0) {
        if (argc > 2) return usage_error("", std::string(argv[1]) + " takes nothing more");
        fputs(argv[1][2] == 'v' ? "upgrade-package " UPGRADE_VERSION "\n" : USAGE, stdout);
        return flush_output(0);
    }
    for (const Verb& verb : VERBS) {
        if (strcmp(argv[1], verb.name) != 0) continue;
        const int status = run_verb(verb, argc - 1, argv + 1);
        release_tokens();
        return status;
    }
    return usage_error("", "unknown verb; expected encrypt, verify, extract, sign or key-id");
} catch (const std::exception& e) {
    fprintf(stderr, "upgrade-package: %s\n", e.what());
    return 1;
}
