#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "file.h"
#include "files/files.h"
#include "hex.h"
#include "report/report.h"
#include "shown.h"
#include "slices.h"
#include "verbs/verbs.h"

namespace upgrade {

struct Extraction {
    Partial partial;  // where the plain package is built
    // Each directory's mode, deepest first: applied once everything is
    // written, so that a directory without write access takes its content.
    std::vector<std::pair<std::string, mode_t>> dir_modes;
    uint8_t trailer[FLASH_TRAILER_LEN];
    bool has_trailer;
};

static const Partial& partial_of(const DecryptRun* run) {
    return run->tool->extraction->partial;
}

// The place in the plain package, under the partial directory, of `path`
// in the encrypted one; and the name messages give it, under OUT.
static std::string plain_path(const DecryptRun* run, const char* path) {
    return path + strlen(run->root) + 1;
}

static std::string shown_plain(const DecryptRun* run, const std::string& rel) {
    return partial_of(run).shown_path(rel);
}

static int create(DecryptRun* run, const std::string& to, int* out) {
    *out = openat(partial_of(run).fd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return *out >= 0 ? 0 : run_fail(run, shown_plain(run, to).c_str(), "cannot create", errno);
}

// The mode once the content is whole, so that no one reads a half file.
// `result` is what came before, reported already.
static int finish(DecryptRun* run, int out, const std::string& to, mode_t mode, int result) {
    if (result == 0 && fchmod(out, mode & 07777) != 0)
        result = run_fail(run, shown_plain(run, to).c_str(), "cannot set its mode", errno);
    if (close(out) != 0 && result == 0) result = run_fail(run, shown_plain(run, to).c_str(), "cannot write", errno);
    return result;
}

static int extract_file(DecryptRun* run, int fd, const struct stat* st, size_t cipher_len, const uint8_t* digest,
                        const char* path) {
    const std::string to = plain_path(run, path);
    int out;
    if (create(run, to, &out) != 0) return -1;
    int result = stream_plain(run, fd, cipher_len, digest, path, out, shown_plain(run, to).c_str());
    Extraction* x = run->tool->extraction;
    if (result == 0 && static_cast<size_t>(st->st_size) - cipher_len == FLASH_TRAILER_LEN) {
        x->has_trailer = pread(fd, x->trailer, FLASH_TRAILER_LEN, static_cast<off_t>(cipher_len)) ==
                         static_cast<ssize_t>(FLASH_TRAILER_LEN);
        if (!x->has_trailer) result = run_fail(run, path, "cannot read its trailer", errno);
    }
    return finish(run, out, to, output_mode(*st, path), result);
}

// Never through a link, never a special file: the same rule as for payload.
static int extract_control(DecryptRun* run, int dirfd, const char* name, const char* path) {
    int fd, out = -1;
    struct stat st;
    if (open_regular(run, dirfd, name, path, &fd, &st) != 0) return -1;
    const std::string to = plain_path(run, path);
    int result = read_held(run, fd, path, [&] {
        return create(run, to, &out) == 0 ? copy_plain(run, fd, path, out, shown_plain(run, to).c_str()) : -1;
    });
    if (out >= 0) result = finish(run, out, to, output_mode(st, path), result);
    close(fd);
    return result;
}

static int enter_dir(DecryptRun* run, const char* path, const struct stat*) {
    const std::string to = plain_path(run, path);
    return mkdirat(partial_of(run).fd, to.c_str(), 0700) == 0
               ? 0
               : run_fail(run, shown_plain(run, to).c_str(), "cannot create", errno);
}

static int leave_dir(DecryptRun* run, const char* path, const struct stat* st) {
    run->tool->extraction->dir_modes.emplace_back(plain_path(run, path), st->st_mode & 07777);
    return 0;
}

static int set_dir_modes(DecryptRun* run, const Extraction& x) {
    for (const auto& [to, mode] : x.dir_modes)
        if (fchmodat(x.partial.fd, to.c_str(), mode, 0) != 0)
            return run_fail(run, shown_plain(run, to).c_str(), "cannot set its mode", errno);
    return 0;
}

// Every name of a hard-linked file gets its own plain copy: the package read
// is left as it was, so a second decryption harms nothing here.
static const RunSteps EXTRACT_STEPS = {
    .file = extract_file,
    .fault = tell_fault,
    .control = extract_control,
    .enter = enter_dir,
    .leave = leave_dir,
    .sparse = read_holes,
    .hold = hold_for_reading,
    .held = held_while_read,
    .writable = false,
    .every_name = true,
};

int extract(const char* pkg, const char* out, const EncryptKey& key, bool trailer, Report* report) {
    Extraction x = {};
    if (make_partial(out, pkg, &x.partial) != 0) return finish_partial(&x.partial, -1);
    PackageKey package_key = {const_cast<uint8_t*>(key.key), const_cast<uint8_t*>(key.iv)};
    DecryptRun run = {};
    run.root = pkg;
    run.flash_trailer = trailer;
    run.key = &package_key;
    run.steps = &EXTRACT_STEPS;
    run.threads = usable_threads();
    run.slice_min = SLICE_MIN;
    ToolRun tool = {.report = report, .extraction = &x};
    run.tool = &tool;
    report->walked = true;
    decrypt_package(&run);
    if (run.faults == 0) set_dir_modes(&run, x);
    progress_end();
    if (finish_partial(&x.partial, run.faults == 0 ? 0 : -1) != 0) return -1;
    // What encrypt --trailer needs to make the very same package again.
    char text[2 * FLASH_TRAILER_LEN + 1];
    hex_encode(x.trailer, FLASH_TRAILER_LEN, text);
    if (report->json) {
        report->doc = {{"output", out}, {"files", run.done.size()}, {"trailer", x.has_trailer ? Json(text) : Json()}};
        return 0;
    }
    printf("%s: %zu files extracted into %s", shown(pkg).c_str(), run.done.size(), shown(out).c_str());
    if (x.has_trailer) printf("; the flash image's trailer: %s", text);
    printf("\n");
    return 0;
}

}  // namespace upgrade
