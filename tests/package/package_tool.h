// Runs the real upgrade-package (under the target's emulator in a cross
// build) and gives back what it printed.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"
#include "support.h"

namespace testsupport {

inline const std::string SAMPLE = SAMPLE_PACKAGE;

struct ToolRun {
    int status;
    std::string out, err;
};

// `args` after the program's name, as the shell reads them.
inline ToolRun package_tool(const std::string& args) {
    const std::string dir = make_temp_dir();
    int status = run(target_command(UPGRADE_PACKAGE) + " " + args + " >" + dir + "/out 2>" + dir + "/err");
    return {status, read_file(dir + "/out"), read_file(dir + "/err")};
}

inline std::string key_args(const std::string& key_file = TEST_KEY_FILE) {
    return "--key-file '" + key_file + "'";
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// Replaces every %X in `s` by what `with` gives for X.
template <typename Lookup>
std::string expand(std::string s, Lookup with) {
    for (size_t at = 0; (at = s.find('%', at)) != std::string::npos && at + 1 < s.size();) {
        const std::string to = with(s[at + 1]);
        s.replace(at, 2, to);
        at += to.size();
    }
    return s;
}

}  // namespace testsupport
