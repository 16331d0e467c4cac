// The signed list's reader on texts signed here with a key made here: the
// one spelling it accepts, every other refused, a changed byte caught.
#include <stdio.h>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../package/signing.h"
#include "hex.h"
#include "signed_list.h"
#include "support.h"

using namespace upgrade;

namespace {

// The private half signs the test texts, the public half goes to the parser. Only pub frees
// itself; priv is a bare pointer that lives on in the static below.
struct Keys {
    EVP_PKEY* priv = nullptr;
    PublicKey pub{nullptr, EVP_PKEY_free};
};

// Made once, on first use, and shared by the tests, so that texts are signed and checked with one
// pair. A key file that cannot be opened leaves priv null and fails nothing here, which is why
// each test asserts both halves first.
const Keys& keys() {
    static const Keys k = [] {
        Keys made;
        const std::string path = testsupport::make_signing_key();
        FILE* f = fopen(path.c_str(), "r");
        if (f != nullptr) {
            made.priv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            fclose(f);
        }
        const std::string pem = testsupport::read_file(path + ".pub");
        made.pub = read_public_key(pem.data(), pem.size());
        return made;
    }();
    return k;
}

// The lines, then the signature line over exactly them.
std::string signed_text(const std::string& lines) {
    DigestCtx ctx = new_digest();
    size_t len = 0;
    EXPECT_EQ(1, EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, keys().priv));
    EXPECT_EQ(1, EVP_DigestSignUpdate(ctx.get(), lines.data(), lines.size()));
    // With no buffer this call gives the largest size a signature may take; the second call sets
    // len to the real size, which for ECDSA can be smaller. The hex therefore goes by len and not
    // by sig.size().
    EXPECT_EQ(1, EVP_DigestSignFinal(ctx.get(), nullptr, &len));
    std::vector<uint8_t> sig(len);
    EXPECT_EQ(1, EVP_DigestSignFinal(ctx.get(), sig.data(), &len));
    return lines + "signature " + testsupport::hex(sig.data(), len) + "\n";
}

// Well formed and nothing more: 64 lower-case digits for 32 bytes. The parser is given only the
// list's text, so no file has to match it.
const std::string DIGEST(64, 'a');

}  // namespace

TEST(SignedList, ReadsAnyNameBackFromItsEscapedLine) {
    ASSERT_TRUE(keys().priv != nullptr && keys().pub);
    // A blank would end the path field, a newline the line, and a backslash starts an escape; the
    // bytes ff fe are not valid UTF-8. Each name must come back byte for byte.
    const std::string names[] = {"flash.bin", "setup/with space", "setup/new\nline", "setup/\xff\xfe", "setup/back\\slash",
                                 "setup/a%b~c"};
    SignedFile entry = {ENTRY_FILE, 04755, 48, {1, 2, 3}, false, false};
    std::vector<std::string> lines;
    for (const auto& n : names) lines.push_back(signed_line(n, entry));
    lines.push_back(signed_line("setup", {ENTRY_DIR, 01777, 0, {}, false, false}));
    // The parser refuses paths out of order, and the names above are in none, so the lines are
    // sorted before signing.
    std::sort(lines.begin(), lines.end());
    std::string text = SIGNED_LIST_HEADER;
    for (const auto& l : lines) text += l;
    SignedList list;
    ListFault why;
    const std::string whole = signed_text(text);  // ECDSA signs differently each time: once
    ASSERT_EQ(0, parse_signed_list(whole.data(), whole.size(), keys().pub.get(), &list, &why));
    // Six names and the directory make 7 entries, so none was dropped or merged.
    ASSERT_EQ(sizeof names / sizeof *names + 1, list.size());
    for (const auto& n : names) {
        ASSERT_EQ(1u, list.count(n)) << n;
        EXPECT_EQ(ENTRY_FILE, list[n].kind);
        EXPECT_EQ(04755u, list[n].mode);
        EXPECT_EQ(48u, list[n].len);
        EXPECT_EQ(0, memcmp(entry.digest, list[n].digest, DIGEST_LEN));
    }
    EXPECT_EQ(ENTRY_DIR, list["setup"].kind);
    EXPECT_EQ(01777u, list["setup"].mode);
}

TEST(SignedList, RefusesEveryOtherSpellingAndAnyChangedByte) {
    ASSERT_TRUE(keys().priv != nullptr && keys().pub);
    const std::string header = SIGNED_LIST_HEADER, good = "setup/a file 0644 16 " + DIGEST + "\n";
    auto line = [](const std::string& fields) { return "setup/a " + fields + "\n"; };
    struct Case {
        const char* name;
        std::string text;  // signed as it is, unless noted
        ListFault why;
    };
    // Signed once, then cut or changed afterwards, so those two cases each differ from a correctly
    // signed text by one byte.
    const std::string whole = signed_text(header + good);
    std::string changed = whole;
    changed[header.size() + 17] = '7';  // the length, after signing
    // Most bad spellings are signed as they stand, so the signature holds and the refusal must
    // come from the text. Some sit past a limit: 18446744073709551616 is 2^64, one more than 64
    // bits hold, and 8755 has a digit that is not octal. Others give a readable value in a second
    // form: \x61 is a plain a, and 016 is 16.
    const Case cases[] = {
        {"another header", signed_text("upgrade-package signed list 4\n" + good), LIST_MALFORMED},
        {"the second version, whole-file digests", signed_text(SIGNED_LIST_HEADER_V2 + good), LIST_OLD_VERSION},
        {"the first version, without modes", signed_text(SIGNED_LIST_HEADER_V1 "setup/a 16 " + DIGEST + "\n"),
         LIST_OLD_VERSION},
        {"no signature line", header + good, LIST_MALFORMED},
        {"an odd number of signature digits", header + good + "signature abc\n", LIST_MALFORMED},
        {"no newline at the end", whole.substr(0, whole.size() - 1), LIST_MALFORMED},
        {"a byte changed after signing", changed, LIST_FORGED},
        {"paths out of order", signed_text(header + "setup/b dir 0755\n" + good), LIST_MALFORMED},
        {"a path twice", signed_text(header + good + good), LIST_MALFORMED},
        {"a printable byte escaped", signed_text(header + "setup/\\x61 dir 0755\n"), LIST_MALFORMED},
        {"an escape in capitals", signed_text(header + "setup/\\x0A dir 0755\n"), LIST_MALFORMED},
        {"an unknown kind", signed_text(header + line("link 0777")), LIST_MALFORMED},
        {"a mode of three digits", signed_text(header + line("dir 755")), LIST_MALFORMED},
        {"a mode past 07777", signed_text(header + line("dir 8755")), LIST_MALFORMED},
        {"a directory with a length", signed_text(header + line("dir 0755 16 " + DIGEST)), LIST_MALFORMED},
        {"a blank at the end", signed_text(header + line("dir 0755 ")), LIST_MALFORMED},
        {"a file without a digest", signed_text(header + line("file 0644 16")), LIST_MALFORMED},
        {"a digest in capitals", signed_text(header + line("file 0644 16 " + std::string(64, 'A'))), LIST_MALFORMED},
        {"a short digest", signed_text(header + line("plain 0644 16 " + DIGEST.substr(1))), LIST_MALFORMED},
        {"a length with a leading zero", signed_text(header + line("file 0644 016 " + DIGEST)), LIST_MALFORMED},
        {"a length past 64 bits", signed_text(header + line("file 0644 18446744073709551616 " + DIGEST)),
         LIST_MALFORMED},
        {"a sixth field", signed_text(header + line("file 0644 16 " + DIGEST + " x")), LIST_MALFORMED},
    };
    for (const Case& c : cases) {
        SignedList list;
        // No case expects LIST_MISSING, so a parser that returned without setting the reason would
        // fail the comparison.
        ListFault why = LIST_MISSING;
        EXPECT_EQ(-1, parse_signed_list(c.text.data(), c.text.size(), keys().pub.get(), &list, &why)) << c.name;
        EXPECT_EQ(c.why, why) << c.name;
        // With a path twice or out of order, a good line comes before the bad one, yet nothing of
        // it may reach the caller.
        EXPECT_TRUE(list.empty()) << c.name;
    }
}
