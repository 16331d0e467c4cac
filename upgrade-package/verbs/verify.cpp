#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/err.h>

#include <string>

#include "file.h"
#include "files/files.h"
#include "hex.h"
#include "report/report.h"
#include "shown.h"
#include "slices.h"
#include "verbs/verbs.h"

namespace upgrade {


// Read-only, every block decrypted into one buffer and dropped; without the
// package key (a signed package checked with its public key alone), the
// ciphertext checked against its list, and its length, which alone tells
// that it cannot be ciphertext.
static int verify_file(DecryptRun* run, int fd, const struct stat*, size_t cipher_len, const uint8_t* digest,
                       const char* path) {
    if (run->key != nullptr) return stream_plain(run, fd, cipher_len, digest, path, -1, nullptr);
    if (stream_digest(run, fd, cipher_len, digest, path) != 0) return -1;
    if (cipher_len % AES_BLOCK_LEN == 0) return 0;
    fault(run, FAULT_LENGTH, path);
    return -1;
}

// A file done is noted for verify --json's document.
static int verify_file_noted(DecryptRun* run, int fd, const struct stat* st, size_t cipher_len,
                             const uint8_t* digest, const char* path) {
    if (verify_file(run, fd, st, cipher_len, digest, path) != 0) return -1;
    tell_done(run, path, cipher_len);
    return 0;
}

const RunSteps VERIFY_STEPS = {
    .file = verify_file_noted,
    .fault = tell_fault,
    .sparse = read_holes,
    .hold = hold_for_reading,
    .held = held_while_read,
    .writable = false,
    .every_name = false,
};

static FaultText list_text(ListFault why) {
    switch (why) {
    case LIST_MISSING: return {"list_missing", "no signed list; a device built with a signing key decrypts nothing", false};
    case LIST_UNREADABLE:
        return {"list_unreadable", "the signed list cannot be read; a device built with a signing key decrypts nothing",
                true};
    case LIST_MALFORMED:
        return {"list_malformed", "the signed list is malformed; a device built with a signing key decrypts nothing",
                false};
    case LIST_FORGED:
        return {"list_forged", "the signed list's signature does not verify with this key; the device decrypts nothing",
                false};
    case LIST_OLD_VERSION:
        return {"list_old_version",
                "the signed list is of an older format; sign the package again with this upgrade-package", false};
    case LIST_CHANGED: return {"list_changed", "the signed list changed while it was read", false};
    case LIST_UNKNOWN_KEY: return {"list_untrusted_key", nullptr, false};  // words with the key's id
    case LIST_NEWER_FORMAT: return {"list_newer_format", nullptr, false};  // words with its format
    case LIST_BAD_KEY: break;
    }
    return {"list_bad_key", "the key cannot check signatures", false};
}

// A list for other devices or releases, as the device reports it: what was
// found, what was wanted.
static FaultText target_text(TargetFault fits, const ListTarget& target, const VerifyOptions& opts, std::string* words) {
    const std::string found_name = target.compatible.empty() ? "none" : target.compatible;
    const std::string found_version = target.version.empty() ? "none" : target.version;
    const char* tail = "; the device decrypts nothing";
    switch (fits) {
    case TARGET_FITS: break;
    case TARGET_OTHER_DEVICE:
        *words = "the package is for another device (found " + found_name + ", wanted " + opts.compatible + ")" + tail;
        return {"other_device", words->c_str(), false};
    case TARGET_TOO_OLD:
        *words = "the package's version is too old (found " + found_version + ", wanted " + opts.min_version +
                 " or later)" + tail;
        return {"version_too_old", words->c_str(), false};
    case TARGET_BAD_VERSION:
        *words = "the package's version is malformed (found " + found_version + ", wanted dotted decimal numbers)" + tail;
        return {"version_malformed", words->c_str(), false};
    }
    return {nullptr, nullptr, false};
}

static const char* hand_over_code(HandOver verdict) {
    switch (verdict) {
    case HAND_OVER: break;
    case NO_SCRIPT: return "no_script";
    case SCRIPT_NOT_EXECUTABLE: return "not_executable";
    case SCRIPTS_ONE_FILE: return "scripts_one_file";
    case NOT_AS_SIGNED: return "not_as_signed";
    case NOT_DECRYPTED: return "not_decrypted";
    }
    return nullptr;
}

static bool is_missing(const char* pkg, const char* rel) {
    struct stat st;
    return lstat((std::string(pkg) + "/" + rel).c_str(), &st) != 0 && errno == ENOENT;
}

static void print_summary(const DecryptRun* run, const char* pkg, HandOver verdict, const char* script) {
    if (run->tool->unread > 0) {
        printf("%s: %lu of its entries cannot be read by this user; no verdict\n", shown(pkg).c_str(), run->tool->unread);
        return;
    }
    if (run->tool->host_faults > 0) {
        printf("%s: this host failed on %lu of its entries, as reported above; no verdict\n", shown(pkg).c_str(),
               run->tool->host_faults);
        return;
    }
    if (run->key == nullptr)
        printf("%s: %zu files, %llu bytes as signed (without the package key, padding and plaintext unchecked); "
               "%lu not; ",
               shown(pkg).c_str(), run->done.size(), run->bytes, run->faults);
    else
        printf("%s: %zu files, %llu bytes would be decrypted; %lu would not; ", shown(pkg).c_str(), run->done.size(),
               run->bytes, run->faults);
    switch (verdict) {
    case HAND_OVER:
        // Padding and plaintext unchecked: a package encrypted with another
        // key passes here and is refused by the device.
        if (run->key == nullptr)
            printf("signed as listed; whether the device would hand over needs the package key\n");
        else
            printf("the device would hand over\n");
        break;
    case NO_SCRIPT:
        printf("no hand-over: %s %s\n", script, is_missing(pkg, script) ? "is missing" : "would not be decrypted");
        break;
    case SCRIPT_NOT_EXECUTABLE: printf("no hand-over: %s is not executable\n", script); break;
    case SCRIPTS_ONE_FILE: printf("no hand-over: " CHECK_SCRIPT_NAME " and " PATCH_SCRIPT_NAME " are one file\n"); break;
    case NOT_AS_SIGNED: printf("no hand-over: the package is not as signed\n"); break;
    case NOT_DECRYPTED:
        printf("no hand-over: as signed, but %lu of its files would not be decrypted\n", run->end_faults);
        break;
    }
}

// What the list says of itself, as far as it was read.
struct ListSeen {
    bool asked = false;  // verify --pubkey
    bool read = false;   // the signature held
    ListTarget target;
};

// Why no verdict can be given: this user could not read all of it, this
// host failed on some of it, or the package key was not given.
static bool no_verdict(const char* no_hand_over) {
    return no_hand_over != nullptr && (strcmp(no_hand_over, "unread") == 0 || strcmp(no_hand_over, "host") == 0 ||
                                       strcmp(no_hand_over, "no_package_key") == 0);
}

// The verb's document, for main to print.
static void make_json(const DecryptRun* run, const char* pkg, const ListSeen& list, const char* no_hand_over,
                      const char* script) {
    Report& report = *run->tool->report;
    const ListTarget& t = list.target;
    // The signature's own verdict: every entry as the list says, nothing
    // else. Unknown for a list refused for its target before the walk, or
    // what this user could not read.
    Json as_signed = nullptr;
    if (list.asked && !list.read) as_signed = false;
    if (list.read && run->signed_list != nullptr && run->tool->unread == 0 && run->tool->host_faults == 0)
        as_signed = signed_as_listed(run) != 0;
    report.doc.update(Json{
        {"package", pkg},
        {"signed", list.asked},
        {"package_key", run->key != nullptr},
        {"files", run->done.size()},
        {"bytes", run->bytes},
        {"faults", run->faults},
        {"as_signed", as_signed},
        {"hand_over", no_verdict(no_hand_over) ? Json(nullptr) : Json(no_hand_over == nullptr)},
        {"no_hand_over", no_hand_over == nullptr ? Json(nullptr)
                                                 : Json({{"reason", no_hand_over},
                                                         {"script", script != nullptr ? Json(script) : Json(nullptr)}})},
    });
    if (list.read) report.doc.update(list_said(t.key_id, t.compatible, t.version));
}

// The run's last words for a package refused before the walk, for the
// reason `code`: the document, or the summary. -1.
static int refused_before_walk(DecryptRun* run, const char* pkg, const ListSeen& seen, const VerifyOptions& opts,
                               const char* code) {
    if (opts.json)
        make_json(run, pkg, seen, code, nullptr);
    else if (run->tool->unread > 0)
        print_summary(run, pkg, NOT_AS_SIGNED, nullptr);
    else
        printf("%s: 0 files would be decrypted; no hand-over\n", shown(pkg).c_str());
    return -1;
}

// The list against the ring, then against what the device is: 0, or -1
// with the fault reported and the run's last words printed.
static int check_list(DecryptRun* run, const char* pkg, const VerifyOptions& opts, SignedList* list,
                      ListSeen* seen) {
    const KeyRing& ring = *opts.ring;
    seen->asked = true;
    ListFault why;
    int err = 0;
    FaultText text = {nullptr, nullptr, false};
    std::string words;
    if (read_signed_list(-1, pkg, ring, list, &seen->target, &why, &err) != 0) {
        text = why == LIST_UNREADABLE && is_denied(err) ? unread_text(run) : list_text(why);
        if (why == LIST_UNKNOWN_KEY) {
            words = "the signed list is signed by a key these public keys do not hold (found " +
                    hex_string(seen->target.key_id, KEY_ID_LEN) + ", wanted one of " + std::to_string(ring.size()) +
                    " keys); the device decrypts nothing";
            text.words = words.c_str();
        } else if (why == LIST_NEWER_FORMAT) {
            words = "the signed list is of a newer format (" + std::to_string(seen->target.format) +
                    ") than the device reads (" + std::to_string(SIGNED_LIST_FORMAT) +
                    "); the device decrypts nothing: sign the package with an upgrade-package of the device's release";
            text.words = words.c_str();
        }
    } else {
        seen->read = true;
        // Who signed, and what the list says of the package, before what the
        // device makes of it.
        if (!opts.json)
            printf("signed: %s  %s\n", list_words(seen->target.key_id, seen->target.compatible,
                                                   seen->target.version).c_str(), shown(pkg).c_str());
        text = target_text(check_target(seen->target, opts.compatible, opts.min_version), seen->target, opts, &words);
        if (text.code == nullptr) return 0;
    }
    const std::string path = std::string(pkg) + "/" SIGNED_LIST_NAME;
    run->faults++;
    progress_end();
    tell_not_decrypted(run, path, text, err);
    return refused_before_walk(run, pkg, *seen, opts, run->tool->unread > 0 ? "unread" : "list_refused");
}

// A list this run does not check (no --pubkey, or the --device of an
// unsigned build, which ignores it too): said, so that a pipeline that meant
// to check it hears so; with --require-signed, the package is refused.
static int unchecked_list(DecryptRun* run, const char* pkg, const VerifyOptions& opts) {
    const std::string path = std::string(pkg) + "/" SIGNED_LIST_NAME;
    struct stat st;
    const bool present = lstat(path.c_str(), &st) == 0;
    if (!opts.require_signed) {
        if (present)
            tell_warning(run, path,
                         {"list_unchecked",
                          "warning: present and not checked: give --pubkey, or the --device of a signed build, to "
                          "check it as such a device does",
                          false});
        return 0;
    }
    run->faults++;
    tell_not_decrypted(run, path,
                       {"list_unchecked",
                        present ? "not checked: --require-signed needs --pubkey, or the --device of a signed build"
                                : "no signed list, and --require-signed wants one checked",
                        false},
                       0);
    return refused_before_walk(run, pkg, ListSeen{}, opts, "list_unchecked");
}

int verify(const char* pkg, const EncryptKey& key, bool trailer, const VerifyOptions& opts, Report* report) {
    PackageKey package_key = {const_cast<uint8_t*>(key.key), const_cast<uint8_t*>(key.iv)};
    SignedList list;
    ListSeen seen;
    DecryptRun run = {};
    run.root = pkg;
    run.flash_trailer = trailer;
    run.key = opts.keyless ? nullptr : &package_key;
    run.steps = &VERIFY_STEPS;
    ToolRun tool = {.report = report};
    run.tool = &tool;
    report->walked = true;
    if (opts.device != nullptr) report->doc["device"] = opts.device;
    run.threads = usable_threads();
    run.slice_min = SLICE_MIN;

    // As a device built with the keys: the list first, or nothing at all.
    if (opts.pubkey != nullptr) {
        if (check_list(&run, pkg, opts, &list, &seen) != 0) return -1;
        run.signed_list = &list;
    } else if (unchecked_list(&run, pkg, opts) != 0) {
        return -1;
    }
    // A device build cannot say whether the device has the package verifier,
    // which decides the flash image's trailer: the rule assumed is said.
    if (opts.device != nullptr && !opts.json)
        printf("%s: as a device %s\n", shown(pkg).c_str(),
               trailer ? "without the package verifier: the flash image ends in a trailer (--verifier for one with it)"
                       : "with the package verifier: the flash image has no trailer (--no-verifier for one without it)");
    report->doc["flash_trailer"] = trailer;
    decrypt_package(&run);
    progress_end();
    const char* script;
    const HandOver verdict = hand_over_verdict(&run, &script);
    const char* code = tool.unread > 0 ? "unread" : tool.host_faults > 0 ? "host" : hand_over_code(verdict);
    if (code == nullptr && run.key == nullptr) code = "no_package_key";
    if (opts.json)
        make_json(&run, pkg, seen, code, script);
    else
        print_summary(&run, pkg, verdict, script);
    return run.faults == 0 && verdict == HAND_OVER ? 0 : -1;
}

}  // namespace upgrade
