// upgrade-package sign against a device built with the ring
// (tests/signed_build_test.sh): every way it makes a list installs, what it
// refuses leaves package.sig as it was, and a list re-signed for other
// devices is refused by them. TOKEN_KEY names a key made on a SoftHSM2
// token, whose public half is in the ring; TOKEN_PIN is a file with its PIN.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <functional>
#include <string>

#include "package_tool.h"
#include "sandbox.h"
#include "signed_device.h"
#include "signed_list.h"
#include "support.h"

using namespace testsupport;

namespace {

// access follows links, so a link whose target is gone counts as not there.
bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A deep path under setup/ that the device's limit does not take.
void add_deep_path(const std::string& pkg) {
    std::string dir = pkg + "/setup";
    // Each round adds 181 characters, 1086 in all. A single name stays below the usual 255-byte
    // limit, so mkdir can make the directories although the whole path is long.
    for (int i = 0; i < 6; i++) dir += "/" + std::string(180, 'd');
    // The file is a copy of an encrypted payload, so its content gives no reason to refuse it;
    // only its path does.
    ASSERT_EQ(0, run("mkdir -p '" + dir + "' && cp '" + pkg + "/setup/bin/camera-app' '" + dir + "/file'"));
}

}  // namespace

// Each row encrypts a fresh package, may change it, signs it in its own way and, where signing
// succeeds, runs the device on the result.
TEST(SignedBuild, SignWritesWhatTheDeviceInstallsAndRefusesWhatItWouldNot) {
    const std::string program = env("SIGNED_UPGRADE_DECRYPT"), key = env("SIGNING_KEY"), other = env("OTHER_KEY"),
                      ring = env("KEY_RING"), token = env("TOKEN_KEY"), pin = env("TOKEN_PIN");
    // The token's variables are not required here: without TOKEN_KEY the loop leaves out the
    // token's rows and the others still run.
    ASSERT_FALSE(program.empty() || key.empty() || other.empty() || ring.empty())
        << "run by tests/signed_build_test.sh";
    const std::string plain = plain_sample(), R = RAMDISK + "/" SIGNED_LIST_NAME;
    // The line that closes a refusal over the package's state. Rows that append it also check that
    // it follows directly on the finding.
    const std::string unfit = "upgrade-package: %P: the device would not install it as it is; not signed\n";
    const auto shell = [](const std::string& command) {
        // Every %X becomes the package's path, so a command may hold no other percent sign.
        return [command](const std::string& pkg) { ASSERT_EQ(0, run(expand(command, [&](char) { return pkg; }))); };
    };
    // The arguments go straight before the quoted path. A row that ends them with FOR_DEVICE
    // relies on that string bringing its own spaces, as the concatenations below do too.
    const auto sign = [](const std::string& args) {
        return [args](const std::string& pkg) { return package_tool("sign " + args + " '" + pkg + "'"); };
    };
    // The detached flow: the bytes, signed by openssl as a key service
    // would, then attached; `between` runs after the bytes are written.
    const auto detached = [&](const std::string& signer, std::function<void(const std::string&)> between) {
        // The signer and the step between are copied, since the returned function outlives both
        // parameters; key and ring are the test's own and stay by reference.
        return [&, signer, between](const std::string& pkg) {
            // Both files lie beside the package, not in it, where they would be part of the tree
            // being signed. The messages expected in the table name them as %P.tbs and %P.sig.
            const std::string tbs = pkg + ".tbs", sig = pkg + ".sig";
            ToolRun t = package_tool("sign --to-be-signed '" + tbs + "' --pubkey '" + key + ".pub'" + FOR_DEVICE + "'" +
                                     pkg + "'");
            EXPECT_EQ(0, t.status) << t.err;
            // The digest, two spaces and the path: the form sha256sum prints.
            EXPECT_EQ(hex_sha256(read_file(tbs)) + "  " + tbs + "\n", t.out);
            // Writing the bytes must not sign anything yet; package.sig comes only with the
            // signature.
            EXPECT_FALSE(exists(pkg + "/" SIGNED_LIST_NAME));
            EXPECT_EQ(0, run("openssl dgst -sha256 -sign '" + signer + "' -out '" + sig + "' '" + tbs + "'"));
            // Runs after the signature is made, so a change here leaves a signature that is good
            // over the bytes and a package that no longer matches them.
            if (between) between(pkg);
            // Held to what the first step said, and says what it attached.
            ToolRun r = package_tool("sign --to-be-signed '" + tbs + "' --signature '" + sig + "' --pubkey '" + ring +
                                     "'" + FOR_DEVICE + "'" + pkg + "'");
            // Only success prints this line; for a refusal the loop checks the status and standard
            // error.
            if (r.status == 0) {
                EXPECT_EQ("attached: key " + key_id(key) + ", compatible " + DEVICE + ", version 2.4.9, DER signature, " +
                              hex_sha256(read_file(tbs)) + "  " + tbs + "\n",
                          r.out);
            }
            return r;
        };
    };
    // The first step's bytes rewritten for another device and release, and
    // signed so by the key service.
    const auto rewritten = [&](const std::string& pkg) {
        const std::string tbs = pkg + ".tbs", sig = pkg + ".sig";
        EXPECT_EQ(0, package_tool("sign --to-be-signed '" + tbs + "' --pubkey '" + key + ".pub'" + FOR_DEVICE + "'" +
                                  pkg + "'")
                         .status);
        std::string text = read_file(tbs);
        // "\ncompatible " is 12 characters, the newline, ten letters and a space, so the offset
        // lands on the value. The newline in the search ties the match to the start of a line.
        text.replace(text.find("\ncompatible ") + 12, DEVICE.size(), "cam-z9");
        // Here the offset is 9, and 5 is the length of "2.4.9"; the new value may be shorter
        // because the text is replaced, not overwritten in place.
        text.replace(text.find("\nversion ") + 9, 5, "99.0");
        write_file(tbs, text);
        // Signed after the rewriting and with the right key, so the signature verifies. The
        // refusal has to come from comparing the bytes with the command line.
        EXPECT_EQ(0, run("openssl dgst -sha256 -sign '" + key + "' -out '" + sig + "' '" + tbs + "'"));
        return package_tool("sign --to-be-signed '" + tbs + "' --signature '" + sig + "' --pubkey '" + ring + "'" +
                            FOR_DEVICE + "'" + pkg + "'");
    };
    // The detached flow with the token as the key service: pkcs11-tool signs
    // the bytes' SHA-256 on it and gives r and s as they are, 64 bytes.
    const std::string token_pub = env("TOKEN_PUB");
    const auto from_token = [&](const std::string& pkg) {
        const std::string tbs = pkg + ".tbs", sig = pkg + ".sig";
        EXPECT_EQ(0, package_tool("sign --to-be-signed '" + tbs + "' --pubkey '" + token_pub + "'" + FOR_DEVICE +
                                  "'" + pkg + "'")
                         .status);
        // The ECDSA mechanism signs the digest it is handed and does no hashing itself, so openssl
        // makes the SHA-256 first, in binary.
        EXPECT_EQ(0, run("openssl dgst -sha256 -binary '" + tbs + "' >'" + pkg + ".digest' && pkcs11-tool --module "
                         "/usr/lib/softhsm/libsofthsm2.so --token-label release --login --pin \"$(cat '" + pin +
                         "')\" --sign --mechanism ECDSA --label signer -i '" + pkg + ".digest' -o '" + sig +
                         "' >/dev/null 2>&1"));
        // r and s take 32 bytes each; a DER signature would have other bytes around them.
        EXPECT_EQ(64u, read_file(sig).size());
        ToolRun r = package_tool("sign --to-be-signed '" + tbs + "' --signature '" + sig + "' --pubkey '" + ring +
                                 "'" + FOR_DEVICE + "'" + pkg + "'");
        if (r.status == 0) {
            // The id is worked out from the public half, hence -pubin: the private key never
            // leaves the token.
            EXPECT_EQ("attached: key " + key_id(token_pub, "-pubin") + ", compatible " + DEVICE +
                          ", version 2.4.9, raw r||s signature, " + hex_sha256(read_file(tbs)) + "  " + tbs + "\n",
                      r.out);
        }
        return r;
    };
    // Goes by the OpenSSL this test is compiled with. From 3.0 on the row that signs with the
    // token's key expects success, before that a refusal with 2.
    const bool tokens = OPENSSL_VERSION_NUMBER >= 0x30000000L;
    struct Case {
        const char* name;
        std::string encrypt;                              // encrypt's options beyond the key
        std::function<void(const std::string&)> before;   // the package changed before sign
        std::function<ToolRun(const std::string&)> sign;  // sign, run on the package
        int status;
        // Left empty, standard error must hold nothing at all, so a new warning on a successful
        // run fails the row.
        std::string err;   // %P the package: what standard error holds, among other lines
        // Looked at only after signing has succeeded; in rows that refuse to sign it plays no
        // part.
        std::string line;  // once signed, the device's refusal; "" installs
    };
    const Case cases[] = {
        {"an unsigned package", "", nullptr, sign("--sign-key " + key + FOR_DEVICE), 0, "", ""},
        {"every file decrypted first", "", nullptr, sign(key_args() + " --sign-key " + key + FOR_DEVICE), 0, "", ""},
        {"a payload the device would not decrypt, with the package key", "",
         shell("f='%P/setup/bin/camera-app' && printf x | dd of=\"$f\" bs=1 seek=$(($(wc -c <\"$f\") - 1)) "
               "conv=notrunc 2>/dev/null"),
         sign(key_args() + " --sign-key " + key + FOR_DEVICE), 1,
         "upgrade-package: %P/setup/bin/camera-app: the padding does not check", ""},
        {"signed already, without --replace", " --sign-key " + other, nullptr,
         sign("--sign-key " + key + FOR_DEVICE), 2,
         "upgrade-package: %P/package.sig: already signed; --replace signs it again (see upgrade-package sign "
         "--help)\n",
         ""},
        {"signed by a key no ring holds, replaced", " --sign-key " + other, nullptr,
         sign("--replace --sign-key " + key + FOR_DEVICE), 0, "", ""},
        // A key rotation: the new key signs again and the list keeps saying
        // what the package is.
        {"replaced with only a new key", " --sign-key " + other + FOR_DEVICE, nullptr,
         sign("--replace --sign-key " + key), 0,
         "upgrade-package: %P/package.sig: kept its compatible " + DEVICE +
             " and version 2.4.9 in the list that replaces it\n",
         ""},
        {"replaced for another device", " --sign-key " + key + FOR_DEVICE, nullptr,
         sign("--replace --sign-key " + key + " --compatible cam-x2 --version 2.4.9"), 0, "",
         "Package for another device: " + R + " (found cam-x2, wanted " + DEVICE + ")"},
        {"a payload never encrypted", "", shell("cp '" + SAMPLE + "/setup/bin/camera-app' '%P/setup/bin/camera-app'"),
         sign("--sign-key " + key), 1,
         "upgrade-package: %P/setup/bin/camera-app: the ciphertext's length is not a multiple of 16 bytes\n", ""},
        {"no flash image", "", shell("rm '%P/flash.bin'"), sign("--sign-key " + key), 1,
         "upgrade-package: %P/flash.bin: missing; the device fails a package without its flash image: No such file "
         "or directory\n",
         ""},
        {"no patch", "", shell("rm '%P/setup/patch'"), sign("--sign-key " + key), 1,
         "upgrade-package: %P/setup/patch: missing; the device hands over only to check and patch: No such file or "
         "directory\n",
         ""},
        {"check not executable", "", shell("chmod a-x '%P/setup/check'"), sign("--sign-key " + key), 1,
         "upgrade-package: %P/setup/check: not executable; the device runs it directly\n" + unfit, ""},
        {"a payload others may write", "", shell("chmod o+w '%P/setup/bin/camera-app'"), sign("--sign-key " + key), 1,
         "upgrade-package: %P/setup/bin/camera-app: writable by group or others; a signed package lets no other "
         "process change it\n" + unfit,
         ""},
        {"a directory its group may write", "", shell("chmod g+w '%P/setup/etc'"), sign("--sign-key " + key), 1,
         "upgrade-package: %P/setup/etc: writable by group or others; a signed package lets no other process change "
         "it\n" + unfit,
         ""},
        {"a file with a second name", "", shell("ln '%P/setup/bin/camera-app' '%P/setup/bin/again'"),
         sign("--sign-key " + key), 1, "has a second name; a signed device refuses it\n" + unfit, ""},
        {"a link in the tree", "", shell("ln -s camera-app '%P/setup/bin/link'"), sign("--sign-key " + key), 1,
         "upgrade-package: %P/setup/bin/link: is a symbolic link; the device does not decrypt links\n" + unfit, ""},
        {"setup a link to the genuine tree", "", shell("mv '%P/setup' '%P.setup' && ln -s '%P.setup' '%P/setup'"),
         sign("--sign-key " + key), 1,
         "upgrade-package: %P/setup: not a directory; a package needs its setup directory\n", ""},
        {"a path past the device's limit", "", add_deep_path, sign("--sign-key " + key), 1,
         "path too long for the device", ""},
        {"a file that changes while read", "", nullptr,
         [&](const std::string& pkg) {
             // Mounts a sysfs file over the payload; such a file states a page as its size but
             // gives only a short number when read. The mount lives in a namespace of its own and
             // goes away with the process, so the package itself stays as it was. exec makes the
             // status the tool's own.
             const std::string dir = make_temp_dir();
             const int status = run("unshare -m --propagation private sh -c \"mount --bind "
                                    "/sys/kernel/uevent_seqnum '" + pkg + "/setup/bin/camera-app' && exec " +
                                    target_command(UPGRADE_PACKAGE) +
                                    " sign --sign-key '" + key + "' '" + pkg + "' 2>'" + dir + "/err'\"");
             return ToolRun{status, "", read_file(dir + "/err")};
         },
         1, "upgrade-package: %P/setup/bin/camera-app: changed while it was read\n" + unfit, ""},
        {"a token's key", "", nullptr, sign("--sign-key '" + token + "' --sign-pass file:" + pin + FOR_DEVICE),
         tokens ? 0 : 2,
         tokens ? "" : "upgrade-package: " + token + ": this upgrade-package is built without token support",
         ""},
        {"signed elsewhere", "", nullptr, detached(key, nullptr), 0, "", ""},
        {"signed elsewhere by a token, as r and s", "", nullptr, from_token, 0, "", ""},
        {"a wrong signature", "", nullptr, detached(other, nullptr), 2,
         "upgrade-package: %P.sig: a wrong signature: it does not verify over %P.tbs with the key that file names\n",
         ""},
        {"signed elsewhere, the bytes rewritten before the key service signed them", "", nullptr, rewritten, 2,
         "upgrade-package: %P.tbs: says compatible cam-z9 and version 99.0, not what the command line says\n", ""},
        {"changed after the bytes were written", "", nullptr,
         detached(key, shell("printf 'and more\\n' >>'%P/setup/manifest.mf'")), 1,
         "upgrade-package: %P: a stale package: setup/manifest.mf changed since %P.tbs was written; nothing written, "
         "make the bytes to be signed again\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows are picked by the word "token" in their name, so a new row that needs the token
        // must have it there.
        if (token.empty() && std::string(c.name).find("token") != std::string::npos) {
            const char* why = "no SoftHSM2 token: tools/install-deps installs SoftHSM2 and opensc";
            if (env("CI") == "true") ADD_FAILURE() << why;
            else printf("skipped the row \"%s\": %s\n", c.name, why);
            continue;
        }
        const std::string dir = make_temp_dir(), pkg = dir + "/package", list = pkg + "/" SIGNED_LIST_NAME;
        // The options start with their own space; an empty string leaves a plain, unsigned
        // package.
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + c.encrypt + " " + plain + " " + pkg).status);
        if (c.before) c.before(pkg);
        // Taken after the row's step and before signing, so that it shows what sign itself did to
        // the list.
        const std::string list_before = read_if_any(list);
        ToolRun r = c.sign(pkg);
        EXPECT_EQ(c.status, r.status) << r.err;
        // A message is searched for, not compared whole, because other lines may stand around it.
        if (c.err.empty()) EXPECT_EQ("", r.err);
        else EXPECT_NE(std::string::npos, r.err.find(expand(c.err, [&](char) { return pkg; }))) << r.err;
        // sign writes package.sig and nothing else; refused, nothing at all.
        EXPECT_NE(0, run("find '" + pkg + "' -name '.*' | grep -q .")) << "a temporary name left";
        // A refused row ends here: a list that was there must be the same byte for byte, and where
        // there was none, none may appear.
        if (c.status != 0) {
            EXPECT_EQ(list_before, read_if_any(list));
            continue;
        }
        ASSERT_TRUE(exists(list));
        // Added only after signing, so sign has not seen it and the list does not cover it.
        write_file(pkg + "/flash.pkg", "the archive");
        Device device(program);
        Result d = run_in_sandbox(Package(dir), device.opts);
        const bool installs = c.line.empty();
        EXPECT_EQ(installs ? 0 : 255, d.status) << d.out << d.err;
        // Holds both ways: an accepted package must get as far as the patch script's message, and
        // a refused one must not.
        EXPECT_EQ(installs, d.out.find("patch: camera-app 2.4.1 is ready") != std::string::npos) << d.out;
        if (!installs) {
            // The newline makes the refusal end where the row says, so further text on that line
            // would fail.
            EXPECT_NE(std::string::npos, d.out.find(c.line + "\n")) << d.out;
        }
    }
}
