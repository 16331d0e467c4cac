// The build-time generator of the key tables, run as the configure step runs it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support.h"

using namespace testsupport;

namespace {

const std::string KEY = "f00dfacecafebeef0123456789abcdef00112233445566778899aabbccddeeff";
const std::string IV = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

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

TEST(KeyTablesScript, TakesTheKeyFileInTheFormOpensslTakes) {
    const std::string upper_key = std::regex_replace(KEY, std::regex("f"), "F");
    const char* const forms[] = {"spaces", "newline", "upper case", "tabs and CRLF"};
    const std::string contents[] = {KEY + " " + IV, KEY + "\n" + IV + "\n", upper_key + " " + IV,
                                    "\t" + KEY + "\r\n" + IV + "\r\n"};
    const std::string dir = make_temp_dir();
    for (size_t i = 0; i < 4; i++) {
        Generated g = generate(dir, contents[i]);
        ASSERT_EQ(0, g.status) << forms[i] << ": " << g.messages;
        EXPECT_EQ(KEY, text_of(g.tables, "key_table", 64)) << forms[i];
        EXPECT_EQ(IV, text_of(g.tables, "iv_table", 32)) << forms[i];
    }
}

TEST(KeyTablesScript, StopsOnAKeyFileItCannotUseWithoutShowingTheKey) {
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", "the IV is missing"},
        {"no IV", KEY + "\n", "the IV is missing"},
        {"text after the IV", KEY + " " + IV + " extra", "unexpected text after the IV"},
        {"short key", KEY.substr(2) + " " + IV, "the key has 62 hexadecimal digits, expected 64"},
        {"long IV", KEY + " " + IV + "00", "the IV has 34 hexadecimal digits, expected 32"},
        {"not hex", KEY.substr(1) + "g " + IV, "the key holds a character that is not a hexadecimal"},
        {"one digit at every key position", std::string(64, '7') + " " + IV,
         "one digit fills every position of the key"},
        {"one digit at every IV position", KEY + " " + std::string(32, 'A'),
         "one digit fills every position of the IV"},
    };
    const std::string dir = make_temp_dir();
    for (const Case& c : cases) {
        Generated g = generate(dir, c.content);
        EXPECT_NE(0, g.status) << c.name;
        std::string flat = std::regex_replace(g.messages, std::regex(R"(\s+)"), " ");
        EXPECT_NE(std::string::npos, flat.find(dir + "/package.key")) << c.name << ": " << flat;
        EXPECT_NE(std::string::npos, flat.find(c.reason)) << c.name << ": " << flat;
        EXPECT_EQ(std::string::npos, flat.find(KEY.substr(4, 16))) << c.name << ": key shown";
        EXPECT_EQ(std::string::npos, flat.find(IV.substr(4, 16))) << c.name << ": IV shown";
    }
}
