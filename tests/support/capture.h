// Runs a call of the program's code with standard output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "decrypt.h"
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

// A temporary directory and the package key, as the upgrade sequence has it
// before the first file. The program never decrypts a file (an inode) twice in
// one process, so fixtures are kept until the test program ends: a deleted
// file's inode number could come back as a new fixture's. For the same reason
// a test writes each file it expects decrypted under a name of its own.
class DecryptTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (upgrade::package_key.key == nullptr) {
            ASSERT_EQ(0, upgrade::build_package_key(&upgrade::package_key.key,
                                                    &upgrade::package_key.iv));
        }
        upgrade::crypto_begin();
    }
    void SetUp() override { dir = make_temp_dir(); }
    std::string dir;
};

}  // namespace testsupport
