// Runs a call of the program's code with standard output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "device_decrypt.h"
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

}  // namespace testsupport
