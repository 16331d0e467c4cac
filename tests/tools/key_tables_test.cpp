// The build-time generator of the key tables, run as the configure step runs it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "key_file_cases.h"
#include "support.h"

using namespace testsupport;

namespace {

struct Generated {
    int status;
    std::string messages, tables;
};

Generated generate(const std::string& dir, const std::string& content) {
    const std::string key_file = dir + "/package.key", out = dir + "/tables.inc";
    write_file(key_file, content);
    int status = run(std::string(CMAKE_COMMAND) + " -DKEY_FILE='" + key_file + "' -DOUTPUT='" + out +
                     "' -P " + KEY_TABLES_SCRIPT + " >'" + dir + "/log' 2>&1");
    Generated g{status, read_file(dir + "/log"), ""};
    if (status == 0) g.tables = read_file(out);
    remove(out.c_str());
    return g;
}

// Rebuilds the hexadecimal text of one table from the generated statements.
std::string text_of(const std::string& tables, const std::string& table, size_t len) {
    std::string text(len, '?');
    std::regex entry(table + R"(\[(\d+)\]\[(\d+)\] = (\d+);)");
    for (std::sregex_iterator it(tables.begin(), tables.end(), entry), end; it != end; ++it) {
        int pos = std::stoi((*it)[3]);
        text.at(pos == 255 ? 0 : static_cast<size_t>(pos)) = "0123456789abcdef"[std::stoi((*it)[1])];
    }
    return text;
}

}  // namespace

TEST(KeyTablesScript, TakesAGoodKeyFileAndStopsOnABadOneWithoutShowingTheKey) {
    const std::string dir = make_temp_dir();
    for (const KeyFileCase& c : key_file_cases()) {
        Generated g = generate(dir, c.content);
        if (c.reason == nullptr) {
            ASSERT_EQ(0, g.status) << c.name << ": " << g.messages;
            EXPECT_EQ(CASE_KEY, text_of(g.tables, "key_table", 64)) << c.name;
            EXPECT_EQ(CASE_IV, text_of(g.tables, "iv_table", 32)) << c.name;
            continue;
        }
        EXPECT_NE(0, g.status) << c.name;
        std::string flat = std::regex_replace(g.messages, std::regex(R"(\s+)"), " ");
        EXPECT_NE(std::string::npos, flat.find("package key file " + dir + "/package.key: "))
            << c.name << ": " << flat;
        EXPECT_NE(std::string::npos, flat.find(c.reason)) << c.name << ": " << flat;
        EXPECT_EQ(std::string::npos, flat.find(CASE_KEY.substr(4, 16))) << c.name << ": key shown";
        EXPECT_EQ(std::string::npos, flat.find(CASE_IV.substr(4, 16))) << c.name << ": IV shown";
    }
}
