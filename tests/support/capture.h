// Runs a call of the program's code with standard output and error captured.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "device_decrypt.h"
#include "sandbox.h"
#include "support.h"

namespace testsupport {

struct Outcome {
    int result;
    std::string out, err;
};

template <typename Call>
Outcome captured(Call call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = call();
    fflush(stdout);
    Outcome o{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
}

// A temporary directory as the root of a package, and a run of the device's
// steps over it, with the key the device is built with. Each test has a run
// of its own, as each upgrade has.
class DecryptTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (key.key == nullptr) {
            ASSERT_EQ(0, upgrade::build_package_key(&key));
        }
        upgrade::crypto_begin();
    }
    void SetUp() override {
        dir = make_temp_dir();
        run.root = dir.c_str();
        run.flash_trailer = false;
        run.key = &key;
        run.steps = &upgrade::DEVICE_STEPS;
    }
    // Whether the run decrypted the file now at `path`.
    bool done(const std::string& path) const { return upgrade::decrypted_by_run(&run, path.c_str()) != 0; }
    static inline upgrade::PackageKey key = {};
    std::string dir;
    upgrade::DecryptRun run = {};
};

// The same as a signed device runs it: the root held open at `root_fd`,
// where the device makes a tree only root may enter. Root alone runs it.
class SignedDecryptTest : public DecryptTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) SKIP_OUTSIDE_CI("a signed device's tree is root's");
        DecryptTest::SetUp();
        root_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(root_fd, 0);
    }
    void TearDown() override {
        if (root_fd >= 0) close(root_fd);
    }
    int root_fd = -1;
};

}  // namespace testsupport
