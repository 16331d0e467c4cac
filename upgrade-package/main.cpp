#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "files/files.h"
#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"
#include "verbs/verbs.h"

using namespace upgrade;

// After the verbs' synopses in the tool's usage (usage()).
static const char ABOUT[] =
    "\n"
    "Makes packages for the device and tells what the device will do with one.\n"
    "A package is laid out as the device's front end puts it on the RAM disk:\n"
    "setup/ and flash.bin. Exit status: 0 done, 1 the package or a file of it\n"
    "is at fault, 2 a bad command line or a key file it names. 'upgrade-package\n"
    "VERB --help' tells more; 'upgrade-package --version' tells the version.\n";

// The options, by name; getopt gives back these values.
enum Opt : int {
    KEY_FILE = 1000, TRAILER, NO_TRAILER, SIGN_KEY, SIGN_PASS, PUBKEY, JSON, COMPATIBLE, VERSION, MIN_VERSION,
    REPLACE, TO_BE_SIGNED, SIGNATURE, MODULE, DEVICE, REQUIRE_SIGNED, VERIFIER, NO_VERIFIER, PROGRESS, QUIET, HELP,
};

// In the order of Opt: an option's value less KEY_FILE is its index here.
static const option OPTIONS[] = {
    {"key-file", required_argument, nullptr, KEY_FILE},
    {"trailer", required_argument, nullptr, TRAILER},
    {"no-trailer", no_argument, nullptr, NO_TRAILER},
    {"sign-key", required_argument, nullptr, SIGN_KEY},
    {"sign-pass", required_argument, nullptr, SIGN_PASS},
    {"pubkey", required_argument, nullptr, PUBKEY},
    {"json", no_argument, nullptr, JSON},
    {"compatible", required_argument, nullptr, COMPATIBLE},
    {"version", required_argument, nullptr, VERSION},
    {"min-version", required_argument, nullptr, MIN_VERSION},
    {"replace", no_argument, nullptr, REPLACE},
    {"to-be-signed", required_argument, nullptr, TO_BE_SIGNED},
    {"signature", required_argument, nullptr, SIGNATURE},
    {"pkcs11-module", required_argument, nullptr, MODULE},
    {"device", required_argument, nullptr, DEVICE},
    {"require-signed", no_argument, nullptr, REQUIRE_SIGNED},
    {"verifier", no_argument, nullptr, VERIFIER},
    {"no-verifier", no_argument, nullptr, NO_VERIFIER},
    {"progress", no_argument, nullptr, PROGRESS},
    {"quiet", no_argument, nullptr, QUIET},
    {"help", no_argument, nullptr, HELP},
    {nullptr, 0, nullptr, 0},
};

// A set of options, one bit each.
static constexpr unsigned options(std::initializer_list<Opt> opts) {
    unsigned set = 0;
    for (Opt o : opts) set |= 1u << (o - KEY_FILE);
    return set;
}

// What the command line gave.
struct Given {
    const char* key_file = nullptr;
    const char* pass_source = nullptr;
    const char* module = nullptr;
    bool trailer_given = false;
    bool no_verifier = false;  // verify: the flash image's trailer, said outright
    bool progress = false;
    int operands = 0;       // what stands after the options
    SignOptions sign = {};  // sign.pack: encrypt's and sign's
    VerifyOptions check = {};
};

// A verb, as data: what it takes and what it makes, by name. The list of
// verbs below is the only one: the usage, the messages and the tests take
// theirs from it.
struct Verb {
    const char* name;
    const char* usage;  // its --help: the synopsis, a blank line, the rest
    const char* names;  // what is said when its paths (or operands) are not given
    int paths;          // how many: the package (or SRC) first; 0 with run_operands
    bool reads_plain;   // the first path is a plain package (encrypt's SRC)
    bool makes_output;  // the second path is made: its directory must be there, and it must not
    // It writes into the package (sign): PKG named without links, its own
    // directory; the file to be signed, if asked for, is made beside it.
    bool writes_package;
    unsigned takes;  // its options, beyond --json, --progress, --quiet and --help
    // Empty when the options and operands given go together for this verb,
    // else why not.
    std::string (*rules)(const Verb& verb, const Given& given);
    // The work, once every key is read: 0 or -1 reported to `report`.
    int (*run)(Given& given, const char* first, const char* second, Report* report);
    // Instead of `run`, for a verb whose operands are no package path checked
    // here (key-id's keys; info's package, device build or key file): the
    // status of its work on what the command line names.
    int (*run_operands)(Given& given, int count, char** operands, Report* report);
};

static std::string encrypt_rules(const Verb&, const Given& given);
static std::string verify_rules(const Verb&, const Given& given);
static std::string extract_rules(const Verb&, const Given& given);
static std::string sign_rules(const Verb&, const Given& given);
static std::string key_id_rules(const Verb& verb, const Given& given);
static std::string info_rules(const Verb& verb, const Given& given);
static int run_encrypt(Given& given, const char* src, const char* out, Report* report);
static int run_verify(Given& given, const char* pkg, const char*, Report* report);
static int run_extract(Given& given, const char* pkg, const char* out, Report* report);
static int run_sign(Given& given, const char* pkg, const char*, Report* report);
static int run_key_id(Given& given, int count, char** keys, Report* report);
static int run_info(Given& given, int count, char** operands, Report* report);

static const Verb VERBS[] = {
    {.name = "encrypt",
     .usage =
     "usage: upgrade-package encrypt --key-file FILE [--trailer HEX | --no-trailer]\n"
     "           [--sign-key FILE [--sign-pass SOURCE] [--compatible NAME]\n"
     "           [--version V]] [--json] SRC OUT\n"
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
     "                   decimal numbers such as 2.4.1, or a pre-release: 2.5.0-rc1\n"
     "  --json           one JSON document on standard output, for success and\n"
     "                   failure alike (see upgrade-package(1))\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     .names = "expected SRC and OUT",
     .paths = 2,
     .reads_plain = true,
     .makes_output = true,
     .writes_package = false,
     .takes = options({KEY_FILE, TRAILER, NO_TRAILER, SIGN_KEY, SIGN_PASS, COMPATIBLE, VERSION, MODULE}),
     .rules = encrypt_rules,
     .run = run_encrypt,
     .run_operands = nullptr},
    {.name = "verify",
     .usage =
     "usage: upgrade-package verify [--key-file FILE]\n"
     "           [--no-trailer | --verifier | --no-verifier]\n"
     "           [--pubkey FILE [--compatible NAME] [--min-version V] | --device BINARY]\n"
     "           [--pkcs11-module PATH] [--require-signed] [--json] PKG\n"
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
     "  --verifier       as a device that has the package verifier, /usr/bin/imgaudit:\n"
     "                   the same as --no-trailer\n"
     "  --no-verifier    as a device without it: the flash image ends in a trailer\n"
     "                   (the default, said outright)\n"
     "  --pubkey FILE    as a device built with these public keys (PEM, one or\n"
     "                   more, or a token's key by its pkcs11: URI): the signed\n"
     "                   list must be signed by one of them and name every file\n"
     "                   as it is\n"
     "  --pkcs11-module PATH  the token's PKCS#11 module, where the URI names\n"
     "                   none (default: $PKCS11_MODULE_PATH, else p11-kit's proxy)\n"
     "  --compatible NAME  as a device built with this name: the list must say it\n"
     "  --min-version V  as a device built with this oldest release: the list's\n"
     "                   version must be V or later\n"
     "  --device BINARY  as this build of upgrade-decrypt, by what it says it\n"
     "                   trusts: its signing keys, name and oldest release;\n"
     "                   --key-file must be its package key\n"
     "  --require-signed refused unless the signed list is checked (--pubkey, or\n"
     "                   the --device of a signed build) and verifies; without\n"
     "                   it, a package.sig left unchecked is a warning\n"
     "  --json           one JSON document on standard output instead of the lines\n"
     "                   and the summary, for success and failure alike (see\n"
     "                   upgrade-package(1))\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     .names = "expected PKG",
     .paths = 1,
     .reads_plain = false,
     .makes_output = false,
     .writes_package = false,
     .takes = options({KEY_FILE, NO_TRAILER, PUBKEY, COMPATIBLE, MIN_VERSION, DEVICE, MODULE, REQUIRE_SIGNED,
                       VERIFIER, NO_VERIFIER}),
     .rules = verify_rules,
     .run = run_verify,
     .run_operands = nullptr},
    {.name = "extract",
     .usage =
     "usage: upgrade-package extract --key-file FILE [--no-trailer] [--json] PKG OUT\n"
     "\n"
     "Writes the plain package of PKG to OUT, as encrypt takes it, modes kept\n"
     "(set-id bits only of files that were this user's), and prints the\n"
     "flash image's trailer. OUT appears whole or not at all: any file the\n"
     "device would not decrypt fails it.\n"
     "\n"
     "  --key-file FILE  the package key: 64 hexadecimal digits, then the IV's 32\n"
     "  --no-trailer     the flash image has no trailer (devices with the verifier)\n"
     "  --json           one JSON document on standard output, for success and\n"
     "                   failure alike (see upgrade-package(1))\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     .names = "expected PKG and OUT",
     .paths = 2,
     .reads_plain = false,
     .makes_output = true,
     .writes_package = false,
     .takes = options({KEY_FILE, NO_TRAILER}),
     .rules = extract_rules,
     .run = run_extract,
     .run_operands = nullptr},
    {.name = "sign",
     .usage =
     "usage: upgrade-package sign [--key-file FILE] [--no-trailer] [--replace] [--json]\n"
     "           [--compatible NAME] [--version V] (--sign-key KEY [--sign-pass SOURCE]\n"
     "           [--pubkey KEY] | --to-be-signed FILE --pubkey KEY [--signature SIG]) PKG\n"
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
     "  --signature SIG  attach SIG, an ECDSA signature over FILE, DER (as openssl\n"
     "                   dgst -sha256 -sign writes one) or r and s of 32 bytes\n"
     "                   each (as a token gives them), once it verifies with a\n"
     "                   key of --pubkey RING and PKG is still as FILE says\n"
     "  --pubkey KEY     the public key that signs, or the ring SIG must verify\n"
     "                   with: PEM, or a token's key by its pkcs11: URI; with\n"
     "                   --sign-key, that key's own public half, for a token\n"
     "                   that holds none\n"
     "  --replace        replace an existing package.sig (a new key, a new name)\n"
     "  --compatible NAME  the list says the package is for devices built\n"
     "                   with this name (1 to 64 printable characters)\n"
     "  --version V      the list says the package is this release: dotted\n"
     "                   decimal numbers such as 2.4.1, or a pre-release: 2.5.0-rc1\n"
     "  --key-file FILE  the package key: every file is decrypted first, as\n"
     "                   verify does, and a package the device would not\n"
     "                   install is not signed\n"
     "  --no-trailer     the flash image has no trailer (devices with the verifier)\n"
     "  --json           one JSON document on standard output, for success and\n"
     "                   failure alike (see upgrade-package(1))\n"
     "  --progress       a progress line on standard error, which otherwise\n"
     "                   shows only on a terminal\n"
     "  --quiet          no progress line\n"
     "  --help           this text\n",
     .names = "expected PKG",
     .paths = 1,
     .reads_plain = false,
     .makes_output = false,
     .writes_package = true,
     .takes = options({KEY_FILE, NO_TRAILER, SIGN_KEY, SIGN_PASS, COMPATIBLE, VERSION, MODULE, REPLACE,
                       TO_BE_SIGNED, SIGNATURE, PUBKEY}),
     .rules = sign_rules,
     .run = run_sign,
     .run_operands = nullptr},
    {.name = "key-id",
     .usage =
     "usage: upgrade-package key-id [--sign-pass SOURCE] [--pkcs11-module PATH]\n"
     "           [--device BINARY] [--json] [KEY...]\n"
     "\n"
     "Prints the id of each key in each KEY, as a signed list and the device\n"
     "name it (the SHA-256 of its public half in DER), then KEY: for a public\n"
     "key or a ring of them (PEM), a private key file, or a token's pkcs11: URI.\n"
     "\n"
     "  --sign-pass SOURCE  a private key's passphrase or the token's PIN:\n"
     "                   env:VAR, file:PATH or fd:N\n"
     "  --pkcs11-module PATH  the token's PKCS#11 module, where the URI names\n"
     "                   none (default: $PKCS11_MODULE_PATH, else p11-kit's proxy)\n"
     "  --device BINARY  first the keys this build of upgrade-decrypt trusts\n"
     "  --json           one JSON document on standard output, for success and\n"
     "                   failure alike (see upgrade-package(1))\n"
     "  --help           this text\n",
     .names = "expected one or more keys, or --device",
     .paths = 0,
     .reads_plain = false,
     .makes_output = false,
     .writes_package = false,
     .takes = options({SIGN_PASS, MODULE, DEVICE}),
     .rules = key_id_rules,
     .run = nullptr,
     .run_operands = run_key_id},
    {.name = "info",
     .usage =
     "usage: upgrade-package info [--json] (PKG | --device BINARY | --key-file FILE)\n"
     "\n"
     "Prints what a package, a device build or a package key file says of\n"
     "itself, and changes nothing; no key is needed. For a package: whether it\n"
     "is signed, and what its signed list says (the key that signed it, the\n"
     "devices and the release it is for: verify checks the signature, info\n"
     "does not), whether its flash image has a trailer, and every entry with\n"
     "its kind, mode and size. For a device build: its family, its package\n"
     "key's fingerprint, and what it trusts (signing keys, compatible name,\n"
     "oldest release). For a key file: its fingerprint, as configure prints it.\n"
     "\n"
     "  --device BINARY  a build of upgrade-decrypt\n"
     "  --key-file FILE  a package key file\n"
     "  --json           one JSON document on standard output, for success and\n"
     "                   failure alike (see upgrade-package(1))\n"
     "  --help           this text\n",
     .names = "expected PKG, --device BINARY or --key-file FILE",
     .paths = 0,
     .reads_plain = false,
     .makes_output = false,
     .writes_package = false,
     .takes = options({DEVICE, KEY_FILE}),
     .rules = info_rules,
     .run = nullptr,
     .run_operands = run_info},
};

// A refusal of the command line (CODE_USAGE), or of a path it names.
static int usage_error(const char* verb, const std::string& what, const char* code = CODE_USAGE) {
    tell_failure_as(code, what + " (see upgrade-package " + verb + (*verb ? " " : "") + "--help)");
    return EXIT_USAGE;
}

static int parse_trailer(const char* hex, uint8_t out[FLASH_TRAILER_LEN]) {
    if (strlen(hex) != 2 * FLASH_TRAILER_LEN) return -1;
    return hex_decode(hex, FLASH_TRAILER_LEN, out);
}

// What was printed reached standard output, or the run fails as coreutils'
// programs do: a full disk or a closed pipe loses a verdict.
static int flush_output(int status) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    const int err = errno;
    tell_failure_as(CODE_OUTPUT, std::string("write error") + (err != 0 ? std::string(": ") + strerror(err) : ""));
    return EXIT_PACKAGE;
}

struct Inputs {
    PrivateKey signer{nullptr, EVP_PKEY_free};
    PublicKey signer_public{nullptr, EVP_PKEY_free};
    KeyRing ring;
    DeviceBuild device;
};

// verify as the device build would: its keys, its name, its floor; and the
// package key, if given, must be the one it was built with.
static int read_device(const char* key_file, const EncryptKey& key, VerifyOptions* check, Inputs* in) {
    const DeviceBuild& d = in->device;
    report_stage(CODE_DEVICE);
    if (read_device_build(check->device, &in->device) != 0) return -1;
    if (key_file != nullptr && key_fingerprint(key) != d.key_fingerprint)
        return fail_as(CODE_KEY, key_file, ("not this device build's package key (" + shown(check->device) + ")").c_str());
    if (d.ring.empty() && key_file == nullptr)
        return fail_as(CODE_USAGE, check->device,
                       "an unsigned device build: give --key-file, the package key it decrypts with");
    if (!d.ring.empty()) {
        check->pubkey = check->device;
        check->ring = &d.ring;
    }
    check->compatible = d.compatible.empty() ? nullptr : d.compatible.c_str();
    check->min_version = d.min_version.empty() ? nullptr : d.min_version.c_str();
    return 0;
}

// Every key the verb will use, read and checked before any work.
static int read_inputs(const char* key_file, const char* pass_source, const char* module, PackOptions* opts,
                       VerifyOptions* check, Inputs* in) {
    report_stage(CODE_KEY);
    if (key_file != nullptr && read_key_file(key_file, &opts->key) != 0) return -1;
    if (check->device != nullptr) return read_device(key_file, opts->key, check, in);
    if (check->pubkey != nullptr) {
        if (read_public_keys(check->pubkey, module, &in->ring) != 0) return -1;
        check->ring = &in->ring;
    }
    if (opts->sign_key == nullptr) return 0;
    // --pubkey with --sign-key: the key's own public half, for a token that
    // holds none.
    if (check->pubkey != nullptr && in->ring.size() != 1)
        return fail_as(CODE_KEY, check->pubkey,
                       ("holds " + std::to_string(in->ring.size()) +
                        " keys; with --sign-key, --pubkey is the signing key's own public half")
                           .c_str());
    if (check->pubkey != nullptr) {
        in->signer_public = ring_key(in->ring[0]);
        opts->signer_public = in->signer_public.get();
    }
    std::string pass;
    if (pass_source != nullptr && read_passphrase(pass_source, &pass) != 0) return -1;
    in->signer = read_private_key(opts->sign_key, pass_source != nullptr ? &pass : nullptr, module,
                                  opts->signer_public);
    OPENSSL_cleanse(&pass[0], pass.size());
    if (!in->signer) return -1;
    opts->signer = in->signer.get();
    return 0;
}

static bool verb_takes(const Verb& verb, Opt o) {
    return (verb.takes & options({o})) != 0;
}

// --json, wherever it stands among the options (getopt takes any
// unambiguous beginning of it): a fault in an option before it is still reported
// in the one document.
static bool is_json_option(const char* arg) {
    return strlen(arg) >= 3 && strncmp("--json", arg, strlen(arg)) == 0;
}

static bool asks_json(int argc, char** argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (is_json_option(argv[i])) return true;
    return false;
}

// One option's value into `given`: empty, or why it is refused.
static std::string take_option(const Verb& verb, Opt o, const char* value, Given* given) {
    PackOptions& pack = given->sign.pack;
    // encrypt and sign write what a list says; verify judges it.
    const bool writes_list = verb_takes(verb, SIGN_KEY);
    Version version;
    switch (o) {
    case KEY_FILE: given->key_file = value; break;
    case TRAILER:
        if (parse_trailer(value, pack.trailer_bytes) != 0) return "--trailer takes 16 hexadecimal digits";
        given->trailer_given = true;
        break;
    case NO_TRAILER:
    case VERIFIER: pack.trailer = false; break;
    case NO_VERIFIER: given->no_verifier = true; break;
    case SIGN_KEY: pack.sign_key = value; break;
    case SIGN_PASS: given->pass_source = value; break;
    case PUBKEY: given->check.pubkey = value; break;
    case JSON: given->check.json = true; break;
    case COMPATIBLE:
        if (!is_list_word(value)) return "--compatible takes 1 to 64 printable characters, no blank or backslash";
        if (writes_list) pack.compatible = value;
        else given->check.compatible = value;
        break;
    case VERSION:
    case MIN_VERSION:
        if (!is_list_word(value) || parse_version(value, &version) != 0)
            return shown(value) + ": not a version; a version is dotted decimal numbers such as 2.4.1, and may "
                                  "name a pre-release after a '-', such as 2.5.0-rc1";
        if (o == VERSION) pack.version = value;
        else given->check.min_version = value;
        break;
    case REPLACE: given->sign.replace = true; break;
    case TO_BE_SIGNED: given->sign.to_be_signed = value; break;
    case SIGNATURE: given->sign.signature = value; break;
    case MODULE: given->module = value; break;
    case DEVICE: given->check.device = value; break;
    case REQUIRE_SIGNED: given->check.require_signed = true; break;
    case PROGRESS: given->progress = true; break;
    case QUIET: given->progress = false; break;
    case HELP: break;
    }
    return "";
}

// The options, into `given`, up to the paths: empty, or the first option
// refused (the rest are still read, for the package's name).
static std::string read_options(const Verb& verb, int argc, char** argv, Given* given, bool* help) {
    std::string refused;
    const auto refuse = [&](const std::string& what) {
        if (refused.empty()) refused = what;
    };
    opterr = 0;
    int index = -1;
    for (int c; (c = getopt_long(argc, argv, ":h", OPTIONS, &index)) != -1; index = -1) {
        const bool everyone = c == JSON || c == PROGRESS || c == QUIET || c == HELP || c == 'h';
        if (c == ':') {
            refuse(std::string(argv[optind - 1]) + " needs a value");
        } else if (c == 'h' || c == HELP) {
            if (refused.empty()) {  // else the fault before it is reported
                *help = true;
                return "";
            }
        } else if (c >= KEY_FILE && c <= HELP && (everyone || verb_takes(verb, static_cast<Opt>(c)))) {
            refuse(take_option(verb, static_cast<Opt>(c), optarg, given));
        } else if (c == '?' && optopt >= KEY_FILE && optopt <= HELP) {
            // --json=1: getopt gives the option's value, not its name.
            refuse(std::string("--") + OPTIONS[optopt - KEY_FILE].name + " takes no value");
        } else {
            // Named as given: a known option of another verb by its index,
            // an unknown short one by its letter.
            const std::string name = index >= 0    ? std::string("--") + OPTIONS[index].name
                                     : optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                   : shown(argv[optind - 1]);
            refuse("unknown option " + name + " for " + verb.name);
        }
    }
    return refused;
}

static std::string encrypt_rules(const Verb&, const Given& given) {
    if (given.sign.pack.sign_key == nullptr &&
        (!given.sign.pack.compatible.empty() || !given.sign.pack.version.empty() || given.pass_source != nullptr))
        return "--compatible, --version and --sign-pass go with --sign-key";
    return given.key_file == nullptr ? "--key-file is required" : "";
}

// A signed package can be checked with no package key. A device build says
// itself what it trusts.
static std::string verify_rules(const Verb&, const Given& given) {
    if (given.check.device != nullptr &&
        (given.check.pubkey != nullptr || given.check.compatible != nullptr || given.check.min_version != nullptr))
        return "--device says what the device trusts: no --pubkey, --compatible or --min-version with it";
    if (given.check.device != nullptr) return "";
    if (given.check.pubkey == nullptr && (given.check.compatible != nullptr || given.check.min_version != nullptr))
        return "--compatible and --min-version judge a signed list: give --pubkey";
    return given.key_file == nullptr && given.check.pubkey == nullptr ? "--key-file is required" : "";
}

static std::string extract_rules(const Verb&, const Given& given) {
    return given.key_file == nullptr ? "--key-file is required" : "";
}

// sign's ways, one at a time: a key here; the bytes for a signature made
// elsewhere; that signature attached. A signed package is signed with no
// package key.
static std::string sign_rules(const Verb&, const Given& given) {
    const SignOptions& sign = given.sign;
    const bool here = sign.pack.sign_key != nullptr, elsewhere = sign.to_be_signed != nullptr;
    if (here && (elsewhere || sign.signature != nullptr))
        return "--sign-key signs here; --to-be-signed and --signature are for a signature made elsewhere";
    if (!here && !elsewhere)
        return sign.signature != nullptr ? "--signature needs --to-be-signed FILE, the bytes that were signed"
                                         : "sign needs --sign-key, or --to-be-signed FILE with --pubkey";
    if (elsewhere && given.check.pubkey == nullptr) return "--to-be-signed needs --pubkey";
    if (sign.replace && !here && sign.signature == nullptr) return "--replace goes with --sign-key or --signature";
    if (!here && given.pass_source != nullptr) return "--sign-pass goes with --sign-key";
    return "";
}

static std::string key_id_rules(const Verb& verb, const Given& given) {
    return given.operands == 0 && given.check.device == nullptr ? verb.names : "";
}

// One thing to describe: a package, a device build or a key file.
static std::string info_rules(const Verb& verb, const Given& given) {
    const int named = given.operands + (given.check.device != nullptr) + (given.key_file != nullptr);
    if (named == 0) return verb.names;
    return named == 1 ? "" : "info tells of one thing: PKG, --device BINARY or --key-file FILE";
}

// A list that names a pre-release (2.5.0-rc1): devices built before this
// release read the '-' as a malformed version, and refuse the package.
static void warn_pre_release(const PackOptions& pack) {
    if (pack.version.find('-') != std::string::npos)
        warn(pack.version.c_str(), "a pre-release: a device built before release " UPGRADE_VERSION
                                   " of upgrade-decrypt refuses it as a malformed version");
}

static int run_encrypt(Given& given, const char* src, const char* out, Report* report) {
    warn_pre_release(given.sign.pack);
    return pack(src, out, given.sign.pack, report);
}

static int run_verify(Given& given, const char* pkg, const char*, Report* report) {
    given.check.keyless = given.key_file == nullptr;  // a --pubkey alone, as verify_rules let through
    return verify(pkg, given.sign.pack.key, given.sign.pack.trailer, given.check, report);
}

static int run_extract(Given& given, const char* pkg, const char* out, Report* report) {
    return extract(pkg, out, given.sign.pack.key, given.sign.pack.trailer, report);
}

static int run_sign(Given& given, const char* pkg, const char*, Report* report) {
    warn_pre_release(given.sign.pack);
    return sign_package(pkg, given.sign, report);
}

// What the verb creates beside its input: OUT, or sign's FILE to be signed.
static const char* made_path(const Verb& verb, const Given& given, const char* second) {
    if (verb.makes_output) return second;
    return verb.writes_package && given.sign.signature == nullptr ? given.sign.to_be_signed : nullptr;
}

// The paths the command line names, as the verb will use them: 0, or the
// refusal reported and its status.
static int check_paths(const Verb& verb, Given& given, char* first, const char* second,
                       const std::function<int(const std::string&)>& refuse) {
    const bool is_sign = verb.writes_package;
    // '' names nothing: the kernel finds no such path, and dirname() takes it for ".".
    const char* made = made_path(verb, given, second);
    if (*first == '\0' || (made != nullptr && *made == '\0'))
        return refuse("'': an empty path; name the directory or file");
    // A slash at its end would have the kernel follow a link at PKG.
    for (size_t n = strlen(first); is_sign && n > 1 && first[n - 1] == '/'; n--) first[n - 1] = '\0';
    // A path mistyped is the command line's fault, not the package's.
    struct stat st;
    if (stat(first, &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse(shown(first) + ": no such " +
                      (verb.reads_plain ? "plain package" : "package"));
    // sign writes into PKG: the package's own directory, not a link to one.
    struct stat link;
    if (is_sign && (lstat(first, &link) != 0 || !S_ISDIR(link.st_mode)))
        return refuse(shown(first) + ": a link; sign writes only into the package's own directory: name it");
    // Nor through one on the way: LINK/. and up/.. (up a link to elsewhere)
    // lead where the name does not say.
    if (is_sign && stat_without_links(AT_FDCWD, first, &link) != 0)
        return refuse(shown(first) + (errno == ELOOP ? ": its path goes through a link; sign writes only into the "
                                                       "package's own directory: name it by a path without links"
                                                     : std::string(": cannot be looked at: ") + strerror(errno)));
    given.sign.pkg_dev = st.st_dev;
    given.sign.pkg_ino = st.st_ino;
    // So is OUT's place, or FILE's: its directory must be there, and it must
    // not; and a signed package is signed again only on purpose.
    if (made != nullptr) {
        std::string buf = made;
        const std::string dir = dirname(&buf[0]);
        struct stat at;
        if (stat(dir.c_str(), &at) != 0 || !S_ISDIR(at.st_mode))
            return refuse(shown(made) + ": no directory to create it in");
        if (is_sign && stat_without_links(AT_FDCWD, dir.c_str(), &at) != 0)
            return refuse(shown(made) + (errno == ELOOP ? ": its path goes through a link; name it by a path without links"
                                                        : std::string(": cannot be looked at: ") + strerror(errno)));
        if (lstat(made, &at) == 0) return refuse(shown(made) + ": already exists");
        // An entry the list does not name: the device would refuse the
        // package. OUT written inside SRC would be read as it is written.
        if (is_within(dir.c_str(), first))
            return refuse(shown(made) + ": inside " + shown(first) +
                          (is_sign ? ", which it is the list of" : ", which it is made from"));
    }
    const std::string list_path = std::string(first) + "/" SIGNED_LIST_NAME;
    struct stat at;
    if (is_sign && made == nullptr && !given.sign.replace && lstat(list_path.c_str(), &at) == 0)
        return refuse(shown(list_path.c_str()) + ": already signed; --replace signs it again");
    return 0;
}

// The verb's status; its document, if any, is in `report`.
static int run_verb(const Verb& verb, int argc, char** argv, Report* report) {
    Given given;
    given.sign.pack.trailer = true;
    given.check.json = report->json = asks_json(argc, argv);
    report->verb = verb.name;
    given.progress = isatty(STDERR_FILENO) != 0;  // a line on a terminal, none into a pipe or a file
    bool help = false;
    const std::string refused = read_options(verb, argc, argv, &given, &help);
    // The package named, once the options are read: --json's document names
    // it even when the command line is refused.
    report->package = optind < argc ? argv[optind] : nullptr;
    const auto refuse = [&](const std::string& what) { return usage_error(verb.name, what); };
    if (help) {
        report->json = false;  // the text asked for, not a document
        fputs(verb.usage, stdout);
        return 0;
    }
    if (!refused.empty()) return refuse(refused);
    given.operands = argc - optind;
    if (verb.run_operands != nullptr) {  // keys or a build, not a package
        const std::string why = verb.rules(verb, given);
        if (!why.empty()) return refuse(why);
        report_stage(CODE_KEY);
        crypto_begin();  // libcrypto 1.0.2 opens a key under a passphrase only with its ciphers loaded
        const int status = verb.run_operands(given, argc - optind, argv + optind, report);
        crypto_end();
        return status;
    }
    if (given.trailer_given && !given.sign.pack.trailer) return refuse("--trailer and --no-trailer exclude each other");
    if (given.no_verifier && !given.sign.pack.trailer)
        return refuse("--no-verifier says the flash image has a trailer: no --verifier or --no-trailer with it");
    const std::string why = verb.rules(verb, given);
    if (!why.empty()) return refuse(why);
    if (argc - optind != verb.paths) return refuse(verb.names);
    char* first = argv[optind];
    const char* second = argv[optind + 1];
    const auto refuse_path = [&](const std::string& what) { return usage_error(verb.name, what, CODE_PATH); };
    if (const int status = check_paths(verb, given, first, second, refuse_path); status != 0) return status;
    crypto_begin();
    Inputs in;
    SignOptions& sign = given.sign;
    int result = read_inputs(given.key_file, given.pass_source, given.module, &sign.pack, &given.check, &in);
    sign.key_given = given.key_file != nullptr;
    sign.pubkey = given.check.pubkey;
    sign.ring = given.check.ring;
    if (result == 0 && sign.to_be_signed != nullptr && sign.signature == nullptr && in.ring.size() != 1)
        result = fail_as(CODE_KEY, given.check.pubkey,
                         ("holds " + std::to_string(in.ring.size()) +
                          " keys; --to-be-signed takes the one public key that will sign")
                             .c_str());
    report_stage(CODE_SIGNATURE);
    if (result == 0 && sign.signature != nullptr) result = read_detached(&sign);
    if (result != 0) {
        crypto_end();
        return EXIT_USAGE;
    }
    progress_begin(given.progress, first);
    report_stage(CODE_PACKAGE);
    result = verb.run(given, first, second, report);
    progress_end();
    crypto_end();
    return result == 0 ? 0 : EXIT_PACKAGE;
}

static int run_key_id(Given& given, int count, char** keys, Report* report) {
    return print_key_ids(count, keys, given.pass_source, given.module, given.check.device, report);
}

static int run_info(Given& given, int count, char** operands, Report* report) {
    struct stat st;
    if (count > 0 && (stat(operands[0], &st) != 0 || !S_ISDIR(st.st_mode)))
        return usage_error("info", shown(operands[0]) + ": no such package", CODE_PATH);
    return print_info(count > 0 ? operands[0] : nullptr, given.check.device, given.key_file, report);
}

// "encrypt, verify, extract, sign, key-id or info", from the list of verbs.
static std::string verb_names() {
    std::string names;
    const size_t count = sizeof VERBS / sizeof VERBS[0];
    for (size_t i = 0; i < count; i++)
        names += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + VERBS[i].name;
    return names;
}

// The tool's usage: each verb's synopsis, as its --help begins, then ABOUT.
static std::string usage() {
    std::string text;
    for (const Verb& verb : VERBS) {
        std::string synopsis(verb.usage, static_cast<size_t>(strstr(verb.usage, "\n\n") - verb.usage) + 1);
        if (!text.empty()) synopsis.replace(0, strlen("usage: "), strlen("usage: "), ' ');
        text += synopsis;
    }
    return text + ABOUT;
}

static int run_main(int argc, char** argv, Report* report) {
    if (argc < 2) return usage_error("", "expected a verb: " + verb_names());
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--version") == 0) {
        if (argc > 2) return usage_error("", std::string(argv[1]) + " takes nothing more");
        fputs(argv[1][2] == 'v' ? "upgrade-package " UPGRADE_VERSION "\n" : usage().c_str(), stdout);
        return 0;
    }
    // --json before the verb is the verb's, as if given after it.
    if (argc > 2 && is_json_option(argv[1])) std::swap(argv[1], argv[2]);
    for (const Verb& verb : VERBS) {
        if (strcmp(argv[1], verb.name) != 0) continue;
        const int status = run_verb(verb, argc - 1, argv + 1, report);
        release_tokens();
        return status;
    }
    // No verb to give its document: the refusal's own (verb null).
    if (asks_json(argc, argv)) {
        report->json = true;
        report->verb = "";
    }
    return usage_error("", is_json_option(argv[1]) ? "expected a verb after --json: " + verb_names()
                                                   : "unknown verb; expected " + verb_names());
}

// Memory running out is the one exception the tool can meet: one line, and
// the partial output, if any, is left to the next run to name. Under --json
// still the one document, which then reports it.
static int run_reported(int argc, char** argv, Report* report) {
    try {
        return run_main(argc, argv, report);
    } catch (const std::exception& e) {
        report->doc = nullptr;
        tell_failure_as(CODE_HOST, e.what());
        return EXIT_PACKAGE;
    }
}

int main(int argc, char** argv) try {
    // The package key and a signing key's private half will be in this
    // process's memory: no core file holds them, and no other process of
    // the same user reads them through /proc.
    prctl(PR_SET_DUMPABLE, 0);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A read lease broken while its file is read is reported by SIGIO, which
    // would end the tool: the lease is asked at the end of each read.
    signal(SIGIO, SIG_IGN);
    Report report;
    report_to(&report);
    const int status = run_reported(argc, argv, &report);
    print_report(report, status);
    return flush_output(status);
} catch (const std::exception& e) {
    fprintf(stderr, "upgrade-package: %s\n", e.what());
    return EXIT_PACKAGE;
}
