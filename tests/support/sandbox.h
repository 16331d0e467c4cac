// Runs the real upgrade-decrypt in a private mount namespace laid out like the
// device (tools/sandbox.sh) and gives back what it printed and left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

// A package as the front end lays it out: setup/ and flash.bin, under `root`.
struct Package {
    std::string root;

    explicit Package(const std::string& dir);
    // An encrypted payload file at setup/<rel>, made with EVP.
    void payload(const std::string& rel, const std::string& plain, mode_t mode = 0644) const;
    // Bytes as they are, at <rel> under the package root.
    void raw(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const;
    // The flash image, encrypted, with an 8-byte trailer unless `trailer` is false.
    void flash(const std::string& plain, bool trailer = true) const;
    // check and patch scripts that print their names and exit with the given status.
    void scripts(int check_status = 0, int patch_status = 0) const;
};

// What those scripts print when both run.
inline const std::string HANDED_OVER = "check ran\npatch ran\n";

struct Options {
    std::vector<std::string> args;
    bool verifier = false;
    bool read_only = false;
    bool no_shell = false;
    bool pid_ns = false;               // the real killall, in a PID namespace
    std::string size;                  // of the RAM disk, if not the sandbox's default
    std::vector<std::string> wrapper;  // runs the program, valgrind say
    std::string program;               // another build of upgrade-decrypt
    std::vector<std::string> env;      // NAME=VALUE
    std::string bin, init_d;           // stand-in directories
    std::string stdin_from = "/dev/null";
    std::string owner;                 // the package's entries belong to this uid
    bool owner_root = false;           // ... and so does the RAM disk's root
    bool group_root = false;           // ... or its group may write the root
    std::string root_mode;             // the root's mode after that, such as "2755"
};

struct Result {
    int status;
    std::string out, err;
    std::string ramdisk;  // the RAM disk after the run, copied out
    std::string file(const std::string& rel) const;
};

// How to start a program built for the target: the emulator's words, if any,
// then the program, quoted for the shell.
std::string target_command(const std::string& program);

// Empty when the sandbox can run here, else why not.
std::string sandbox_unavailable();
Result run_in_sandbox(const Package& pkg, const Options& opts = {});

// A test that cannot run here fails under CI and is skipped elsewhere.
#define SKIP_OUTSIDE_CI(why)                                                     \
    do {                                                                         \
        if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << (why); \
        GTEST_SKIP() << (why);                                                   \
    } while (0)

#define REQUIRE_SANDBOX()                                                        \
    do {                                                                         \
        std::string why = testsupport::sandbox_unavailable();                    \
        if (!why.empty()) SKIP_OUTSIDE_CI(why);                                  \
    } while (0)

// The program runs under qemu-user, not on a kernel of its own.
inline bool under_emulator() { return std::string(TARGET_EMULATOR) != ""; }

}  // namespace testsupport
