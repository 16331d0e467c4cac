// Runs the real upgrade-package (under the target's emulator in a cross
// build) and gives back what it printed.
#pragma once

#include <stdio.h>
#include <stdlib.h>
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

// A document of --json, held to its verb's schema (upgrade-package/schemas)
// by python3-jsonschema; without it, outside CI, not checked, and said so.
inline void expect_document_shape(const std::string& verb, const std::string& doc) {
    static const bool checker = run("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") == 0;
    if (!checker) {
        if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true")
            ADD_FAILURE() << "no python3-jsonschema: tools/install-deps installs it";
        else
            printf("not checked against its schema: no python3-jsonschema (tools/install-deps installs it)\n");
        return;
    }
    const std::string dir = make_temp_dir();
    write_file(dir + "/doc", doc);
    EXPECT_EQ(0, run("/usr/bin/python3 '" CHECK_JSON "' '" JSON_SCHEMAS "' " + verb + " <" + dir + "/doc >" + dir +
                     "/why 2>&1"))
        << verb << "'s document does not hold to its schema:\n" << read_file(dir + "/why") << doc;
}

// The verb `args` name: their first word, --json before it skipped; a
// word that is no verb's, the usage document's.
inline std::string verb_of(std::string args) {
    while (args.compare(0, 7, "--json ") == 0) args.erase(0, 7);
    const std::string word = args.substr(0, args.find(' '));
    for (const char* verb : {"encrypt", "verify", "extract", "sign", "key-id", "info"})
        if (word == verb) return word;
    return "usage";
}

// `args` after the program's name, as the shell reads them. A document on
// standard output is held to the schema of the verb `args` name.
inline ToolRun package_tool(const std::string& args) {
    const std::string dir = make_temp_dir();
    int status = run(target_command(UPGRADE_PACKAGE) + " " + args + " >" + dir + "/out 2>" + dir + "/err");
    ToolRun r = {status, read_file(dir + "/out"), read_file(dir + "/err")};
    if (r.out.compare(0, 1, "{") == 0) expect_document_shape(verb_of(args), r.out);
    return r;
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
