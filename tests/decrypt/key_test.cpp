/*
 * Checks that the package key and IV come out of tables of digit positions as the text they were
 * built from, that the hex codec takes good text and refuses bad, and that the built key is the
 * same each time and does not lie in the program as bytes or digits. The table tests turn a known
 * text into rows with fill, then assemble runs the code under test and gives back hex to compare.
 * Assembly writes into the tables it is given, so each case starts from fresh ones.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_decrypt.h"
#include "hex.h"
#include "key_tables.h"
#include "package_format.h"
#include "support.h"

using namespace upgrade;
using testsupport::build_key;
using testsupport::hex;

namespace {

struct Tables {
    uint8_t key[KEY_TABLE_ROWS][KEY_TABLE_ROW] = {};
    uint8_t iv[KEY_TABLE_ROWS][IV_TABLE_ROW] = {};
};

// Row v lists the positions where digit v stands in the text, rising from slot 1; slot 0 stays
// zero until assembly puts the count there. For 7eee... row 7 gets 255 in slot 1, and row e gets
// 1, 2, 3. A digit may occur at most ROW - 1 times, or its entries would run past the row.
template <size_t ROW>
void fill(uint8_t (&table)[KEY_TABLE_ROWS][ROW], const std::string& hex) {
    size_t used[KEY_TABLE_ROWS] = {};
    for (size_t p = 0; p < hex.size(); p++) {
        size_t v = std::stoul(hex.substr(p, 1), nullptr, 16);
        // Unused slots are zero, so a stored 0 could not be told from an empty slot; position 0
        // needs its own marker.
        table[v][++used[v]] = p == 0 ? POSITION_ZERO : static_cast<uint8_t>(p);
    }
}

// Assembles the key from tables built for the given texts; returns key/iv hex.
std::pair<std::string, std::string> assemble(Tables& t) {
    uint8_t *key = nullptr, *iv = nullptr;
    EXPECT_EQ(0, assemble_package_key(t.key, t.iv, &key, &iv));
    auto out = std::make_pair(hex(key, PACKAGE_KEY_LEN), hex(iv, PACKAGE_IV_LEN));
    // Each buffer holds one byte more than its length, a terminating zero, and belongs to the
    // caller, who frees it.
    EXPECT_EQ(0, key[PACKAGE_KEY_LEN]);
    EXPECT_EQ(0, iv[PACKAGE_IV_LEN]);
    free(key);
    free(iv);
    return out;
}

}  // namespace

TEST(KeyTables, AssembleTheTextsTheTablesHold) {
    struct Case {
        const char* name;
        std::string key, iv;
    };
    const Case cases[] = {
        {"every digit used", "0123456789abcdef0123456789abcdef0123456789abcdeffedcba9876543210",
         "00112233445566778899aabbccddeeff"},
        // one row takes 63 positions: the whole row, nothing past it
        {"full rows", "7" + std::string(63, 'e'), "3" + std::string(31, 'c')},
        // the digit at position 0 is written as 255
        {"position zero of a rare digit", "5" + std::string(63, '0'), "9" + std::string(31, '1')},
    };
    for (const Case& c : cases) {
        Tables t;
        fill(t.key, c.key);
        fill(t.iv, c.iv);
        EXPECT_EQ(std::make_pair(c.key, c.iv), assemble(t)) << c.name;
    }
}

TEST(KeyTables, CountsEachRowAndLeavesEmptyRowsAtZero) {
    Tables t;
    // 64 digits: a at position 0, 4 at positions 1 to 62, b at 63. fill counts nothing in slot 0,
    // so the counts below are assembly's own.
    fill(t.key, "a" + std::string(62, '4') + "b");
    fill(t.iv, std::string(32, 'f').replace(0, 1, "0"));
    assemble(t);
    EXPECT_EQ(62, t.key[4][0]);
    EXPECT_EQ(1, t.key[0xa][0]);
    EXPECT_EQ(0, t.key[7][0]);
    EXPECT_EQ(0, t.key[0xa][1]) << "position 0 is restored from 255";
    EXPECT_EQ(31, t.iv[0xf][0]);
}

// The one codec behind the key in the program, the key file, the trailer on
// the command line and these tests' own key: held to fixed texts here.
TEST(Hex, DecodesEitherCaseAndRefusesWhatIsNotADigit) {
    struct Case {
        const char* text;
        int result;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"00ff7F80a5", 0, {0x00, 0xff, 0x7f, 0x80, 0xa5}},
        {"0123456789abcdefABCDEF", 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
        {"0g", -1, {}},
        {"g0", -1, {}},
        {"1 ", -1, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(strlen(c.text) / 2);
        EXPECT_EQ(c.result, hex_decode(c.text, out.size(), out.data())) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.bytes, out) << c.text;
        }
    }
    const uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0x9a, 0xff};
    // Ten digits for five bytes, and room for the terminator EXPECT_STREQ relies on.
    char text[11];
    hex_encode(bytes, sizeof bytes, text);
    EXPECT_STREQ("000ff09aff", text);
}

TEST(PackageKey, IsTheBuildKeyOnEveryRun) {
    PackageKey a{}, b{};
    ASSERT_EQ(0, build_package_key(&a));
    ASSERT_EQ(0, build_package_key(&b));
    EXPECT_EQ(hex(build_key().key.data(), 32), hex(a.key, PACKAGE_KEY_LEN));
    EXPECT_EQ(hex(build_key().iv.data(), 16), hex(a.iv, PACKAGE_IV_LEN));
    EXPECT_EQ(0, memcmp(a.key, b.key, PACKAGE_KEY_LEN + 1));
    EXPECT_EQ(0, memcmp(a.iv, b.iv, PACKAGE_IV_LEN + 1));
    for (uint8_t* buffer : {a.key, a.iv, b.key, b.iv}) free(buffer);
}

TEST(PackageKey, NeitherKeyNorIvStandsInTheProgram) {
    const std::string program = testsupport::read_file(UPGRADE_DECRYPT);
    for (const auto* part : {&build_key().key, &build_key().iv}) {
        std::string bytes(part->begin(), part->end());
        std::string lower = hex(part->data(), part->size()), upper = lower;
        for (auto& c : upper) c = static_cast<char>(toupper(c));
        // Any 8 consecutive bytes or 16 consecutive digits would give it away.
        for (size_t i = 0; i + 8 <= bytes.size(); i++)
            EXPECT_EQ(std::string::npos, program.find(bytes.substr(i, 8))) << "key bytes at " << i;
        // The window moves one digit at a time, so a run that starts in the middle of a byte is
        // found too.
        for (size_t i = 0; i + 16 <= lower.size(); i++) {
            EXPECT_EQ(std::string::npos, program.find(lower.substr(i, 16))) << "hex at " << i;
            EXPECT_EQ(std::string::npos, program.find(upper.substr(i, 16))) << "HEX at " << i;
        }
    }
}
