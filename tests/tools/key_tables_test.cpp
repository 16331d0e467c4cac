// The build-time generator of the key tables, run as the configure step runs it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <regex>
#include <string>

#include "keys/key_file.h"
#include "../package/key_file_cases.h"
#include "support.h"

using namespace testsupport;

namespace {

struct Generated {
    int status;
    std::string messages, tables;
};

// Runs the generator script through cmake -P on the given key file content and gathers its exit
// status, its log and, on success only, the tables it wrote. Callers reuse one directory for many
// inputs, so each call overwrites the key file.
Generated generate(const std::string& dir, const std::string& content) {
    const std::string key_file = dir + "/package.key", out = dir + "/tables.inc";
    write_file(key_file, content);
    int status = run(std::string(CMAKE_COMMAND) + " -DKEY_FILE='" + key_file + "' -DOUTPUT='" + out +
                     "' -P " + KEY_TABLES_SCRIPT + " >'" + dir + "/log' 2>&1");
    Generated g{status, read_file(dir + "/log"), ""};
    if (status == 0) g.tables = read_file(out);
    // Without this, a later run in the same directory that reported success but wrote nothing
    // would be judged by these tables.
    remove(out.c_str());
    return g;
}

// Rebuilds the hexadecimal text of one table from the generated statements.
std::string text_of(const std::string& tables, const std::string& table, size_t len) {
    // A position that no statement fills keeps its '?', so a missing digit fails the caller's
    // comparison.
    std::string text(len, '?');
    std::regex entry(table + R"(\[(\d+)\]\[(\d+)\] = (\d+);)");
    for (std::sregex_iterator it(tables.begin(), tables.end(), entry), end; it != end; ++it) {
        int pos = std::stoi((*it)[3]);
        // The first index is the digit's value and the assigned number its place in the text, with
        // 255 standing for place 0: key_table[10][2] = 5; puts 'a' at place 5. The second index is
        // not checked. at() throws on a place beyond len.
        text.at(pos == 255 ? 0 : static_cast<size_t>(pos)) = "0123456789abcdef"[std::stoi((*it)[1])];
    }
    return text;
}

}  // namespace

TEST(KeyTablesScript, TakesAGoodKeyFileAndStopsOnABadOneWithoutShowingTheKey) {
    const std::string dir = make_temp_dir();
    for (const KeyFileCase& c : key_file_cases()) {
        Generated g = generate(dir, c.content);
        // All whitespace goes, so a key that the log breaks across lines is still found.
        std::string flat = std::regex_replace(g.messages, std::regex(R"(\s+)"), "");
        EXPECT_EQ(std::string::npos, flat.find(CASE_KEY.substr(4, 16))) << c.name << ": key shown";
        EXPECT_EQ(std::string::npos, flat.find(CASE_IV.substr(4, 16))) << c.name << ": IV shown";
        if (c.reason == nullptr) {
            ASSERT_EQ(0, g.status) << c.name << ": " << g.messages;
            EXPECT_EQ(CASE_KEY, text_of(g.tables, "key_table", 64)) << c.name;
            EXPECT_EQ(CASE_IV, text_of(g.tables, "iv_table", 32)) << c.name;
            continue;
        }
        EXPECT_NE(0, g.status) << c.name;
        // Here words must stay apart to match the reason, so each run of whitespace, line breaks
        // included, becomes one space.
        flat = std::regex_replace(g.messages, std::regex(R"(\s+)"), " ");
        EXPECT_NE(std::string::npos, flat.find("package key file " + dir + "/package.key: "))
            << c.name << ": " << flat;
        EXPECT_NE(std::string::npos, flat.find(c.reason)) << c.name << ": " << flat;
    }
}

// The build and upgrade-package must never disagree on a key file: every input
// the key-file fuzz target has collected gets the same verdict from both.
TEST(KeyTablesScript, AgreesWithUpgradePackageOnEveryFuzzInput) {
    const std::string corpus = KEY_FILE_CORPUS, dir = make_temp_dir();
    DIR* d = opendir(corpus.c_str());
    ASSERT_NE(nullptr, d);
    int inputs = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string content = read_file(corpus + "/" + e->d_name);
        uint8_t key[PACKAGE_KEY_LEN], iv[PACKAGE_IV_LEN];
        const char* why = nullptr;
        bool accepted = upgrade::parse_key_file(content.data(), content.size(), key, iv, &why) == 0;
        Generated g = generate(dir, content);
        // Only the verdicts are compared; the reason and the log just explain a mismatch.
        EXPECT_EQ(accepted, g.status == 0) << e->d_name << ": " << (why ? why : "") << g.messages;
        inputs++;
    }
    closedir(d);
    // An empty corpus would otherwise pass without comparing anything.
    EXPECT_GT(inputs, 0);
}
