/*
 * Runs the key file parser over the shared table: accepted content must give back the table's key
 * and IV, refused content must return -1 with a message holding the row's reason.
 */
#include <gtest/gtest.h>

#include "keys/key_file.h"
#include "key_file_cases.h"
#include "support.h"

using namespace testsupport;

TEST(KeyFile, GivesTheSameVerdictsAsTheBuild) {
    for (const KeyFileCase& c : key_file_cases()) {
        uint8_t key[PACKAGE_KEY_LEN], iv[PACKAGE_IV_LEN];
        const char* why = nullptr;
        int result = upgrade::parse_key_file(c.content.data(), c.content.size(), key, iv, &why);
        if (c.reason == nullptr) {
            ASSERT_EQ(0, result) << c.name << ": " << why;
            EXPECT_EQ(CASE_KEY, hex(key, sizeof key)) << c.name;
            EXPECT_EQ(CASE_IV, hex(iv, sizeof iv)) << c.name;
        } else {
            EXPECT_EQ(-1, result) << c.name;
            // A missing message is taken as empty, so the search fails instead of reading null.
            EXPECT_NE(std::string::npos, std::string(why ? why : "").find(c.reason)) << c.name << ": " << why;
        }
    }
}
