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
#include "decrypt.h"
#include "hex.h"
#include "signed_list.h"
#include "support.h"

using namespace upgrade;

namespace {

// The tests that sign assert priv != nullptr and ring.size() == 1 before they use either, since a
// key file that can't be opened or parsed leaves priv null and a refused ring holds no key.
struct Keys {
    EVP_PKEY* priv = nullptr;
    std::string pem;  // its public half
    KeyRing ring;     // of that key alone
};

// The static is filled by the lambda on the first call only, so every test in the process works
// with one key pair. A fresh pair per call would leave texts signed by one key and checked against
// the ring of another.
const Keys& keys() {
    static const Keys k = [] {
        Keys made;
        const std::string path = testsupport::make_signing_key();
        FILE* f = fopen(path.c_str(), "r");
        if (f != nullptr) {
            made.priv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            fclose(f);
        }
        made.pem = testsupport::read_file(path + ".pub");
        // The return value isn't looked at here. A refusal leaves the ring empty, and the size
        // asserts at the start of the signing tests stop on that.
        read_key_ring(made.pem.data(), made.pem.size(), &made.ring);
        return made;
    }();
    return k;
}

// The lines before the entries, for the key of keys().
std::string head(const std::string& compatible = "", const std::string& version = "") {
    // at() throws on an empty ring where [] would read past its end. The id goes into the head
    // because the reader looks the signing key up by it and answers LIST_UNKNOWN_KEY for an id the
    // ring lacks.
    return list_head(keys().ring.at(0).id, compatible, version);
}

// The lines, then the signature line over exactly them.
std::string signed_text(const std::string& lines) {
    // The signature covers every byte of lines, the last newline included, but not the signature
    // line itself. The checks are EXPECT, not ASSERT, because a gtest ASSERT returns without a
    // value and so can't stand in a function that returns a string.
    DigestCtx ctx = new_digest();
    size_t len = 0;
    EXPECT_EQ(1, EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, keys().priv));
    EXPECT_EQ(1, EVP_DigestSignUpdate(ctx.get(), lines.data(), lines.size()));
    // With a null buffer this call gives only the largest size a signature may have, 72 bytes for
    // a P-256 key. The second call sets len to the bytes really written, often 70 or 71, as the
    // DER form drops leading zeros. That is why the hex is made from len and not from sig.size(),
    // which would add stray zero bytes.
    EXPECT_EQ(1, EVP_DigestSignFinal(ctx.get(), nullptr, &len));
    std::vector<uint8_t> sig(len);
    EXPECT_EQ(1, EVP_DigestSignFinal(ctx.get(), sig.data(), &len));
    return lines + "signature " + testsupport::hex(sig.data(), len) + "\n";
}

// 64 hex digits spell the 32 bytes of a SHA-256. A letter is used, not a digit, so that the same
// digest in capitals is a different text.
const std::string DIGEST(64, 'a');

}  // namespace

TEST(SignedList, ReadsAnyNameBackFromItsEscapedLine) {
    ASSERT_TRUE(keys().priv != nullptr && keys().ring.size() == 1);
    // Each name strains the line format in its own way: a blank also separates fields, a newline
    // ends an entry, \xff\xfe is not valid UTF-8, and a backslash starts an escape. The % and ~
    // are printable and need no escape.
    const std::string names[] = {"flash.bin", "setup/with space", "setup/new\nline", "setup/\xff\xfe", "setup/back\\slash",
                                 "setup/a%b~c"};
    // The mode is octal with a setuid bit, so all four digits carry something and a reader that
    // kept only 0755 would fail. The digest bytes after 1, 2, 3 are zero.
    SignedFile entry = {ENTRY_FILE, 04755, 48, {1, 2, 3}, false, false};
    std::vector<std::string> lines;
    for (const auto& n : names) lines.push_back(signed_line(n, entry));
    lines.push_back(signed_line("setup", {ENTRY_DIR, 01777, 0, {}, false, false}));
    // The reader refuses paths out of order, so the lines are sorted as written, escapes included.
    // The directory "setup" lands before everything inside it, because the blank after its name
    // (0x20) sorts below a slash (0x2f).
    std::sort(lines.begin(), lines.end());
    std::string text = head("cam-x1", "2.4.10");
    for (const auto& l : lines) text += l;
    SignedList list;
    ListTarget target;
    ListFault why;
    const std::string whole = signed_text(text);  // ECDSA signs differently each time: once
    ASSERT_EQ(0, parse_signed_list(whole.data(), whole.size(), keys().ring, &list, &target, &why));
    EXPECT_EQ(0, memcmp(keys().ring[0].id, target.key_id, KEY_ID_LEN));
    EXPECT_EQ("cam-x1", target.compatible);
    EXPECT_EQ("2.4.10", target.version);
    // Six names and the directory "setup" make seven entries.
    ASSERT_EQ(sizeof names / sizeof *names + 1, list.size());
    for (const auto& n : names) {
        // The count is asserted before the lookups, so a name that came back altered stops the
        // test here and is printed.
        ASSERT_EQ(1u, list.count(n)) << n;
        EXPECT_EQ(ENTRY_FILE, list[n].kind);
        EXPECT_EQ(04755u, list[n].mode);
        EXPECT_EQ(48u, list[n].len);
        EXPECT_EQ(0, memcmp(entry.digest, list[n].digest, FILE_DIGEST_LEN));
    }
    EXPECT_EQ(ENTRY_DIR, list["setup"].kind);
    EXPECT_EQ(01777u, list["setup"].mode);
}

// Nearly all the texts carry a valid signature over their bad spelling, so the refusal has to come
// from the parser's own rules and not from the signature check. Each case also pins the reason
// given.
TEST(SignedList, RefusesEveryOtherSpellingAndAnyChangedByte) {
    ASSERT_TRUE(keys().priv != nullptr && keys().ring.size() == 1);
    const std::string header = head(), good = "setup/a file 0644 16 " + DIGEST + "\n";
    auto line = [](const std::string& fields) { return "setup/a " + fields + "\n"; };
    struct Case {
        const char* name;
        std::string text;  // signed as it is, unless noted
        ListFault why;
    };
    const std::string whole = signed_text(header + good);
    std::string changed = whole;
    // The first "16" in the entry is its length, as 0644 holds no such pair. The text then says
    // 76, which is still well formed, so only the signature check can catch it and the answer is
    // LIST_FORGED.
    changed[header.size() + good.find("16")] = '7';  // the length, after signing
    // The head's lines after the first, and the key's line alone.
    const std::string after_first = header.substr(sizeof SIGNED_LIST_HEADER - 1);
    const std::string key_line = after_first.substr(0, after_first.find("compatible"));
    std::string empty_version = head("", "x");
    // Head lines end in "version x\n"; taking out the x leaves the word, its blank and nothing
    // more.
    empty_version.erase(empty_version.rfind("x\n"), 1);
    // The limits are met at their edge: 18446744073709551616 is 2 to the 64th, one past the
    // largest 64-bit length, and 8755 has four digits but 8 is not octal. A plain higher number in
    // the header means a newer format, while "4a" or no number is malformed. \x61 is the letter a,
    // which must be written as itself, so a path can't have two spellings. The same path twice is
    // refused like a wrong order: paths must strictly rise.
    const Case cases[] = {
        {"a later format's header", signed_text("upgrade-package signed list 5\n" + after_first + good),
         LIST_NEWER_FORMAT},
        {"another header", signed_text("upgrade-package signed list 4a\n" + after_first + good), LIST_MALFORMED},
        {"a header of no number", signed_text("upgrade-package signed list \n" + after_first + good), LIST_MALFORMED},
        {"the third version, without key, devices or release", signed_text(SIGNED_LIST_HEADER_V3 + good),
         LIST_OLD_VERSION},
        {"no key line", signed_text(SIGNED_LIST_HEADER + header.substr(header.find("compatible")) + good),
         LIST_MALFORMED},
        {"a key no ring holds",
         signed_text(SIGNED_LIST_HEADER "key " + DIGEST + "\n" + header.substr(header.find("compatible")) + good),
         LIST_UNKNOWN_KEY},
        {"no compatible line", signed_text(SIGNED_LIST_HEADER + key_line + "version -\n" + good),
         LIST_MALFORMED},
        {"a compatible name with a backslash", signed_text(head("cam\\x1") + good), LIST_MALFORMED},
        {"an empty version", signed_text(empty_version + good), LIST_MALFORMED},
        {"a version of 65 bytes", signed_text(head("", std::string(65, '1')) + good), LIST_MALFORMED},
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
        // No case expects LIST_MISSING, so a refusal that forgets to set the reason fails the
        // comparison below.
        ListFault why = LIST_MISSING;
        ListTarget target;
        EXPECT_EQ(-1, parse_signed_list(c.text.data(), c.text.size(), keys().ring, &list, &target, &why)) << c.name;
        EXPECT_EQ(c.why, why) << c.name;
        // Some texts break only after a good entry, such as the path given twice. The caller must
        // still get no entries at all.
        EXPECT_TRUE(list.empty()) << c.name;
    }
}

// A ring is every block of the file, each a P-256 public key; anything
// else in it refuses the whole ring, which a build would refuse too.
TEST(KeyRing, TakesEveryKeyOfTheFileAndNothingElse) {
    ASSERT_FALSE(keys().pem.empty());
    const std::string second = testsupport::read_file(testsupport::make_signing_key() + ".pub");
    const std::string dir = testsupport::make_temp_dir();
    // The P-384 private key goes through the pipe and only its public half is written. The shell
    // reports the status of the pipeline's last command, so a failed genpkey shows up through the
    // second openssl finding no key to read.
    ASSERT_EQ(0, testsupport::run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp384r1 2>/dev/null | "
                                  "openssl pkey -pubout -out '" + dir + "/p384.pub' && openssl genpkey -algorithm "
                                  "EC -pkeyopt ec_paramgen_curve:P-256 -out '" + dir + "/priv.pem' 2>/dev/null"));
    const std::string p384 = testsupport::read_file(dir + "/p384.pub"), priv = testsupport::read_file(dir + "/priv.pem");
    struct Case {
        const char* name;
        std::string pem;
        size_t keys;  // 0: refused
    };
    // Text outside the PEM blocks is skipped, but a bad block is not: cutting ten bytes breaks the
    // END line of the second key, and the good first key doesn't save the ring. An empty file is
    // refused too, not taken as a ring of none.
    const Case cases[] = {
        {"one key", keys().pem, 1},
        {"two keys", keys().pem + second, 2},
        {"two keys, text between them", keys().pem + "the new key:\n" + second, 2},
        {"a P-384 key beside a P-256 one", keys().pem + p384, 0},
        {"a private key beside a public one", keys().pem + priv, 0},
        {"a block cut short", keys().pem + second.substr(0, second.size() - 10), 0},
        {"no key", "", 0},
    };
    for (const Case& c : cases) {
        KeyRing ring;
        EXPECT_EQ(c.keys != 0 ? 0 : -1, read_key_ring(c.pem.data(), c.pem.size(), &ring)) << c.name;
        // On refusal the size must be 0, so keys read before the bad block are not left behind.
        EXPECT_EQ(c.keys, ring.size()) << c.name;
    }
    KeyRing ring;
    const std::string both = keys().pem + second;
    ASSERT_EQ(0, read_key_ring(both.data(), both.size(), &ring));
    // The ring keeps the order of the file, and an id depends on the key alone, not on what else
    // the file holds.
    EXPECT_EQ(0, memcmp(keys().ring[0].id, ring[0].id, KEY_ID_LEN));
    EXPECT_NE(0, memcmp(ring[0].id, ring[1].id, KEY_ID_LEN));
    // The id is the SHA-256 of the key's DER form, as openssl writes it.
    testsupport::write_file(dir + "/key.pub", keys().pem);
    // The DER comes from the openssl program, which gives a figure independent of the reader under
    // test. The strings match only if KEY_ID_LEN is the full 32 bytes.
    ASSERT_EQ(0, testsupport::run("openssl pkey -pubin -in '" + dir + "/key.pub' -outform DER -out '" + dir + "/key.der'"));
    EXPECT_EQ(testsupport::hex_sha256(testsupport::read_file(dir + "/key.der")),
              testsupport::hex(keys().ring[0].id, KEY_ID_LEN));
}

// Versions compare number by number, then by their pre-release parts, and
// only one spelling of each parses.
TEST(ListTarget, ADeviceTakesOnlyItsOwnNameAndItsFloorOrLater) {
    struct Case {
        const char* name;
        std::string compatible, version;  // the list's; "" none
        const char* device_name;          // the device's; null any
        // Null sets no floor, yet a version that is present must still parse: "2.4.9a" is refused
        // without one. An empty version fits when no floor is set and is too old when one is.
        const char* floor;
        TargetFault want;
    };
    // Numbers compare by value, so 2.4.10 is above 2.4.9 though its text sorts lower, and missing
    // ones count as 0, so 2.5-rc.1 equals 2.5.0-rc.1. Within a pre-release, all-digit identifiers
    // go by value (rc.10 above rc.9) and sort below names. Nine digits pass and ten don't; 17
    // numbers or nine identifiers are too many. Build metadata is refused, though semantic
    // versioning allows it. In the last case 3.0 clears the floor, so the name alone decides.
    const Case cases[] = {
        {"the device's name", "cam-x1", "", "cam-x1", nullptr, TARGET_FITS},
        {"another name", "cam-x2", "", "cam-x1", nullptr, TARGET_OTHER_DEVICE},
        {"no name", "", "", "cam-x1", nullptr, TARGET_OTHER_DEVICE},
        {"a name, to a device that asks none", "cam-x2", "", nullptr, nullptr, TARGET_FITS},
        {"the floor itself", "", "2.4.9", nullptr, "2.4.9", TARGET_FITS},
        {"a lower version", "", "2.4.8", nullptr, "2.4.9", TARGET_TOO_OLD},
        {"a higher one", "", "2.5", nullptr, "2.4.9", TARGET_FITS},
        {"a later number of more digits", "", "2.4.10", nullptr, "2.4.9", TARGET_FITS},
        {"a later number of fewer digits", "", "2.4.9", nullptr, "2.4.10", TARGET_TOO_OLD},
        {"a missing number counts as 0", "", "2.4", nullptr, "2.4.0", TARGET_FITS},
        {"one number more", "", "2.4.0.1", nullptr, "2.4", TARGET_FITS},
        {"no version", "", "", nullptr, "2.4.9", TARGET_TOO_OLD},
        {"a leading zero", "", "2.04.9", nullptr, "2.4.9", TARGET_BAD_VERSION},
        {"a letter", "", "2.4.9a", nullptr, nullptr, TARGET_BAD_VERSION},
        // Pre-releases, as semantic versioning orders them.
        {"a pre-release, below its release", "", "2.4.9-rc1", nullptr, "2.4.9", TARGET_TOO_OLD},
        {"a pre-release, above an older release", "", "2.5.0-rc1", nullptr, "2.4.9", TARGET_FITS},
        {"the release, above its pre-releases", "", "2.5.0", nullptr, "2.5.0-rc9", TARGET_FITS},
        {"a later pre-release", "", "2.5.0-rc2", nullptr, "2.5.0-rc1", TARGET_FITS},
        {"an earlier name", "", "2.5.0-beta", nullptr, "2.5.0-rc1", TARGET_TOO_OLD},
        {"numbers by value", "", "2.5.0-rc.10", nullptr, "2.5.0-rc.9", TARGET_FITS},
        {"a number below a name", "", "2.5.0-1", nullptr, "2.5.0-alpha", TARGET_TOO_OLD},
        {"fewer identifiers first", "", "2.5.0-rc", nullptr, "2.5.0-rc.1", TARGET_TOO_OLD},
        {"the floor's pre-release itself", "", "2.5-rc.1", nullptr, "2.5.0-rc.1", TARGET_FITS},
        {"an empty pre-release", "", "2.5.0-", nullptr, nullptr, TARGET_BAD_VERSION},
        {"an empty identifier", "", "2.5.0-rc..1", nullptr, nullptr, TARGET_BAD_VERSION},
        {"a leading zero in a pre-release number", "", "2.5.0-rc.01", nullptr, nullptr, TARGET_BAD_VERSION},
        {"build metadata", "", "2.5.0+build.7", nullptr, nullptr, TARGET_BAD_VERSION},
        {"a character no identifier has", "", "2.5.0-rc_1", nullptr, nullptr, TARGET_BAD_VERSION},
        {"nine identifiers", "", "2.5.0-a.b.c.d.e.f.g.h.i", nullptr, nullptr, TARGET_BAD_VERSION},
        {"an empty number", "", "2..9", nullptr, "2.4.9", TARGET_BAD_VERSION},
        {"a dot at the end", "", "2.4.", nullptr, "2.4.9", TARGET_BAD_VERSION},
        {"ten digits", "", "2.4.1234567890", nullptr, "2.4.9", TARGET_BAD_VERSION},
        {"17 numbers", "", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", nullptr, "2.4.9", TARGET_BAD_VERSION},
        {"nine digits", "", "2.4.999999999", nullptr, "2.4.9", TARGET_FITS},
        {"both, the name wrong", "cam-x2", "3.0", "cam-x1", "2.4.9", TARGET_OTHER_DEVICE},
    };
    for (const Case& c : cases) {
        // The first member is the same in every case, so only the name, the version and the floor
        // can change the result.
        ListTarget target = {{}, c.compatible, c.version};
        EXPECT_EQ(c.want, check_target(target, c.device_name, c.floor)) << c.name;
    }
}
