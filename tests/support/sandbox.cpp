/*
 * Builds a package on disk and runs a program over it by way of the sandbox script. Encrypted
 * files go through payload() or flash(), which both end in raw(). run_in_sandbox() turns the
 * options into one shell command line; the script leaves the status, the output and the RAM disk's
 * contents in a fresh directory, from which the Result is filled.
 */
#include "sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "package_format.h"
#include "support.h"

namespace testsupport {

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Package::Package(const std::string& dir) : root(dir + "/package") {
    run("mkdir -p " + quote(root + "/" SETUP_DIR_NAME));
}

void Package::raw(const std::string& rel, const std::string& bytes, mode_t mode) const {
    const std::string path = root + "/" + rel;
    run("mkdir -p " + quote(path.substr(0, path.rfind('/'))));
    write_file(path, bytes, mode);
}

void Package::payload(const std::string& rel, const std::string& plain, mode_t mode) const {
    raw(SETUP_DIR_NAME "/" + rel, encrypt(plain), mode);
}

void Package::flash(const std::string& plain, bool trailer) const {
    // The trailer is added after encryption and so stays plain: 5 bytes of plaintext give a
    // 16-byte block and a 24-byte file.
    raw(FLASH_IMAGE_NAME, encrypt(plain) + (trailer ? std::string("TRAILER!") : ""));
}

void Package::scripts(int check_status, int patch_status) const {
    payload("check", "#!/bin/sh\necho check ran\nexit " + std::to_string(check_status) + "\n", 0755);
    payload("patch", "#!/bin/sh\necho patch ran\nexit " + std::to_string(patch_status) + "\n", 0755);
}

std::string Result::file(const std::string& rel) const {
    return read_file(ramdisk + "/" + rel);
}

std::string target_command(const std::string& program) {
    std::string cmd;
    std::istringstream words(TARGET_EMULATOR);
    for (std::string w; words >> w;) cmd += quote(w) + " ";
    return cmd + quote(program);
}

std::string sandbox_unavailable() {
    // Worked out once per test program, on the first call; later calls return the same answer
    // without starting unshare again.
    static const std::string why = [] {
        if (geteuid() != 0) return std::string("the sandbox needs root for its mount namespace");
        if (run("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
            return std::string("unshare --mount does not work on this machine");
        return std::string();
    }();
    return why;
}

Result run_in_sandbox(const Package& pkg, const Options& opts) {
    const std::string result = make_temp_dir();
    std::string cmd = quote(SANDBOX_SCRIPT);
    if (opts.verifier) cmd += " --verifier";
    if (opts.read_only) cmd += " --read-only";
    if (opts.no_shell) cmd += " --no-shell";
    if (opts.pid_ns) cmd += " --pid-ns";
    if (!opts.size.empty()) cmd += " --size " + quote(opts.size);
    if (!opts.owner.empty()) cmd += " --owner " + quote(opts.owner) + (opts.owner_root ? " --owner-root" : "") +
                                             (opts.group_root ? " --group-root" : "");
    if (!opts.root_mode.empty()) cmd += " --root-mode " + quote(opts.root_mode);
    if (!opts.bin.empty()) cmd += " --bin " + quote(opts.bin);
    if (!opts.init_d.empty()) cmd += " --init-d " + quote(opts.init_d);
    for (const auto& e : opts.env) cmd += " --env " + quote(e);
    // After the -- come the wrapper, the emulator with the program, then the arguments, so a
    // wrapper gets the program's whole command as its own arguments.
    cmd += " " + quote(pkg.root) + " " + quote(result) + " --";
    for (const auto& w : opts.wrapper) cmd += " " + quote(w);
    cmd += " " + target_command(opts.program.empty() ? UPGRADE_DECRYPT : opts.program);
    for (const auto& a : opts.args) cmd += " " + quote(a);
    cmd += " <" + quote(opts.stdin_from);
    int harness = run(cmd);
    Result r{-1, "", "", result + "/ramdisk"};
    // This is the script's own status; the program's is read from a file below. When the script
    // fails, the test is marked failed and the caller gets status -1 with empty output.
    if (harness != 0) {
        ADD_FAILURE() << "sandbox.sh failed with status " << harness;
        return r;
    }
    r.status = std::stoi(read_file(result + "/status"));
    r.out = read_file(result + "/stdout");
    r.err = read_file(result + "/stderr");
    return r;
}

}  // namespace testsupport
