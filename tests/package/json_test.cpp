// upgrade-package --json: every verb gives one document on standard output,
// for success and for each way it fails, in the shape its schema gives
// (package_tool checks each against it), its lists sorted by path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "package_tool.h"
#include "signed_device.h"
#include "signing.h"
#include "support.h"

using namespace testsupport;
using Json = nlohmann::json;

namespace {

// Neighbours are compared byte by byte as strings. Equal paths pass, and so does a list of no
// entries or one; only a path greater than the one after it fails. Each entry must hold a string
// under "path".
bool sorted_by_path(const Json& list) {
    // Starting at 1 and looking back avoids size() - 1, which would wrap round on an empty list.
    for (size_t i = 1; i < list.size(); i++)
        if (list[i - 1]["path"].get<std::string>() > list[i]["path"].get<std::string>()) return false;
    return true;
}

}  // namespace

TEST(PackageJson, EveryVerbGivesOneDocumentForSuccessAndFailure) {
    // Each is the path of a private key file, with its public half beside it under the same name
    // plus ".pub".
    const std::string key = make_signing_key(), other = make_signing_key();
    ASSERT_FALSE(key.empty() || other.empty());
    // The trailer a document shows where the command line gives none.
    const std::string id = key_id(key), zeros(16, '0');
    // %D the case's directory, with plain/, pkg/ (encrypted) and other.key;
    // %K the signing key, %O the other one.
    const auto fill = [&](const std::string& s, const std::string& dir) {
        // Any letter but K and O gives the directory, so a mistyped one goes unnoticed. "%K.pub
        // %D/pkg" becomes the key's path with ".pub", then the directory with "/pkg".
        return expand(s, [&](char x) { return x == 'K' ? key : x == 'O' ? other : dir; });
    };
    // Returns a step for Case::before. The command is copied because the parameter is gone by the
    // time the step runs; the rest is held by reference and lives as long as the test. A failed
    // ASSERT_EQ leaves only the step, so the case still goes on to run the tool.
    const auto shell = [&](const std::string& command) {
        return [&, command](const std::string& dir) { ASSERT_EQ(0, run(fill(command, dir))); };
    };
    // The bytes to be signed, signed by openssl as a key service would.
    const auto signed_by = [&](const std::string& signer) {
        // The bytes always name %K as their key, whoever signs them. A signer of "%O" thus gives a
        // well-formed signature that fails only because it is another key's.
        return [&, signer](const std::string& dir) {
            ASSERT_EQ(0, package_tool(fill("sign --to-be-signed %D/tbs --pubkey %K.pub %D/pkg", dir)).status);
            ASSERT_EQ(0, run(fill("openssl dgst -sha256 -sign " + signer + " -out %D/sig %D/tbs", dir)));
        };
    };
    // One row is one run of the tool in a directory of its own, so rows do not depend on their
    // order.
    struct Case {
        const char* name;
        // Runs once plain/ and pkg/ are made and before the tool; null leaves them as they are.
        std::function<void(const std::string&)> before;  // on the case's directory
        // Must begin with the verb and a space: the loop cuts the verb out of it to compare with
        // the document's.
        std::string args;                                // the verb and its arguments
        int status;
        std::function<void(const Json&)> check;  // beyond status, verb, format and error
    };
    const Case cases[] = {
        {"encrypt, signed", nullptr, "encrypt --json " + key_args() + " --sign-key %K --compatible cam-x1 --version 2.4.1 "
                                "%D/plain %D/out",
         0,
         [&](const Json& d) {
             EXPECT_TRUE(d["error"].is_null());
             EXPECT_EQ(true, d["signed"]);
             EXPECT_EQ(id, d["signing_key"]);
             EXPECT_EQ("cam-x1", d["compatible"]);
             EXPECT_EQ("2.4.1", d["version"]);
             EXPECT_EQ(zeros, d["trailer"]);
         }},
        {"encrypt, OUT there already", nullptr, "encrypt --json " + key_args() + " %D/plain %D/pkg", 2,
         [&](const Json& d) {
             // The loop has made pkg/ before each row, so naming it as OUT is enough to be
             // refused.
             EXPECT_NE(std::string::npos, d["error"].get<std::string>().find("/pkg: already exists"));
             // Reading a const Json needs the key to be there, so a refused encrypt must still
             // carry these fields, as null.
             EXPECT_TRUE(d["package"].is_null());
             EXPECT_TRUE(d["signed"].is_null());
         }},
        {"encrypt, no flash image", shell("rm %D/plain/flash.bin"), "encrypt --json " + key_args() + " %D/plain %D/out", 1,
         [&](const Json& d) { EXPECT_NE(std::string::npos, d["error"].get<std::string>().find("flash.bin")); }},
        {"extract", nullptr, "extract --json " + key_args() + " %D/pkg %D/x", 0,
         [&](const Json& d) {
             // The number of files in the sample. The row with another key expects the same number
             // of entries, so a file added to the sample changes both.
             EXPECT_EQ(5, d["files"]);
             EXPECT_EQ(zeros, d["trailer"]);
             // With nothing to report the list is empty, not null, so a reader can walk it without
             // a check.
             EXPECT_EQ(Json::array(), d["not_decrypted"]);
         }},
        // Every file fails, each one an entry, in the order of its path.
        {"extract, another key", nullptr, "extract --json --key-file %D/other.key %D/pkg %D/x", 1,
         [&](const Json& d) {
             EXPECT_TRUE(d["files"].is_null());
             EXPECT_EQ(5u, d["not_decrypted"].size()) << d;
             EXPECT_TRUE(sorted_by_path(d["not_decrypted"])) << d;
         }},
        {"sign", nullptr, "sign --json --sign-key %K --compatible cam-x1 %D/pkg", 0,
         [&](const Json& d) {
             EXPECT_EQ("sign", d["step"]);
             EXPECT_EQ(id, d["signing_key"]);
             EXPECT_EQ("cam-x1", d["compatible"]);
             EXPECT_TRUE(d["version"].is_null());
         }},
        {"sign, the bytes to be signed", nullptr, "sign --json --to-be-signed %D/tbs --pubkey %K.pub %D/pkg", 0,
         [&](const Json& d) {
             EXPECT_EQ("to_be_signed", d["step"]);
             EXPECT_EQ(id, d["signing_key"]);
             // A SHA-256 is 32 bytes, so 64 hexadecimal digits.
             EXPECT_EQ(64u, d["sha256"].get<std::string>().size());
             // This step only writes the bytes out; there is no signature to describe until one is
             // attached.
             EXPECT_TRUE(d["signature"].is_null());
         }},
        {"sign, a signature attached", signed_by("%K"),
         "sign --json --to-be-signed %D/tbs --signature %D/sig --pubkey %K.pub %D/pkg", 0,
         [&](const Json& d) {
             EXPECT_EQ("attach", d["step"]);
             // openssl dgst writes an ECDSA signature as DER; the other form the tool takes is r
             // and s as they are.
             EXPECT_EQ("der", d["signature"]);
             EXPECT_EQ(id, d["signing_key"]);
         }},
        {"sign, a wrong signature", signed_by("%O"),
         "sign --json --to-be-signed %D/tbs --signature %D/sig --pubkey %K.pub %D/pkg", 2,
         [&](const Json& d) {
             EXPECT_NE(std::string::npos, d["error"].get<std::string>().find("a wrong signature"));
             EXPECT_TRUE(d["step"].is_null());
         }},
        {"sign, a payload the device would not decrypt", shell("printf x >>%D/pkg/setup/check"),
         "sign --json --sign-key %K %D/pkg", 1,
         [&](const Json& d) {
             // The row appends one byte, and a length that was a multiple of 16 no longer is. That
             // shows without the package key, which this command line does not give. The size is
             // asserted first because indexing an empty list is undefined.
             ASSERT_EQ(1u, d["not_decrypted"].size()) << d;
             EXPECT_EQ("setup/check", d["not_decrypted"][0]["path"]);
             EXPECT_EQ("length", d["not_decrypted"][0]["reason"]);
         }},
        {"key-id", nullptr, "key-id --json %K.pub %K", 0,
         [&](const Json& d) {
             // The first argument is the public half and the second the private key; both must
             // give the same id.
             ASSERT_EQ(2u, d["keys"].size()) << d;
             for (const Json& k : d["keys"]) EXPECT_EQ(id, k["id"]);
         }},
        {"key-id, a key missing", nullptr, "key-id --json %K %D/none", 2,
         [&](const Json& d) {
             // The key that can be read keeps its entry, and entries stand in the order of the
             // arguments, so the missing one is at 1. The document's own error repeats that
             // entry's.
             ASSERT_EQ(2u, d["keys"].size()) << d;
             EXPECT_TRUE(d["keys"][1]["id"].is_null());
             EXPECT_EQ(d["error"], d["keys"][1]["error"]);
         }},
        {"verify, the command line refused", nullptr, "verify --json %D/pkg", 2,
         [&](const Json& d) {
             EXPECT_NE(std::string::npos, d["error"].get<std::string>().find("--key-file is required"));
             EXPECT_TRUE(d["hand_over"].is_null());
         }},
        {"extract, an unknown option", nullptr, "extract --bogus --json " + key_args() + " %D/pkg %D/x", 2,
         [&](const Json& d) {
             // The bad option stands before --json, yet the refusal must still come as a document,
             // and must name the package given after it.
             EXPECT_NE(std::string::npos, d["error"].get<std::string>().find("unknown option --bogus"));
             EXPECT_NE(std::string::npos, d["package"].get<std::string>().find("/pkg"));
         }},
    };
    // The order inside matters: plain/ is copied, pkg/ is encrypted from it, and only then may the
    // row's step damage either of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = make_temp_dir(), args = fill(c.args, dir);
        // A key file is the key's 32 bytes as 64 digits and the IV's 16 bytes as 32, each on its
        // own line.
        write_file(dir + "/other.key", hex(other_key().key.data(), 32) + "\n" + hex(other_key().iv.data(), 16) + "\n");
        // cp -a keeps the modes of the source tree, which may let the group write; signing refuses
        // a package with such files, so the right is taken away first.
        ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' " + dir + "/plain && chmod -R go-w " + dir + "/plain"));
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + dir + "/plain " + dir + "/pkg").status);
        if (c.before) c.before(dir);
        ToolRun r = package_tool(args);
        EXPECT_EQ(c.status, r.status) << r.err;
        // The last argument turns exceptions off: bad input, or text after the document, gives a
        // discarded value, which is no object and fails the next check with the output shown.
        const Json doc = Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << "not one document: " << r.out;
        EXPECT_EQ(1, doc["format"]);
        // For "key-id --json ..." this takes "key-id", the part before the first space.
        EXPECT_EQ(args.substr(0, args.find(' ')), doc["verb"]);
        EXPECT_EQ(c.status, doc["status"]);
        // A failure is reported: what stopped the verb, or what it found.
        if (c.status != 0) {
            // Some verbs' documents have no not_decrypted, and a const Json may not be indexed by
            // a missing key, hence the look first.
            const Json found = doc.contains("not_decrypted") ? doc["not_decrypted"] : Json();
            EXPECT_TRUE(doc["error"].is_string() || (found.is_array() && !found.empty())) << r.out;
        }
        c.check(doc);
    }
    // --json before the verb is the verb's; with no verb the tool knows, the
    // refusal is still one document, its verb null.
    ToolRun r = package_tool("--json verify " + key_args() + " " + SAMPLE);
    // SAMPLE is the plain tree, never encrypted, so verify has something to find and ends with 1,
    // not with the 2 of a refused command line.
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("verify", Json::parse(r.out, nullptr, false)["verb"]) << r.out;
    // A word that is no verb, and no word at all.
    for (const std::string& args : {std::string("--json decrypt x"), std::string("--json")}) {
        r = package_tool(args);
        EXPECT_EQ(2, r.status) << args;
        const Json doc = Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << args << ": not one document: " << r.out;
        EXPECT_TRUE(doc["verb"].is_null()) << r.out;
        // Standard error carries the same message; only the program's name before it and the
        // newline after it are added.
        EXPECT_EQ(r.err, "upgrade-package: " + doc["error"].get<std::string>() + "\n") << r.out;
    }
}

// The field a release gate reads: false for a package whose flash image is
// another key's (by openssl enc), where the device would still hand over
// and hand_over says so, and for a signed package verified without the
// package key; true where the device would take the package whole.
TEST(PackageJson, PassedOnlyWhereTheDeviceTakesThePackageWhole) {
    const std::string key = make_signing_key(), dir = make_temp_dir(), pkg = dir + "/pkg", bad = dir + "/bad";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + key + " " + SAMPLE + " " + pkg).status);
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + SAMPLE + " " + bad).status);
    // Encrypts the flash image with the other key and puts the last 8 bytes of the genuine file
    // behind it unchanged. Only the ciphertext is wrong then, and the files under setup/ still
    // decrypt.
    ASSERT_EQ(0, run("openssl enc -aes-256-cbc -K " + hex(other_key().key.data(), 32) + " -iv " +
                     hex(other_key().iv.data(), 16) + " -in '" + SAMPLE + "/flash.bin' -out '" + dir +
                     "/flash' && tail -c 8 '" + bad + "/flash.bin' >>'" + dir + "/flash' && mv '" + dir + "/flash' '" +
                     bad + "/flash.bin'"));
    struct Case {
        const char* name;
        std::string args;
        int status;
        // A Json rather than a bool because null is a third answer: a signed package verified
        // without the package key gives neither true nor false.
        Json hand_over;
        // Not the same as status 0: the signed package without the package key ends with 0 and
        // still has not passed.
        bool passed;
    };
    const Case cases[] = {
        {"a package the device takes whole", "verify --json " + key_args() + " --pubkey " + key + ".pub " + pkg, 0,
         true, true},
        {"a flash image of another key", "verify --json " + key_args() + " " + bad, 1, true, false},
        {"a signed package without the package key", "verify --json --pubkey " + key + ".pub " + pkg, 0, nullptr,
         false},
        {"encrypt", "encrypt --json " + key_args() + " " + SAMPLE + " " + dir + "/out", 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = package_tool(c.args);
        const Json doc = Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out << r.err;
        EXPECT_EQ(c.status, doc["status"]) << r.out;
        // Only verify's rows are held to hand_over; the null in encrypt's row just fills the
        // place.
        if (c.args.compare(0, 6, "verify") == 0) {
            EXPECT_EQ(c.hand_over, doc["hand_over"]) << r.out;
        }
        EXPECT_EQ(c.passed, doc["passed"]) << r.out;
    }
}

// Every failure outside the walk's findings has a stable code a pipeline
// may branch on; the walk's own is "package", its reasons in not_decrypted.
// (The schema's enum holds every code a document of the suite gives; the
// token's codes are in PackageSign.TellsEachTokenFailureAsWhatItIs.)
TEST(PackageJson, EveryFailureHasAStableCode) {
    const std::string key = make_signing_key(), dir = make_temp_dir();
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' " + dir + "/plain && chmod -R go-w " + dir + "/plain"));
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + dir + "/plain " + dir + "/pkg").status);
    // The bytes and their signature are made while the package is whole; the stale check after the
    // loop needs both.
    ASSERT_EQ(0, package_tool("sign --to-be-signed " + dir + "/tbs --pubkey " + key + ".pub " + dir + "/pkg").status);
    ASSERT_EQ(0, run("openssl dgst -sha256 -sign " + key + " -out " + dir + "/sig " + dir + "/tbs"));
    // One file serves as a bad key file, a bad ring and a bad device build, so the code must come
    // from the option that names it, not from the content.
    write_file(dir + "/garbage", "not a key\n");
    // As long as a raw r and s signature, 64 bytes, so its length alone does not give it away.
    write_file(dir + "/wrong.sig", std::string(64, 'x'));
    ASSERT_EQ(0, run("mkdir " + dir + "/broken"));
    // The list breaks off after the word "key", with no value and nothing following.
    write_file(dir + "/broken/package.sig", "upgrade-package signed list 4\nkey\n");
    const std::string D = dir + "/";
    const struct {
        const char* name;
        std::string args;
        int status;
        // Null: the run succeeds and the document's code must be null too.
        const char* code;
    } cases[] = {
        {"an option of another verb", "verify --trailer 00 " + D + "pkg", 2, "usage"},
        {"no such package", "verify " + key_args() + " " + D + "none", 2, "path"},
        {"OUT there already", "encrypt " + key_args() + " " + D + "plain " + D + "pkg", 2, "path"},
        {"a key file that holds no key", "verify --key-file " + D + "garbage " + D + "pkg", 2, "key"},
        {"a ring that holds no key", "verify --pubkey " + D + "garbage " + D + "pkg", 2, "key"},
        {"a passphrase source that is not there", "sign --sign-key " + key + " --sign-pass env:UPGRADE_NO_SUCH " +
                                                      D + "pkg", 2, "passphrase"},
        {"a device build that is none", "verify " + key_args() + " --device " + D + "garbage " + D + "pkg", 2,
         "device"},
        {"a signature that is none", "sign --to-be-signed " + D + "tbs --signature " + D + "wrong.sig --pubkey " +
                                         key + ".pub " + D + "pkg", 2, "signature"},
        {"a list info cannot read", "info " + D + "broken", 1, "list"},
        {"a package of another key", "verify --key-file " + D + "other.key " + D + "pkg", 1, "package"},
        {"OUT where nothing can be made", "extract " + key_args() + " " + D + "pkg /proc/out", 1, "output"},
        {"done", "verify " + key_args() + " " + D + "pkg", 0, nullptr},
    };
    // The rows hold only the path, so the file can be written after the table, but it must be
    // there before the loop.
    write_file(dir + "/other.key", hex(other_key().key.data(), 32) + "\n" + hex(other_key().iv.data(), 16) + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With standard input empty, a run that tried to read from it would meet its end at once
        // and not hang the test.
        ToolRun r = package_tool("--json " + c.args + " </dev/null");
        EXPECT_EQ(c.status, r.status) << r.err;
        const Json doc = Json::parse(r.out, nullptr, false);
        // A null pointer cannot be compared as a string with a Json, so success takes its own
        // branch.
        if (c.code == nullptr) {
            EXPECT_TRUE(doc["code"].is_null()) << r.out;
        } else {
            EXPECT_EQ(c.code, doc["code"]) << r.out;
        }
    }
    // The package changed since the bytes to be signed were written.
    write_file(dir + "/pkg/setup/install", read_file(dir + "/pkg/setup/install") + "more\n");
    // The signature still verifies over tbs, which is untouched; only setup/install differs from
    // what tbs lists. The code must therefore be "stale", not "signature".
    ToolRun r = package_tool("--json sign --to-be-signed " + D + "tbs --signature " + D + "sig --pubkey " + key +
                             ".pub " + D + "pkg");
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("stale", Json::parse(r.out, nullptr, false)["code"]) << r.out;
}
