#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "file.h"
#include "file_digest.h"
#include "files/files.h"
#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"
#include "slices.h"
#include "verbs/verbs.h"

namespace upgrade {

// sign: the list of an encrypted package, made by the device's own walk
// over a descriptor held on PKG, so that a link or a swap under PKG leads
// nowhere. The list digests ciphertext: no package key is needed, but with
// one every file is decrypted first, as verify does, and a package the
// device would not decrypt is not signed.

struct Listing {
    SignedList list;
    // Every inode found: a file or directory found again under another name was
    // moved while the package was read (a second name of a file is refused
    // on its link count).
    std::set<std::pair<dev_t, ino_t>> met;
    ReadAs read_as;
};

static SignedList& list_of(DecryptRun* run) {
    return run->tool->listing->list;
}

static std::string rel_of(const DecryptRun* run, const char* path) {
    return path + strlen(run->root) + 1;
}

static int met_once(DecryptRun* run, const char* path, const struct stat& st) {
    if (run->tool->listing->met.insert({st.st_dev, st.st_ino}).second) {
        run->tool->listing->read_as[rel_of(run, path)] = {st.st_dev, st.st_ino};
        return 0;
    }
    fault(run, FAULT_CHANGED, path);
    return -1;
}

// What a signed device refuses in any entry, and what would break its
// promise. The run's fault count carries the refusal.
static int signable(DecryptRun* run, const char* path, const struct stat& st, bool dir) {
    if (check_signable(path, st) == 0 && (dir || st.st_nlink == 1)) return 0;
    if (!dir && st.st_nlink != 1) fail_as(CODE_PACKAGE, path, "has a second name; a signed device refuses it");
    run->faults++;
    return -1;
}

// With the package key, one pass: the digest signed is of the bytes
// decrypted and checked, not of a second read that another process may
// have changed in between.
static int file_digest_of(DecryptRun* run, int fd, size_t cipher_len, const char* path,
                          uint8_t digest[FILE_DIGEST_LEN]) {
    if (run->key != nullptr) return stream_plain(run, fd, cipher_len, nullptr, path, -1, nullptr, digest);
    FileDigest lanes;
    if (file_digest_begin(&lanes, cipher_len) != 0) return run_fail(run, path, "cannot be signed");
    if (digest_chunks(run, fd, cipher_len, &lanes, nullptr, true, path) != 0) return -1;
    if (file_digest_end(&lanes, digest) != 0) return run_fail(run, path, "cannot be signed");
    return 0;
}

static int list_file(DecryptRun* run, int fd, const struct stat* st, size_t cipher_len, const uint8_t*,
                     const char* path) {
    const std::string rel = rel_of(run, path);
    if (signable(run, path, *st, false) != 0 || met_once(run, path, *st) != 0) return -1;
    if (check_runnable(path, rel, *st) != 0) {
        run->faults++;
        return -1;
    }
    // Ciphertext comes in whole blocks: a file that does not was never
    // encrypted, and the device would refuse it.
    if (cipher_len % AES_BLOCK_LEN != 0) {
        fault(run, FAULT_LENGTH, path);
        return -1;
    }
    SignedFile f = {ENTRY_FILE, st->st_mode & 07777u, cipher_len, {}, false, false};
    if (file_digest_of(run, fd, cipher_len, path, f.digest) != 0) return -1;
    list_of(run)[rel] = f;
    return 0;
}

static int list_control(DecryptRun* run, int dirfd, const char* name, const char* path) {
    int fd, err;
    struct stat st;
    Fault why;
    if (open_checked(dirfd, name, false, &fd, &st, &why, &err) != 0) {
        fault(run, why, path, err);
        return -1;
    }
    SignedFile f = {ENTRY_CONTROL, st.st_mode & 07777u, static_cast<uint64_t>(st.st_size), {}, false, false};
    DigestCtx md = new_digest();
    unsigned len = 0;
    int result = signable(run, path, st, false) == 0 ? met_once(run, path, st) : -1;
    if (result == 0 && (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1))
        result = run_fail(run, path, "cannot be signed");
    if (result == 0)
        result = read_held(run, fd, path, [&] {
            return digest_chunks(run, fd, f.len, nullptr, md.get(), run->key == nullptr, path) != 0 ? -1 : 0;
        });
    if (result == 0 && EVP_DigestFinal_ex(md.get(), f.digest, &len) != 1)
        result = run_fail(run, path, "cannot be signed");
    close(fd);
    if (result == 0) list_of(run)[rel_of(run, path)] = f;
    return result;
}

static int list_dir(DecryptRun* run, const char* path, const struct stat* st) {
    if (met_once(run, path, *st) != 0 || signable(run, path, *st, true) != 0) return -1;
    list_of(run)[rel_of(run, path)] =
        SignedFile{ENTRY_DIR, st->st_mode & 07777u, 0, {}, false, false};
    return 0;
}

static const RunSteps LIST_STEPS = {
    .file = list_file,
    .fault = tell_fault,
    .control = list_control,
    .enter = list_dir,
    .sparse = read_holes,
    .hold = hold_for_reading,
    .held = held_while_read,
    .writable = false,
    .every_name = true,
};

int list_package(int pkg_fd, const char* pkg, const EncryptKey* key, bool trailer, SignedList* list, ReadAs* read_as,
                 Report* report) {
    if (check_package_shape(pkg_fd, pkg, true) != 0) return -1;
    PackageKey package_key = {};
    if (key != nullptr) package_key = {const_cast<uint8_t*>(key->key), const_cast<uint8_t*>(key->iv)};
    DecryptRun run = {};
    run.root = pkg;
    run.root_fd = pkg_fd;
    run.flash_trailer = trailer;
    run.key = key != nullptr ? &package_key : nullptr;
    run.steps = &LIST_STEPS;
    Listing listing;
    ToolRun tool = {.report = report, .listing = &listing};
    run.tool = &tool;
    report->walked = true;
    run.threads = usable_threads();
    run.slice_min = SLICE_MIN;
    decrypt_package(&run);
    progress_end();
    if (run.faults > 0) return fail_as(CODE_PACKAGE, pkg, "the device would not install it as it is; not signed");
    *list = std::move(listing.list);
    *read_as = std::move(listing.read_as);
    return 0;
}

// Each name the list holds leads, through no link, to the inode read under
// it: else something was moved or laid there since it was read.
static int as_read(int pkg_fd, const char* pkg, const ReadAs& read_as) {
    for (const auto& [rel, id] : read_as) {
        struct stat st;
        if (stat_without_links(pkg_fd, rel.c_str(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second)
            return fail_as(CODE_PACKAGE, (std::string(pkg) + "/" + rel).c_str(),
                           "changed while it was read: moved or replaced since; nothing signed");
    }
    return 0;
}

int write_whole(int dir_fd, const char* name, const std::string& path, const std::string& text, bool replace) {
    uint8_t random[8];
    char tag[2 * sizeof random + 1];
    if (getrandom(random, sizeof random, 0) != sizeof random) return fail_as(CODE_OUTPUT, path.c_str(), "cannot create", errno);
    hex_encode(random, sizeof random, tag);
    const std::string temp = std::string(".") + name + "-" + tag;
    sigset_t ending, was;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &was);
    int result = -1;
    const int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail_as(CODE_OUTPUT, path.c_str(), "cannot create", errno);
    } else {
        const bool written = write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 0 &&
                             fchmod(fd, 0644) == 0 && fsync(fd) == 0;
        const int err = errno;
        if (close(fd) != 0 || !written) {
            fail_as(CODE_OUTPUT, path.c_str(), "cannot write", written ? errno : err);
        } else if (renameat2(dir_fd, temp.c_str(), dir_fd, name, replace ? 0 : RENAME_NOREPLACE) != 0) {
            fail_as(CODE_OUTPUT, path.c_str(), "cannot create", errno);
        } else {
            result = fsync(dir_fd) == 0 ? 0 : fail_as(CODE_OUTPUT, path.c_str(), "cannot write", errno);
        }
        if (result != 0) unlinkat(dir_fd, temp.c_str(), 0);
    }
    sigprocmask(SIG_SETMASK, &was, nullptr);
    return result;
}

// A list replaced, as in a key rotation, keeps what it said of the package
// (its compatible name, its version) unless the command line says it anew,
// and the tool says what it kept.
static void keep_words(int pkg_fd, const char* pkg, PackOptions* target) {
    if (!target->compatible.empty() && !target->version.empty()) return;
    const int fd = openat(pkg_fd, SIGNED_LIST_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char head[512];
    const ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    std::string compatible, version;
    if (n <= 0 || read_list_words(head, static_cast<size_t>(n), &compatible, &version) != 0) return;
    std::string kept;
    if (target->compatible.empty() && !compatible.empty()) {
        target->compatible = compatible;
        kept = "compatible " + compatible;
    }
    if (target->version.empty() && !version.empty()) {
        target->version = version;
        kept += (kept.empty() ? "version " : " and version ") + version;
    }
    if (!kept.empty())
        fprintf(stderr, "upgrade-package: %s/%s: kept its %s in the list that replaces it\n", shown(pkg).c_str(),
                SIGNED_LIST_NAME, kept.c_str());
}

// The key a token or a file signed with, by the id the list names it by:
// which of a token's keys signed is never left to be guessed.
static void tell_signed(const PackOptions& target, const char* pkg, Report* report) {
    uint8_t id[KEY_ID_LEN];
    if (key_id(list_key(target), id) != 0) return;
    if (report->json)
        report->doc.update(list_said(id, target.compatible, target.version));
    else
        printf("signed: %s  %s\n", list_words(id, target.compatible, target.version).c_str(), shown(pkg).c_str());
}

// PKG is opened as it was looked at, never through a link: run as root, a
// link laid at PKG by another user would have root sign, and write into, a
// package nobody named.
static int open_package(const char* pkg, const SignOptions& opts) {
    const int fd = open(pkg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno == ELOOP) return fail_as(CODE_PATH, pkg, "replaced by a link since it was looked at; nothing signed");
    if (fd < 0) return fail_as(CODE_HOST, pkg, "cannot read", errno);
    if (fstat(fd, &st) == 0 && st.st_dev == opts.pkg_dev && st.st_ino == opts.pkg_ino) return fd;
    close(fd);
    return fail_as(CODE_PATH, pkg, "replaced since it was looked at; nothing signed");
}

int sign_package(const char* pkg, const SignOptions& opts, Report* report) {
    const int fd = open_package(pkg, opts);
    if (fd < 0) return -1;
    SignedList list;
    std::string text;
    PackOptions target = {};  // what signing here needs, without the package key
    ReadAs read_as;
    int result =
        list_package(fd, pkg, opts.key_given ? &opts.pack.key : nullptr, opts.pack.trailer, &list, &read_as, report);
    report->doc["step"] = opts.signature != nullptr ? "attach" : opts.to_be_signed != nullptr ? "to_be_signed" : "sign";
    if (result == 0 && opts.signature != nullptr) {
        result = still_as_signed(list, opts, pkg);
        text = opts.attached;
    } else if (result == 0 && opts.to_be_signed != nullptr) {
        result = as_read(fd, pkg, read_as) == 0 ? write_to_be_signed(list, opts, report) : -1;
    } else if (result == 0) {
        target.sign_key = opts.pack.sign_key;
        target.signer = opts.pack.signer;
        target.signer_public = opts.pack.signer_public;
        target.compatible = opts.pack.compatible;
        target.version = opts.pack.version;
        if (opts.replace) keep_words(fd, pkg, &target);
        result = sign_list(list, target, pkg, &text);
    }
    if (result == 0 && !text.empty()) result = as_read(fd, pkg, read_as);
    if (result == 0 && !text.empty())
        result = write_whole(fd, SIGNED_LIST_NAME, std::string(pkg) + "/" SIGNED_LIST_NAME, text, opts.replace);
    if (result == 0 && opts.signature != nullptr) tell_attached(opts, report);
    if (result == 0 && target.signer != nullptr) tell_signed(target, pkg, report);
    close(fd);
    return result;
}

}  // namespace upgrade
