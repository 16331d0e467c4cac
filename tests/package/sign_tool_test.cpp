// upgrade-package sign and key-id on the host: the command line's faults,
// the ids keys are named by, and a package swapped under sign's feet. What
// sign writes on a device built with the ring: tests/package/sign_test.cpp.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/opensslv.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "package_tool.h"
#include "sandbox.h"
#include "signed_list.h"
#include "signing.h"
#include "support.h"

using namespace testsupport;

namespace {

std::string der_id(const std::string& key, const char* in) {
    const std::string der = make_temp_dir() + "/key.der";
    EXPECT_EQ(0, run("openssl pkey " + std::string(in) + " -in '" + key + "' -pubout -outform DER -out '" + der + "'"));
    return hex_sha256(read_file(der));
}

// An encrypted package of the sample, as sign takes it.
std::string encrypted_sample(const std::string& dir) {
    const std::string plain = dir + "/plain", pkg = dir + "/pkg";
    EXPECT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "' && chmod -R go-w '" + plain + "'"));
    EXPECT_EQ(0, package_tool("encrypt " + key_args() + " " + plain + " " + pkg).status);
    return pkg;
}

// SoftHSM2 tokens in a directory of their own: "release" with one key
// pair, "mixed" with one key's private half and another's public half
// under one id and label, "double" with two pairs, "nopub" with a private
// half alone (its public half in nopub.pub, a.pub beside it another key's),
// and two tokens "twin", each with a pair "twin".
// Every PIN is 4711.
// Empty when SoftHSM2 or pkcs11-tool is missing.
std::string make_tokens(const std::string& dir) {
    const std::string m = "/usr/lib/softhsm/libsofthsm2.so";
    const std::string tool = "pkcs11-tool --module " + m + " --login --pin 4711 ";
    if (access(m.c_str(), R_OK) != 0 || run("command -v pkcs11-tool >/dev/null") != 0) return "";
    write_file(dir + "/softhsm2.conf", "directories.tokendir = " + dir + "/tokens\n");
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    std::string script = "set -e; mkdir '" + dir + "/tokens'; cd '" + dir + "'; ";
    for (const char* label : {"release", "mixed", "double", "nopub", "twin", "twin"})
        script += "softhsm2-util --init-token --free --label " + std::string(label) + " --pin 4711 --so-pin 4711-so; ";
    script += tool + "--token-label release --keypairgen --key-type EC:prime256v1 --label signer --id 01; ";
    // Two tokens of one label, each with a key of one name: told apart by serial alone.
    script += "for s in $(softhsm2-util --show-slots | awk '/^Slot [0-9]/ { s = $2 } /Label: *twin *$/ { print s }'); "
              "do " + tool + "--slot $s --keypairgen --key-type EC:prime256v1 --label twin --id 09; done; ";
    for (const char* k : {"a", "b"})
        script += "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + std::string(k) +
                  ".pem; openssl pkey -in " + k + ".pem -outform DER -out " + k + ".der; openssl pkey -in " + k +
                  ".pem -pubout -outform DER -out " + k + ".pub.der; ";
    script += tool + "--token-label mixed --write-object a.der --type privkey --id 02 --label mixed; ";
    script += tool + "--token-label mixed --write-object b.pub.der --type pubkey --id 02 --label mixed; ";
    for (const char* k : {"3", "4"})
        script += tool + "--token-label double --keypairgen --key-type EC:prime256v1 --label k" + k + " --id 0" + k +
                  "; ";
    script += tool + "--token-label nopub --keypairgen --key-type EC:prime256v1 --label k5 --id 05; ";
    script += tool + "--token-label nopub --read-object --type pubkey --label k5 -o nopub.der; ";
    script += "openssl pkey -pubin -inform DER -in nopub.der -out nopub.pub; openssl pkey -in a.pem -pubout -out a.pub; ";
    script += tool + "--token-label nopub --delete-object --type pubkey --label k5; ";
    if (run("(" + script + ") >'" + dir + "/tokens.log' 2>&1") != 0) {
        ADD_FAILURE() << read_file(dir + "/tokens.log");
        return "";
    }
    return m;
}

}  // namespace

// Each fault is the command line's or a key's (status 2), reported in one line
// before any work: no package.sig, no file to be signed.
TEST(PackageSign, RefusesABadCommandLineBeforeAnyWork) {
    const std::string dir = make_temp_dir(), pkg = encrypted_sample(dir), key = make_signing_key();
    const std::string second = make_signing_key(), tbs = dir + "/tbs";
    ASSERT_FALSE(key.empty() || second.empty());
    write_file(dir + "/ring.pem", read_file(key + ".pub") + read_file(second + ".pub"));
    write_file(dir + "/raw.sig", std::string(63, 'r'));
    write_file(dir + "/pin", "4711\n");
    ASSERT_EQ(0, symlink(pkg.c_str(), (dir + "/pkg-link").c_str()));
    ASSERT_EQ(0, mkdir((dir + "/deeper").c_str(), 0755));
    ASSERT_EQ(0, symlink("..", (dir + "/deeper/up").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
    const std::string see = " (see upgrade-package sign --help)\n";
    struct Case {
        const char* name;
        std::string args;  // %K the signing key, %R a ring of two, %T the file to be signed, %D the
                           // directory, %P the package, %% a %
        std::string err;
    };
    const Case cases[] = {
        {"no way to sign", "%P", "upgrade-package: sign needs --sign-key, or --to-be-signed FILE with --pubkey" + see},
        {"a key and a signature from elsewhere", "--sign-key %K --to-be-signed %T --pubkey %K.pub %P",
         "upgrade-package: --sign-key signs here; --to-be-signed and --signature are for a signature made "
         "elsewhere" + see},
        {"a ring as the signing key's public half", "--sign-key %K --pubkey %R %P",
         "upgrade-package: %R: holds 2 keys; with --sign-key, --pubkey is the signing key's own public half\n"},
        {"a signature without its bytes", "--signature %D/raw.sig --pubkey %R %P",
         "upgrade-package: --signature needs --to-be-signed FILE, the bytes that were signed" + see},
        {"bytes to be signed for no key", "--to-be-signed %T %P",
         "upgrade-package: --to-be-signed needs --pubkey" + see},
        {"bytes to be signed for a ring", "--to-be-signed %T --pubkey %R %P",
         "upgrade-package: %R: holds 2 keys; --to-be-signed takes the one public key that will sign\n"},
        // Nobody writes it: refused at once, as empty, never waited for.
        {"a FIFO at SIG", "--to-be-signed %D/ring.pem --signature %D/fifo --pubkey %R %P",
         "upgrade-package: %D/fifo: neither a DER-encoded ECDSA P-256 signature (as openssl dgst -sha256 -sign "
         "writes one) nor r and s of 32 bytes each (as a token's C_Sign gives them)\n"},
        {"a FIFO at FILE", "--to-be-signed %D/fifo --signature %D/fifo --pubkey %R %P",
         "upgrade-package: %D/fifo: neither a DER-encoded ECDSA P-256 signature (as openssl dgst -sha256 -sign "
         "writes one) nor r and s of 32 bytes each (as a token's C_Sign gives them)\n"},
        {"--replace with no list to write", "--replace --to-be-signed %T --pubkey %K.pub %P",
         "upgrade-package: --replace goes with --sign-key or --signature" + see},
        {"a passphrase without a key", "--sign-pass env:HOME --to-be-signed %T --pubkey %K.pub %P",
         "upgrade-package: --sign-pass goes with --sign-key" + see},
        {"the file to be signed exists", "--to-be-signed %D/ring.pem --pubkey %K.pub %P",
         "upgrade-package: %D/ring.pem: already exists" + see},
        {"a signature neither DER nor r and s", "--to-be-signed %D/ring.pem --signature %D/raw.sig --pubkey %R %P",
         "upgrade-package: %D/raw.sig: neither a DER-encoded ECDSA P-256 signature (as openssl dgst -sha256 -sign "
         "writes one) nor r and s of 32 bytes each (as a token's C_Sign gives them)\n"},
        {"no such package", "--sign-key %K %D/none", "upgrade-package: %D/none: no such package" + see},
        {"the package a link", "--sign-key %K %D/pkg-link",
         "upgrade-package: %D/pkg-link: a link; sign writes only into the package's own directory: name it" + see},
        {"the package a link, named with a slash", "--sign-key %K %D/pkg-link/",
         "upgrade-package: %D/pkg-link: a link; sign writes only into the package's own directory: name it" + see},
        {"the package reached through a link, as LINK/.", "--sign-key %K %D/pkg-link/.",
         "upgrade-package: %D/pkg-link/.: its path goes through a link; sign writes only into the package's own "
         "directory: name it by a path without links" + see},
        {"a link in the package's path", "--sign-key %K %D/deeper/up/pkg",
         "upgrade-package: %D/deeper/up/pkg: its path goes through a link; sign writes only into the package's own "
         "directory: name it by a path without links" + see},
        {"a link in the path of the file to be signed", "--to-be-signed %D/deeper/up/tbs --pubkey %K.pub %P",
         "upgrade-package: %D/deeper/up/tbs: its path goes through a link; name it by a path without links" + see},
        {"the file to be signed inside the package", "--to-be-signed %P/tbs --pubkey %K.pub %P",
         "upgrade-package: %P/tbs: inside %P, which it is the list of" + see},
        {"a PIN in the token's URI", "--sign-key 'pkcs11:token=t;object=o?pin-value=4711' %P",
         "upgrade-package: a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source\n"},
        {"a PIN among the path's attributes", "--sign-key 'pkcs11:token=t;pin-value=4711;object=o' %P",
         "upgrade-package: a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source\n"},
        {"a PIN, its name in capitals", "--sign-key 'pkcs11:token=t;object=o?PIN-VALUE=4711' %P",
         "upgrade-package: a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source\n"},
        {"a PIN, its name's hyphen escaped", "--sign-key 'pkcs11:token=t;pin%%2Dvalue=4711;object=o' %P",
         "upgrade-package: a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source\n"},
        {"a PIN, its name's first letter escaped", "--sign-key 'pkcs11:token=t;object=o?%%70in-value=4711' %P",
         "upgrade-package: a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source\n"},
        {"a PIN, its name in mixed case", "--sign-key 'pkcs11:token=t;Pin-Value=4711;object=o' %P",
         "upgrade-package: a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source\n"},
        {"an attribute named twice", "--sign-key 'pkcs11:token=t;object=o;Token=u' %P",
         "upgrade-package: the token's URI names token twice; give each attribute once\n"},
        {"a query attribute named twice", "--sign-key 'pkcs11:token=t?pin-source=%D/pin&pin-source=%D/other' %P",
         "upgrade-package: the token's URI names pin-source twice; give each attribute once\n"},
        {"a query attribute not taken, its value unshown",
         "--sign-key 'pkcs11:token=t;id=%%01;object=o?module-name=secret' %P",
         "upgrade-package: pkcs11:token=t;id=%%01;object=o: the URI's query attribute module-name is not taken here "
         "(module-path and pin-source are)\n"},
        {"no module where the URI says", "--sign-key 'pkcs11:token=t?module-path=%D/none.so&pin-source=%D/pin' %P",
         "upgrade-package: %D/none.so: no PKCS#11 module here: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paths = [&](char x) {
            return x == '%'   ? std::string("%")
                   : x == 'K' ? key
                   : x == 'R' ? dir + "/ring.pem"
                   : x == 'T' ? tbs
                   : x == 'D' ? dir
                              : pkg;
        };
        ToolRun r = package_tool("sign " + expand(c.args, paths));
        EXPECT_EQ(2, r.status) << r.err;
        const std::string err = expand(c.err, paths);
        // A build without token support says so instead, in its one line.
        if (c.args.find("pkcs11:") != std::string::npos && r.err.find("without token support") != std::string::npos)
            continue;
        EXPECT_EQ(err, r.err);
        EXPECT_NE(0, access((pkg + "/" SIGNED_LIST_NAME).c_str(), F_OK));
        EXPECT_NE(0, access(tbs.c_str(), F_OK));
        EXPECT_NE(0, access((pkg + "/tbs").c_str(), F_OK));
    }
}

// Each way a token's key can fail is reported as what it is, and a URI that
// could mean more than one key, or a token whose halves are not one pair,
// signs nothing. Run as root, a module another user could have written is
// never loaded.
TEST(PackageSign, TellsEachTokenFailureAsWhatItIs) {
    const std::string dir = make_temp_dir(), pkg = encrypted_sample(dir), module = make_tokens(dir);
    if (module.empty()) SKIP_OUTSIDE_CI("no SoftHSM2 and pkcs11-tool: tools/install-deps installs them");
    write_file(dir + "/pin", "4711\n");
    write_file(dir + "/wrong", "1234\n");
    write_file(dir + "/blank", "4711 \n");
    // The module, as another user's, and in a directory others may write.
    ASSERT_EQ(0, run("mkdir -m 0755 '" + dir + "/theirs' '" + dir + "/open' && cp " + module + " '" + dir +
                     "/theirs/' && cp " + module + " '" + dir + "/open/' && chown -R 65534:65534 '" + dir +
                     "/theirs' && chmod 0777 '" + dir + "/open'"));
    const std::string release = "'pkcs11:token=release'";
    const std::string id =
        under_emulator() ? "" : package_tool("key-id --pkcs11-module " + module + " " + release).out.substr(0, 64);
    const std::string m = " --pkcs11-module " + module + " ";
    const std::string nopub_id = der_id(dir + "/nopub.pub", "-pubin");
    struct Case {
        const char* name;
        std::string args;  // %D the directory, %P the package
        int status;
        std::string err, out;
    };
    const Case cases[] = {
        {"the one key", "sign" + m + "--sign-key 'pkcs11:token=release;object=signer' --sign-pass file:%D/pin %P", 0,
         "", "signed: key " + id + ", compatible none, version none  %P\n"},
        {"no such token", "sign" + m + "--sign-key 'pkcs11:token=nosuch' --sign-pass file:%D/pin %P", 2,
         "upgrade-package: pkcs11:token=nosuch: no such token in the module\n", ""},
        {"no such object", "sign" + m + "--sign-key 'pkcs11:token=release;object=nosuch' --sign-pass file:%D/pin %P",
         2, "upgrade-package: pkcs11:token=release;object=nosuch: no such private key in the token\n", ""},
        // SoftHSM2 says "count low" after one wrong PIN.
        {"a wrong PIN", "sign" + m + "--sign-key 'pkcs11:token=release' --sign-pass file:%D/wrong %P", 2,
         "upgrade-package: pkcs11:token=release: the token refused the PIN; the token says few tries are left\n", ""},
        // Refused before a login could spend a try of the PIN on either.
        {"a key on two tokens of one label", "sign" + m + "--sign-key 'pkcs11:object=twin' --sign-pass file:%D/pin %P",
         2, "upgrade-package: pkcs11:object=twin: the URI matches keys on 2 tokens (serial ", ""},
        {"a public key on two tokens of one label, for key-id", "key-id" + m + "'pkcs11:object=twin'", 2,
         "upgrade-package: pkcs11:object=twin: the URI matches keys on 2 tokens (serial ", ""},
        {"a key on two tokens of one label, named by the label",
         "sign" + m + "--sign-key 'pkcs11:token=twin;object=twin' --sign-pass file:%D/pin %P", 2,
         "): name one by serial=; no PIN was tried\n", ""},
        // The PIN is not shown, but that it ends with a blank is.
        {"a PIN with a blank at its end", "sign" + m + "--sign-key 'pkcs11:token=release' --sign-pass file:%D/blank %P",
         2, "the token refused the PIN; the token says few tries are left (the PIN given begins or ends with a blank: "
            "one left in its file?)\n", ""},
        {"no PIN", "sign" + m + "--sign-key 'pkcs11:token=release' %P", 2,
         "upgrade-package: pkcs11:token=release: the token needs a PIN: give --sign-pass or the URI's "
         "pin-source\n",
         ""},
        {"a private and a public half of two pairs",
         "sign" + m + "--sign-key 'pkcs11:token=mixed' --sign-pass file:%D/pin %P", 2, "are not one pair; a list would name one key and be signed by another\n", ""},
        // A token that holds no public half signs with the one --pubkey
        // gives, once it is found to be the pair.
        {"no public half on the token", "sign" + m + "--sign-key 'pkcs11:token=nopub' --sign-pass file:%D/pin %P", 2,
         "upgrade-package: pkcs11:token=nopub: not an ECDSA P-256 key that signs, with its public half on the token "
         "(give it with --pubkey)\n",
         ""},
        {"its public half given",
         "sign" + m + "--sign-key 'pkcs11:token=nopub' --sign-pass file:%D/pin --pubkey %D/nopub.pub %P", 0, "", "signed: key " + nopub_id + ", compatible none, version none  %P\n"},
        {"another key's public half given",
         "sign" + m + "--sign-key 'pkcs11:token=nopub' --sign-pass file:%D/pin --pubkey %D/a.pub %P", 2,
         "upgrade-package: pkcs11:token=nopub: its private half and --pubkey's key (key " + der_id(dir + "/a.pem", "") +
             ") are not one pair; a list would name one key and be signed by another\n",
         ""},
        {"two keys, for sign", "sign" + m + "--sign-key 'pkcs11:token=double' --sign-pass file:%D/pin %P", 2,
         "upgrade-package: pkcs11:token=double: the URI matches 2 private keys; name one by its object= or id=\n", ""},
        {"two keys, for key-id", "key-id" + m + "'pkcs11:token=double'", 2,
         "upgrade-package: pkcs11:token=double: the URI matches 2 public keys; name one by its object= or id=\n", ""},
        {"a module another user owns", "key-id --pkcs11-module %D/theirs/libsofthsm2.so 'pkcs11:token=release'", 2,
         "upgrade-package: %D/theirs/libsofthsm2.so: not loaded as root: %D/theirs/libsofthsm2.so is not root's\n",
         ""},
        {"a module where others may write", "key-id --pkcs11-module %D/open/libsofthsm2.so 'pkcs11:token=release'",
         2,
         "upgrade-package: %D/open/libsofthsm2.so: not loaded as root: %D/open, a directory it lies in, is writable "
         "by group or others\n",
         ""},
        {"a module's name for the loader to search", "key-id --pkcs11-module libsofthsm2.so 'pkcs11:token=release'",
         2, "upgrade-package: libsofthsm2.so: give the PKCS#11 module's path, not a name for the loader to search\n",
         ""},
        {"a file that is no module", "key-id --pkcs11-module /etc/passwd 'pkcs11:token=release'", 2,
         "upgrade-package: cannot load the PKCS#11 module /etc/passwd: invalid ELF header\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paths = [&](char x) { return x == 'D' ? dir : pkg; };
        // Only root refuses them; the suite runs as root.
        if (geteuid() != 0 && c.args.find("--pkcs11-module %D/") != std::string::npos) continue;
        // A tool built for another machine, under qemu-user, cannot load
        // this machine's SoftHSM2: the rows that need it run on the host's
        // build, the rest everywhere.
        if (under_emulator() && c.args.find(m) != std::string::npos) continue;
        ToolRun r = package_tool(expand(c.args, paths) + " </dev/null");
        // A build against libcrypto 1.0.2 says, in its one line, that it has no token support.
        if (OPENSSL_VERSION_NUMBER < 0x30000000L) {
            EXPECT_EQ(2, r.status);
            EXPECT_NE(std::string::npos, r.err.find("without token support")) << r.err;
            continue;
        }
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.status == 0) EXPECT_EQ("", r.err);
        else EXPECT_NE(std::string::npos, r.err.find(expand(c.err, paths))) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n') + (r.err.empty() ? 1 : 0)) << r.err;
        EXPECT_EQ(expand(c.out, paths), r.out);
        unlink((pkg + "/" SIGNED_LIST_NAME).c_str());
    }
    // What failed, as a pipeline reads it: the document's stable code. No
    // row that would spend a try of the PIN.
    const struct {
        std::string args, code;
    } coded[] = {
        {"--json sign" + m + "--sign-key 'pkcs11:token=nosuch' --sign-pass file:" + dir + "/pin " + pkg, "token"},
        {"--json sign" + m + "--sign-key 'pkcs11:token=release' " + pkg, "pin"},
        {"--json key-id --pkcs11-module libsofthsm2.so 'pkcs11:token=release'", "module"},
    };
    for (const auto& c : coded) {
        if (under_emulator() || OPENSSL_VERSION_NUMBER < 0x30000000L) break;
        SCOPED_TRACE(c.args);
        ToolRun r = package_tool(c.args + " </dev/null");
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_EQ(c.code, nlohmann::json::parse(r.out)["code"]) << r.out;
    }
    // A token's public key wherever a public key file is taken: verify's
    // --pubkey, and the key the bytes to be signed name. libp11 0.4.12's
    // engine leaks about 1.2 KB once, at exit, when it has loaded a token's
    // public key: LeakSanitizer is not asked about these runs.
    if (!under_emulator() && OPENSSL_VERSION_NUMBER >= 0x30000000L) {
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const std::string signer = "'pkcs11:token=release;object=signer'";
        ASSERT_EQ(0, package_tool("sign" + m + "--sign-key " + signer + " --sign-pass file:" + dir + "/pin " + pkg).status);
        ToolRun v = package_tool("verify" + m + "--pubkey " + signer + " " + pkg);
        EXPECT_EQ(0, v.status) << v.err;
        EXPECT_EQ(0u, v.out.find("signed: key " + id + ", ")) << v.out;
        unlink((pkg + "/" SIGNED_LIST_NAME).c_str());
        ToolRun t = package_tool("sign" + m + "--to-be-signed " + dir + "/tbs --pubkey " + signer + " " + pkg);
        EXPECT_EQ(0, t.status) << t.err;
        EXPECT_NE(std::string::npos, read_file(dir + "/tbs").find("\nkey " + id + "\n"));
        // The twins, each named by the serial the refusal tells: each key is
        // shown by its own URI.
        const std::string twins = package_tool("key-id" + m + "'pkcs11:object=twin'").err;
        const size_t first = twins.find("(serial ") + 8, comma = twins.find(", serial ", first),
                     close = twins.find(')', comma);
        ASSERT_TRUE(first != 7 && comma != std::string::npos && close != std::string::npos) << twins;
        const std::string one = "pkcs11:serial=" + twins.substr(first, comma - first) + ";object=twin",
                          other = "pkcs11:serial=" + twins.substr(comma + 9, close - comma - 9) + ";object=twin";
        ToolRun k = package_tool("key-id" + m + "'" + one + "' '" + other + "'");
        EXPECT_EQ(0, k.status) << k.err;
        EXPECT_NE(std::string::npos, k.out.find("  " + one + "\n")) << k.out;
        EXPECT_NE(std::string::npos, k.out.find("  " + other + "\n")) << k.out;
        unsetenv("ASAN_OPTIONS");
    }
    unsetenv("SOFTHSM2_CONF");
}

// Modules of root's, in directories of root's alone, that make the loader
// search where others write: a RUNPATH, a library needed by its path, a
// library of another user's found through $ORIGIN. Each is refused as root
// before it is loaded (they hold no PKCS#11 functions), and a module that
// needs only the system's libraries goes on to the loader.
TEST(PackageSign, LoadsNoModuleAsRootThatMakesTheLoaderSearchWhereOthersWrite) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("only root refuses such a module");
    REQUIRE_SANDBOX();
    const std::string dir = make_temp_dir();
    ASSERT_EQ(0, run("mkdir -m 0777 '" + dir + "/open'"));
    // Laid in a tmpfs of its own over /mnt, whose directories are root's alone.
    const std::string so = "cc -shared -fPIC -Wl,--no-as-needed -x c /dev/null -x none -o ", m = "/mnt/mods";
    const std::string lay = "mount -t tmpfs -o mode=0755 mods /mnt && mkdir -m 0755 " + m + " /mnt/theirs && " + so +
                            m + "/runpath.so -Wl,--enable-new-dtags,-rpath,'" + dir + "/open' && " + so +
                            "/mnt/theirs/libneed.so && " + so + m + "/by-path.so /mnt/theirs/libneed.so && " + so + m +
                            "/libmine.so -Wl,-soname,libmine.so && " + so + m + "/origin.so -L" + m +
                            " -lmine -Wl,--enable-new-dtags,-rpath,'\\$ORIGIN' && " + so + m +
                            "/plain.so && chown 65534 " + m + "/libmine.so /mnt/theirs /mnt/theirs/libneed.so";
    struct Case {
        const char* module;
        std::string err;
    };
    const Case cases[] = {
        {"runpath.so", "not loaded as root: its RUNPATH's " + dir + "/open is writable by group or others"},
        {"by-path.so",
         "not loaded as root: the library it needs, /mnt/theirs/libneed.so: /mnt/theirs/libneed.so is not root's"},
        {"origin.so", "not loaded as root: the library it needs, libmine.so: " + m + "/libmine.so is not root's"},
        {"plain.so", "cannot load the PKCS#11 module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const int status = run("unshare -m --propagation private sh -c \"" + lay + " && exec " +
                               target_command(UPGRADE_PACKAGE) + " key-id --pkcs11-module " + m + "/" + c.module +
                               " 'pkcs11:token=release' 2>'" + dir + "/err'\"");
        const std::string err = read_file(dir + "/err");
        EXPECT_EQ(2, status) << err;
        const bool tokens = OPENSSL_VERSION_NUMBER >= 0x30000000L;
        EXPECT_NE(std::string::npos, err.find(tokens ? c.err : "without token support")) << err;
    }
}

// The id of every key, as a list names it: the SHA-256 of the public half's
// DER form, from a ring, a public key or a private key file.
TEST(PackageSign, KeyIdNamesEachKeyAsTheListDoes) {
    const std::string dir = make_temp_dir(), key = make_signing_key(), second = make_signing_key();
    const std::string ring = dir + "/ring.pem";
    write_file(ring, read_file(key + ".pub") + read_file(second + ".pub"));
    ToolRun r = package_tool("key-id " + ring + " " + key + " " + second + ".pub");
    EXPECT_EQ(0, r.status) << r.err;
    const std::string first_id = der_id(key, ""), second_id = der_id(second, "");
    EXPECT_EQ(first_id + "  " + ring + "\n" + second_id + "  " + ring + "\n" + first_id + "  " + key + "\n" +
                  second_id + "  " + second + ".pub\n",
              r.out);
    // A private key under a passphrase, opened as encrypt opens it.
    const std::string locked = dir + "/locked.pem";
    ASSERT_EQ(0, run("openssl pkey -in '" + key + "' -aes256 -passout pass:sesame -out '" + locked + "'"));
    write_file(dir + "/pass", "sesame\n");
    r = package_tool("key-id --sign-pass file:" + dir + "/pass " + locked);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(first_id + "  " + locked + "\n", r.out);
    // A public key in DER, as a token or a key service exports one.
    const std::string der = dir + "/key.der";
    ASSERT_EQ(0, run("openssl pkey -in '" + key + "' -pubout -outform DER -out '" + der + "'"));
    r = package_tool("key-id " + der);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(first_id + "  " + der + "\n", r.out);
    // The id verify reports for the list's signing key.
    const std::string pkg = encrypted_sample(dir);
    ASSERT_EQ(0, package_tool("sign --sign-key " + key + " " + pkg).status);
    EXPECT_NE(std::string::npos, package_tool("verify --json --pubkey " + ring + " " + pkg).out.find(first_id));
    // Not a key: reported, and the rest still named.
    write_file(dir + "/notes", "not a key\n");
    r = package_tool("key-id " + dir + "/notes " + key);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(first_id + "  " + key + "\n", r.out);
    EXPECT_EQ("upgrade-package: " + dir + "/notes: not an ECDSA P-256 private key in PEM\n", r.err);
    // A key that is not there: one line, as a key of no kind yet.
    r = package_tool("key-id " + dir + "/none " + key);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(first_id + "  " + key + "\n", r.out);
    EXPECT_EQ("upgrade-package: " + dir + "/none: cannot read the key: No such file or directory\n", r.err);
}

// The package's owner, another user, swaps setup/etc for a link to a
// directory outside it, over and over, while root signs it: no list ever
// names what is outside, and no run signs a tree that moved under it.
TEST(PackageSign, ADirectorySwappedForALinkBringsNothingFromOutside) {
    const std::string dir = make_temp_dir(), pkg = encrypted_sample(dir), outside = dir + "/outside";
    const std::string key = make_signing_key();
    ASSERT_EQ(0, run("cp -a '" + pkg + "/setup/etc' '" + outside + "' && cp '" + pkg + "/setup/bin/camera-app' '" +
                     outside + "/outside-only' && ln -s '" + outside + "' '" + pkg + "/setup/link'"));
    ASSERT_EQ(0, run("chmod 0755 \"$(dirname '" + dir + "')\" '" + dir + "' && chown -Rh 65534:65534 '" + pkg +
                     "' '" + outside + "'"));
    const std::string loop = "setpriv --reuid=65534 --regid=65534 --clear-groups " + target_command(EXCHANGE_LOOP) +
                             " " + pkg + "/setup/etc " + pkg + "/setup/link";
    ASSERT_EQ(0, run("(" + loop + " & echo $! >" + dir + "/pid) >/dev/null 2>&1"));
    int leaked = 0, signed_runs = 0;
    for (int i = 0; i < 100 && leaked == 0; i++) {
        ToolRun r = package_tool("sign --replace --sign-key " + key + " " + pkg);
        const std::string list = pkg + "/" SIGNED_LIST_NAME;
        if (r.status == 0) signed_runs++;
        if (access(list.c_str(), F_OK) == 0 && read_file(list).find("outside-only") != std::string::npos)
            leaked = i + 1;
        unlink(list.c_str());
    }
    run("kill $(cat " + dir + "/pid)");
    EXPECT_EQ(0, leaked) << "a file from outside the package was signed on try " << leaked;
    // The link itself is refused, so no run signs: each one tells why.
    EXPECT_EQ(0, signed_runs);
}

// The package's owner, another user who may rename in PKG's parent,
// exchanges PKG with a link to a root's package, over and over, while root
// signs PKG: root's package is never signed, nor written into.
TEST(PackageSign, ALinkLaidAtThePackageSignsNothingElse) {
    const std::string dir = make_temp_dir(), pkg = encrypted_sample(dir), key = make_signing_key();
    const std::string roots = encrypted_sample(make_temp_dir()), link = dir + "/pkg-link";
    ASSERT_EQ(0, symlink(roots.c_str(), link.c_str()));
    ASSERT_EQ(0, run("chmod 0755 \"$(dirname '" + dir + "')\" && chown -Rh 65534:65534 '" + dir + "'"));
    const std::string loop = "setpriv --reuid=65534 --regid=65534 --clear-groups " + target_command(EXCHANGE_LOOP) +
                             " " + pkg + " " + link;
    ASSERT_EQ(0, run("(" + loop + " & echo $! >" + dir + "/pid) >/dev/null 2>&1"));
    int written = 0, refused = 0;
    for (int i = 0; i < 100 && written == 0; i++) {
        ToolRun r = package_tool("sign --replace --sign-key " + key + " " + pkg);
        if (r.err.find("link") != std::string::npos || r.err.find("replaced since") != std::string::npos) refused++;
        if (access((roots + "/" SIGNED_LIST_NAME).c_str(), F_OK) == 0) written = i + 1;
    }
    run("kill $(cat " + dir + "/pid)");
    EXPECT_EQ(0, written) << "root's package was signed on try " << written;
    EXPECT_LT(0, refused) << "the link was never met: the race did not run";
}

// The flash image's owner, another user, flips its last ciphertext byte
// back and forth through a mapping that moves its times once, before sign
// starts, while root signs with the package key: every signature sign
// gives is over bytes whose padding it checked. A signature over the other
// byte would fail verify with the key once the flipping stops.
TEST(PackageSign, SignsOnlyTheBytesItDecryptedAndChecked) {
    const std::string dir = make_temp_dir(), plain = dir + "/plain", pkg = dir + "/pkg", key = make_signing_key();
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "' && chmod -R go-w '" + plain + "'"));
    write_file(plain + "/flash.bin", pattern(size_t{32} << 20, 3));
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + plain + " " + pkg).status);
    ASSERT_EQ(0, run("chmod 0755 \"$(dirname '" + dir + "')\" '" + dir + "' && chown -R 65534:65534 '" + pkg + "'"));
    const std::string flash = pkg + "/flash.bin";
    const size_t last = read_file(flash).size() - 8 - 1;  // before the trailer
    const std::string genuine = read_file(flash);
    int signed_runs = 0, bad = 0;
    for (int i = 0; i < 40 && bad == 0; i++) {
        ASSERT_EQ(0, run("(setpriv --reuid=65534 --regid=65534 --clear-groups " + target_command(FLIP_LOOP) + " " +
                         flash + " " + std::to_string(last) + " >" + dir + "/ready & echo $! >" + dir +
                         "/pid) 2>/dev/null && for i in $(seq 100); do grep -q ready " + dir +
                         "/ready && break; sleep 0.05; done"));
        ToolRun r = package_tool("sign " + key_args() + " --sign-key " + key + " " + pkg);
        run("kill $(cat " + dir + "/pid); wait 2>/dev/null; sleep 0.05");
        write_file(flash, genuine);  // the byte the package was made with
        ASSERT_EQ(0, run("chown 65534:65534 '" + flash + "'"));
        if (r.status != 0) {
            // Root's read lease is refused while the mapping is held for writing.
            EXPECT_EQ(1, r.status) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(flash + ": open or mapped for writing by a process")) << r.err;
            continue;
        }
        signed_runs++;
        ToolRun v = package_tool("verify " + key_args() + " --pubkey " + key + ".pub " + pkg);
        if (v.status != 0) bad = i + 1;
        unlink((pkg + "/" SIGNED_LIST_NAME).c_str());
    }
    EXPECT_EQ(0, bad) << "a signature over bytes whose padding was never checked, on try " << bad;
    if (geteuid() == 0) {
        EXPECT_EQ(0, signed_runs) << "a run signed while another user had the file mapped for writing";
    }
}

// The package's owner moves a copy of its own over setup/install, which sign
// has read, while sign reads flash.bin (the run stopped there, the move
// made, the run let go on): the name leads to another inode when the list
// would be written, and nothing is signed.
TEST(PackageSign, SignsNoNameMovedSinceItWasRead) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("another user's package needs root");
    const std::string dir = make_temp_dir(), plain = dir + "/plain", pkg = dir + "/pkg", key = make_signing_key();
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "' && chmod -R go-w '" + plain + "'"));
    write_file(plain + "/flash.bin", pattern(size_t{64} << 20, 4));
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + plain + " " + pkg).status);
    ASSERT_EQ(0, run("chmod 0755 \"$(dirname '" + dir + "')\" '" + dir + "' && chown -R 65534:65534 '" + pkg + "'"));
    const std::string w = "'" + dir + "'", install = pkg + "/setup/install";
    // Tries again where sign was already past flash.bin when looked at.
    ASSERT_EQ(0, run("exec 2>/dev/null; for try in 1 2 3 4 5 6 7 8; do rm -f '" + pkg + "/" SIGNED_LIST_NAME "'; " +
                     target_command(UPGRADE_PACKAGE) + " sign " + key_args() + " --sign-key " + key + " '" + pkg +
                     "' >" + w + "/out 2>" + w + "/err & pid=$!; until ls -l /proc/$pid/fd | grep -q flash.bin; do "
                     "kill -0 $pid || break; sleep 0.001; done; kill -s STOP $pid || { wait $pid; continue; }; "
                     "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"cp -p '" + install + "' '" + install +
                     ".new' && mv '" + install + ".new' '" + install + "'\"; kill -s CONT $pid; wait $pid; echo $? >" +
                     w + "/status; break; done"));
    EXPECT_EQ("1\n", read_file(dir + "/status")) << read_file(dir + "/err");
    EXPECT_NE(std::string::npos,
              read_file(dir + "/err").find(install + ": changed while it was read: moved or replaced since; nothing signed"))
        << read_file(dir + "/err");
    EXPECT_NE(0, access((pkg + "/" SIGNED_LIST_NAME).c_str(), F_OK));
}

// The bytes to be signed are left only with their digest shown: with
// standard output unwritable, FILE goes, and the same run works again.
TEST(PackageSign, LeavesTheBytesToBeSignedOnlyWithTheirDigestShown) {
    const std::string dir = make_temp_dir(), pkg = encrypted_sample(dir), key = make_signing_key(), tbs = dir + "/tbs";
    const std::string args = "sign --to-be-signed " + tbs + " --pubkey " + key + ".pub " + pkg;
    const int status = run(target_command(UPGRADE_PACKAGE) + " " + args + " >/dev/full 2>" + dir + "/err");
    EXPECT_EQ(1, status);
    EXPECT_EQ("upgrade-package: " + tbs + ": its SHA-256 could not be written to standard output; removed\n",
              read_file(dir + "/err").substr(0, read_file(dir + "/err").find('\n') + 1));
    EXPECT_NE(0, access(tbs.c_str(), F_OK));
    ToolRun again = package_tool(args);
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(hex_sha256(read_file(tbs)) + "  " + tbs + "\n", again.out);
}

// A user who cannot read setup/ is told so, not that the package lacks its
// control files.
TEST(PackageSign, TellsWhatThisUserCannotReadAsSuch) {
    const std::string dir = make_temp_dir(), pkg = encrypted_sample(dir), key = dir + "/key.pem";
    ASSERT_EQ(0, run("cp '" + make_signing_key() + "' '" + key + "' && chmod 0644 '" + key + "' && chmod 0755 \"$(dirname '" +
                     dir + "')\" '" + dir + "' '" + pkg + "' && chmod 0700 '" + pkg + "/setup'"));
    const int status = run("setpriv --reuid=65534 --regid=65534 --clear-groups " + target_command(UPGRADE_PACKAGE) +
                           " sign --sign-key " + key + " " + pkg + " 2>" + dir + "/err");
    EXPECT_EQ(1, status);
    EXPECT_EQ("upgrade-package: " + pkg + "/setup/install: cannot be read: Permission denied\n", read_file(dir + "/err"));
}

// FILE and SIG are never waited for, yet pipes from the shell are read to
// their end.
TEST(PackageSign, AttachesThroughPipesFromTheShell) {
    const std::string dir = make_temp_dir(), pkg = encrypted_sample(dir), key = make_signing_key(), tbs = dir + "/tbs";
    ASSERT_EQ(0, package_tool("sign --to-be-signed " + tbs + " --pubkey " + key + ".pub " + pkg).status);
    ASSERT_EQ(0, run("openssl dgst -sha256 -sign '" + key + "' -out '" + dir + "/sig' '" + tbs + "'"));
    const int status = run("bash -c \"" + target_command(UPGRADE_PACKAGE) + " sign --to-be-signed <(sleep 0.2; cat '" +
                           tbs + "') --signature <(cat '" + dir + "/sig') --pubkey '" + key + ".pub' '" + pkg +
                           "'\" >" + dir + "/out 2>&1");
    EXPECT_EQ(0, status) << read_file(dir + "/out");
    EXPECT_EQ(read_file(tbs), read_file(pkg + "/" SIGNED_LIST_NAME).substr(0, read_file(tbs).size()));
}
