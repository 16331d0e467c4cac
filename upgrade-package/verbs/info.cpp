// info: what a package, a device build or a package key file says of
// itself, read-only and with no key: for a release pipeline that must know
// which key signed a package, which devices a build takes packages for, or
// which package key a build was made with, before it runs verify.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"
#include "verbs/verbs.h"

namespace upgrade {

// "label  text", the labels aligned; under --json the document's field
// `name`, its value `value`.
static void print_field(Report* report, const char* name, const Json& value, const std::string& text,
                        const char* label = nullptr) {
    if (report->json)
        report->doc[name] = value;
    else
        printf("%-13s %s\n", label != nullptr ? label : name, text.c_str());
}

// A name or a version: null in the document, `none` in the text, when it is not said.
static void print_word(Report* report, const char* name, const std::string& word, const char* none) {
    print_field(report, name, list_word(word), word.empty() ? none : word);
}

// What the flash image's length says of its trailer: the ciphertext is
// whole blocks, so an 8-byte trailer leaves 8 over.
static const char* trailer_words(off_t len, Json* trailer) {
    if (len % AES_BLOCK_LEN == FLASH_TRAILER_LEN) {
        *trailer = true;
        return ", an 8-byte trailer: for devices without the package verifier";
    }
    if (len % AES_BLOCK_LEN == 0) {
        *trailer = false;
        return ", no trailer: for devices with the package verifier";
    }
    *trailer = nullptr;
    return ", not whole blocks with or without a trailer: no device decrypts it";
}

// One entry of the package, as nftw finds it (no link followed). nftw
// passes no pointer of the caller's: the walk's list is a static.
struct Found {
    std::string rel, kind;
    mode_t mode;
    off_t bytes;
};
static std::vector<Found> found;
static size_t top_len;

static int note_entry(const char* path, const struct stat* st, int type, FTW*) {
    if (strlen(path) <= top_len) return 0;  // the package's own directory
    if (type == FTW_NS) {                   // no status to be had: nothing more to say
        found.push_back({path + top_len + 1, "other", 0, 0});
        return 0;
    }
    const char* kind = type == FTW_SL || type == FTW_SLN ? "link"
                       : S_ISDIR(st->st_mode)            ? "dir"
                       : S_ISREG(st->st_mode)            ? "file"
                                                         : "other";
    found.push_back({path + top_len + 1, kind, st->st_mode & 07777, S_ISREG(st->st_mode) ? st->st_size : 0});
    return 0;
}

// The package's signed list, if it has one, as it says of itself: its
// signature is checked by verify, never here. 0, or -1 reported (a list that
// is no list of a format this tool reads).
static int tell_list(const char* pkg, Report* report) {
    const std::string path = std::string(pkg) + "/" SIGNED_LIST_NAME;
    // Opened as the file it is: never through a link, never waiting on a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        print_field(report, "signed", false, "no (no " SIGNED_LIST_NAME ")");
        return 0;
    }
    if (fd < 0 && errno != ELOOP) return fail_as(CODE_HOST, path.c_str(), "cannot read", errno);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return fail_as(CODE_LIST, path.c_str(), "not a regular file: no device reads it as a signed list");
    }
    std::string text(SIGNED_LIST_MAX, '\0');
    size_t len = 0;
    while (len < text.size()) {
        const ssize_t n = read(fd, &text[len], text.size() - len);
        if (n == 0) break;
        if (n > 0) {
            len += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            const int err = errno;
            close(fd);
            return fail_as(CODE_HOST, path.c_str(), "cannot read", err);
        }
    }
    close(fd);
    SignedList list;
    ListTarget target;
    ListFault why;
    if (parse_signed_list(text.data(), len, KeyRing{}, &list, &target, &why) == 0 || why != LIST_UNKNOWN_KEY) {
        const std::string newer = "a newer signed list format (" + std::to_string(target.format) +
                                  ") than this tool reads (" + std::to_string(SIGNED_LIST_FORMAT) + ")";
        return fail_as(CODE_LIST, path.c_str(),
                       why == LIST_NEWER_FORMAT  ? newer.c_str()
                       : why == LIST_OLD_VERSION ? "a signed list of an older format, which no device takes"
                                                 : "not a signed list");
    }
    // The key's id is read above; the words are not, past an unknown key.
    if (read_list_words(text.data(), len, &target.compatible, &target.version) != 0)
        return fail_as(CODE_LIST, path.c_str(), "not a signed list");
    print_field(report, "signed", true, "yes, list format " + std::to_string(SIGNED_LIST_FORMAT) +
                                      " (what it says is unchecked here: verify checks its signature)");
    print_field(report, "list_format", SIGNED_LIST_FORMAT, std::to_string(SIGNED_LIST_FORMAT));
    const std::string id = hex_string(target.key_id, KEY_ID_LEN);
    print_field(report, "signing_key", id, id);
    print_word(report, "compatible", target.compatible, "any");
    print_word(report, "version", target.version, "none");
    return 0;
}

static int info_package(const char* pkg, Report* report) {
    std::string top = pkg;  // without a slash at its end: entries are named after it
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    found.clear();
    top_len = top.size();
    const int walked = nftw(top.c_str(), note_entry, 16, FTW_PHYS);
    std::vector<Found> entries;
    entries.swap(found);
    if (walked != 0) {
        fail_as(CODE_HOST, pkg, "cannot read the package", errno);
        return EXIT_PACKAGE;
    }
    std::sort(entries.begin(), entries.end(), [](const Found& a, const Found& b) { return a.rel < b.rel; });
    print_field(report, "package", pkg, shown(pkg));
    if (tell_list(pkg, report) != 0) return EXIT_PACKAGE;
    Json trailer = nullptr;
    std::string flash = "none";
    for (const Found& e : entries)
        if (e.rel == FLASH_IMAGE_NAME && e.kind == "file")
            flash = std::to_string(e.bytes) + " bytes" + trailer_words(e.bytes, &trailer);
    print_field(report, "flash_trailer", trailer, flash, FLASH_IMAGE_NAME);
    Json list = Json::array();
    for (const Found& e : entries) {
        list.push_back({{"path", e.rel}, {"path_escaped", escaped_name(e.rel)}, {"kind", e.kind},
                        {"mode", e.mode}, {"bytes", e.bytes}});
        if (!report->json)
            printf("%-5s %04o %12lld %s\n", e.kind.c_str(), static_cast<unsigned>(e.mode),
                   static_cast<long long>(e.bytes), shown(e.rel.c_str()).c_str());
    }
    if (report->json) report->doc["entries"] = list;
    return 0;
}

static int info_device(const char* device, Report* report) {
    DeviceBuild build;
    if (read_device_build(device, &build) != 0) return EXIT_USAGE;
    print_field(report, "device", device, shown(device));
    print_field(report, "family", build.family, build.family);
    print_field(report, "note_format", build.note_format, std::to_string(build.note_format));
    print_field(report, "package_key", build.key_fingerprint, build.key_fingerprint + " (fingerprint)");
    print_field(report, "signed", !build.ring.empty(),
          build.ring.empty() ? "no: decrypts any package of its key"
                             : "yes: takes only packages signed by one of " + std::to_string(build.ring.size()) +
                                   " keys");
    Json ids = Json::array();
    for (const TrustedKey& k : build.ring) {
        ids.push_back(hex_string(k.id, KEY_ID_LEN));
        if (!report->json) printf("%-13s %s\n", "signing_key", hex_string(k.id, KEY_ID_LEN).c_str());
    }
    if (report->json) report->doc["signing_keys"] = ids;
    print_word(report, "compatible", build.compatible, "any");
    print_word(report, "min_version", build.min_version, "any");
    return 0;
}

static int info_key_file(const char* key_file, Report* report) {
    EncryptKey key;
    if (read_key_file(key_file, &key) != 0) return EXIT_USAGE;
    const std::string fingerprint = key_fingerprint(key);
    OPENSSL_cleanse(&key, sizeof key);
    print_field(report, "key_file", key_file, shown(key_file));
    print_field(report, "package_key", fingerprint, fingerprint + " (fingerprint, as configure prints it)");
    return 0;
}

int print_info(const char* pkg, const char* device, const char* key_file, Report* report) {
    report_stage(pkg != nullptr ? CODE_LIST : device != nullptr ? CODE_DEVICE : CODE_KEY);
    if (pkg != nullptr) return info_package(pkg, report);
    if (device != nullptr) return info_device(device, report);
    return info_key_file(key_file, report);
}

}  // namespace upgrade
