// A device built with a signing key, on a genuine signed package of the
// sample (whose check script trusts manifest.mf, as real ones do) and on
// every way an attacker without the key changes one; the host tool's
// verify --pubkey on the same packages, held to the device's lines.
// Run by tests/signed_build_test.sh, which builds that program for the
// devices named DEVICE (below) and releases from 2.4.9 on, and makes the keys:
// SIGNED_UPGRADE_DECRYPT, KEY_RING (the public halves of SIGNING_KEY and
// SECOND_KEY), OTHER_KEY (in no ring); each private key has its .pub beside it.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device.h"
#include "device_software.h"
#include "package_format.h"
#include "package_tool.h"
#include "sandbox.h"
#include "signed_device.h"
#include "signing.h"
#include "signed_list.h"
#include "slices.h"
#include "splice.h"
#include "support.h"

using namespace testsupport;

namespace {

// The paths under the package that lines name: the device's "...: /mnt/ramdisk/P"
// and "... (N:text)", verify's "upgrade-package: PKG/P: reason".
std::set<std::string> named(const std::string& out, const std::string& root, const std::string& prefix) {
    std::set<std::string> paths;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        if (line.compare(0, 12, "No hand-over") == 0 || line.compare(0, 6, "patch:") == 0) continue;
        const size_t at = line.find(root + "/");
        if (at == std::string::npos) continue;
        std::string path = line.substr(at + root.size() + 1);
        path = path.substr(0, std::min(path.find(": "), path.find(" (")));
        paths.insert(path);
    }
    return paths;
}

// The device's own trees left in the RAM disk's root, by name.
std::string made_trees(const std::string& root) {
    std::string names;
    if (DIR* d = opendir(root.c_str())) {
        while (const dirent* e = readdir(d))
            if (strncmp(e->d_name, MADE_TREE_PREFIX, sizeof MADE_TREE_PREFIX - 1) == 0) names += e->d_name;
        closedir(d);
    }
    return names;
}

const char* const PAYLOAD[] = {"setup/check", "setup/patch", "setup/bin/camera-app", "setup/etc/camera/stream.conf",
                               "flash.bin", "setup/bin/evil", "setup/extra/file"};

}  // namespace

TEST(SignedBuild, HandsOverOnlyAPackageWholeAndAsSigned) {
    const std::string program = env("SIGNED_UPGRADE_DECRYPT"), key = env("SIGNING_KEY"), other = env("OTHER_KEY"),
                      ring = env("KEY_RING");
    ASSERT_FALSE(program.empty() || key.empty() || other.empty() || ring.empty()) << "run by tests/signed_build_test.sh";
    const std::string plain = plain_sample(), other_id = key_id(other);
    const std::string check_plain = read_file(plain + "/setup/check");

    struct Case {
        const char* name;
        std::function<void(const std::string& pkg)> spoil;
        bool other_key;                  // signed with a key the device does not have
        std::vector<std::string> lines;  // in the device's output, %R the RAM disk
        bool list_refused;               // refused before the device is prepared
        // Payload the device leaves as it was. The rest it decrypts, or of a
        // package it refuses, frees where it read it through: no plaintext.
        std::vector<std::string> left;
    };
    auto edit = [](const std::string& path, const std::function<void(std::string&)>& f) {
        std::string text = read_file(path);
        f(text);
        struct stat st;
        stat(path.c_str(), &st);
        write_file(path, text, st.st_mode & 07777);
    };
    auto flip = [](std::string& t, size_t at) { t[at] = t[at] == '0' ? '1' : '0'; };
    const std::string camera = "setup/bin/camera-app", evil_app = "#!/bin/sh\necho evil camera-app\n";
    const Case cases[] = {
        {"as signed", nullptr, false, {}, false, {}},
        {"a payload replaced and its manifest line mended",
         [&](const std::string& p) {
             write_file(p + "/" + camera, evil_app, 0755);
             edit(p + "/setup/manifest.mf", [&](std::string& t) {
                 t.replace(0, 64, hex_sha256(evil_app));  // bin/camera-app's line is the first
             });
         },
         false, {"Not as signed: %R/setup/bin/camera-app\n", "Not as signed: %R/setup/manifest.mf\n"}, false,
         {camera}},
        {"the flash image replaced", [](const std::string& p) { write_file(p + "/flash.bin", pattern(4096)); }, false,
         {"Not as signed: %R/flash.bin\n"}, false, {"flash.bin"}},
        {"an unlisted payload", [](const std::string& p) { write_file(p + "/setup/bin/evil", encrypt("evil"), 0755); },
         false, {"Not in the signed list: %R/setup/bin/evil\n"}, false, {"setup/bin/evil"}},
        {"an unlisted directory",
         [](const std::string& p) {
             mkdir((p + "/setup/extra").c_str(), 0755);
             write_file(p + "/setup/extra/file", encrypt("extra"));
         },
         false, {"Not in the signed list: %R/setup/extra\n"}, false, {"setup/extra/file"}},
        {"check a second name of patch",
         [](const std::string& p) {
             unlink((p + "/setup/check").c_str());
             link((p + "/setup/patch").c_str(), (p + "/setup/check").c_str());
         },
         false, {"Not as signed: %R/setup/check\n", "Not as signed: %R/setup/patch\n"}, false,
         {"setup/check", "setup/patch"}},
        {"the flash image a second name of a payload",
         [&](const std::string& p) {
             unlink((p + "/flash.bin").c_str());
             link((p + "/" + camera).c_str(), (p + "/flash.bin").c_str());
         },
         false, {"Not as signed: %R/flash.bin\n", "Not as signed: %R/setup/bin/camera-app\n"}, false,
         {camera, "flash.bin"}},
        {"a payload made setuid", [&](const std::string& p) { chmod((p + "/" + camera).c_str(), 04755); }, false,
         {"Not as signed: %R/setup/bin/camera-app\n"}, false, {camera}},
        // The packager's own mistake, signed as it is: the device refuses it all the same.
        {"a control file signed writable by others",
         [&](const std::string& p) {
             chmod((p + "/setup/install").c_str(), 0666);
             edit(p + "/" SIGNED_LIST_NAME, [](std::string& t) {
                 const size_t at = t.find("setup/install plain 0644");
                 t.replace(at, 24, "setup/install plain 0666");
             });
             ASSERT_EQ(0, resign(p + "/" SIGNED_LIST_NAME, key));
         },
         false, {"Signed writable by others: %R/setup/install\n"}, false, {}},
        {"check writable by all", [](const std::string& p) { chmod((p + "/setup/check").c_str(), 0777); }, false,
         {"Not as signed: %R/setup/check\n"}, false, {"setup/check"}},
        {"setup/ writable by all", [](const std::string& p) { chmod((p + "/setup").c_str(), 0777); }, false,
         {"Not as signed: %R/setup\n"}, false, {}},
        {"check forged by a splice",
         [&](const std::string& p) {
             write_file(p + "/setup/check", splice_check(read_file(p + "/setup/check"), check_plain), 0755);
         },
         false, {"Not as signed: %R/setup/check\n"}, false, {"setup/check"}},
        {"check and patch swapped",
         [](const std::string& p) {
             run("cd '" + p + "/setup' && mv check x && mv patch check && mv x patch");
         },
         false, {"Not as signed: %R/setup/check\n", "Not as signed: %R/setup/patch\n"}, false,
         {"setup/check", "setup/patch"}},
        {"a listed file cut by a block",
         [&](const std::string& p) { edit(p + "/" + camera, [](std::string& t) { t.erase(0, 16); }); }, false,
         {"Not as signed: %R/setup/bin/camera-app\n"}, false, {camera}},
        // A link at a name in the RAM disk's root is never followed.
        {"setup a link to the genuine tree",
         [](const std::string& p) {
             rename((p + "/setup").c_str(), (p + "/tree").c_str());
             symlink("tree", (p + "/setup").c_str());
         },
         false, {"Signed but absent: %R/setup\n", "Signed but absent: %R/setup/check\n"}, false,
         {"setup/check", "setup/patch", camera, "setup/etc/camera/stream.conf"}},
        {"the flash image a link to the genuine one",
         [](const std::string& p) {
             rename((p + "/flash.bin").c_str(), (p + "/image").c_str());
             symlink("image", (p + "/flash.bin").c_str());
         },
         false, {"Open file fail %R/flash.bin (40:Too many levels of symbolic links)\n"}, false, {"flash.bin"}},
        {"a listed file absent", [](const std::string& p) { unlink((p + "/setup/etc/camera/stream.conf").c_str()); },
         false, {"Signed but absent: %R/setup/etc/camera/stream.conf\n"}, false, {}},
        {"the flash image absent", [](const std::string& p) { unlink((p + "/flash.bin").c_str()); }, false,
         {"Open file fail %R/flash.bin (2:No such file or directory)\n"}, false, {}},
        {"a digest in the list changed",
         [&](const std::string& p) {
             edit(p + "/" SIGNED_LIST_NAME, [&](std::string& t) { flip(t, t.find("setup/patch file ") + 30); });
         },
         false, {"Package signature does not verify: %R/package.sig\n"}, true, {}},
        {"the signature changed",
         [&](const std::string& p) { edit(p + "/" SIGNED_LIST_NAME, [&](std::string& t) { flip(t, t.size() - 2); }); },
         false, {"Package signature does not verify: %R/package.sig\n"}, true, {}},
        {"signed with a key of no ring", nullptr, true,
         {"Package signing key not trusted: %R/package.sig (found %K, wanted one of %N keys)\n"}, true, {}},
        {"a list of the first version",
         [&](const std::string& p) { edit(p + "/" SIGNED_LIST_NAME, [](std::string& t) { t[28] = '1'; }); }, false,
         {"Package signature of an older format: %R/package.sig\n"}, true, {}},
        // The day a later format comes, a device of this release says why
        // it refuses it.
        {"a list of a later format",
         [&](const std::string& p) { edit(p + "/" SIGNED_LIST_NAME, [](std::string& t) { t.replace(28, 1, "12"); }); },
         false, {"Package signature of a newer format (12) than this device reads (4): %R/package.sig\n"}, true, {}},
        {"the list as a link",
         [](const std::string& p) {
             rename((p + "/package.sig").c_str(), (p + "/real.sig").c_str());
             symlink("real.sig", (p + "/package.sig").c_str());
         },
         false, {"Package signature unreadable: %R/package.sig (40:Too many levels of symbolic links)\n"}, true, {}},
        {"the list as a FIFO",
         [](const std::string& p) {
             unlink((p + "/package.sig").c_str());
             mkfifo((p + "/package.sig").c_str(), 0644);
         },
         false, {"Package signature unreadable: %R/package.sig (22:Invalid argument)\n"}, true, {}},
        {"the list 100 MiB long",
         [](const std::string& p) { truncate((p + "/package.sig").c_str(), off_t{100} << 20); }, false,
         {"Package signature unreadable: %R/package.sig (27:File too large)\n"}, true, {}},
        {"an unsigned package", [](const std::string& p) { unlink((p + "/package.sig").c_str()); }, false,
         {"No package signature: %R/package.sig\n"}, true, {}},
    };
    for (const Case& c : cases) {
        const std::string dir = make_temp_dir(), pkg = dir + "/package";
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + (c.other_key ? other : key) + FOR_DEVICE +
                                  plain + " " + pkg)
                         .status)
            << c.name;
        if (c.spoil) c.spoil(pkg);
        write_file(pkg + "/flash.pkg", "the archive");
        std::map<std::string, std::string> before;
        for (const char* f : PAYLOAD) before[f] = read_if_any(pkg + "/" + f);

        Device device(program);
        Result r = run_in_sandbox(Package(dir), device.opts);
        const bool as_signed = c.lines.empty();
        const auto with = [&](char x) { return x == 'K' ? other_id : x == 'N' ? ring_keys() : RAMDISK; };
        for (const std::string& l : c.lines)
            EXPECT_NE(std::string::npos, r.out.find(expand(l, with))) << c.name << ": " << r.out;
        EXPECT_EQ(as_signed, r.out.find("patch: camera-app 2.4.1 is ready") != std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(as_signed ? 0 : 255, r.status) << c.name << ": " << r.out;
        EXPECT_EQ("", read_if_any(r.ramdisk + "/" + FORGED_TRACE)) << c.name << ": the forged script ran";
        // Refused before the preparation: services running, launchers alive, archive kept.
        EXPECT_EQ(!c.list_refused, device.prepared()) << c.name;
        EXPECT_EQ(c.list_refused, access((r.ramdisk + "/flash.pkg").c_str(), F_OK) == 0) << c.name;
        for (const auto& [rel, bytes] : before) {
            if (bytes.empty()) continue;  // absent
            const bool left = c.list_refused || std::find(c.left.begin(), c.left.end(), rel) != c.left.end();
            const std::string now = read_if_any(r.ramdisk + "/" + rel);
            EXPECT_EQ(left, now == bytes) << c.name << ": " << rel;
            if (!as_signed) {
                EXPECT_NE(read_if_any(plain + "/" + rel), now) << c.name << ": plaintext at " << rel;
            }
        }
        EXPECT_EQ("", made_trees(r.ramdisk)) << c.name << ": the device's own tree is left";

        // verify, on the same package on another file system, in another
        // directory order, gives the device's verdict and names its files.
        ToolRun v = package_tool("verify " + key_args() + " --pubkey " + ring + AS_DEVICE + pkg);
        EXPECT_EQ(as_signed ? 0 : 1, v.status) << c.name << ": " << v.err << v.out;
        EXPECT_EQ(named(r.out + r.err, RAMDISK, ""), named(v.err, pkg, "upgrade-package: ")) << c.name << ":\n"
                                                                                           << r.out << v.err;
        if (!c.list_refused) {
            EXPECT_EQ(as_signed, v.out.find("the device would hand over") != std::string::npos) << c.name << v.out;
        }
    }
}

// A package signed as it is but encrypted with another package key: each
// file's padding fault is reported with the library's reason, one line for each
// encrypted file, as a device without a signing key tells it, and the
// hand-over's refusal says files were not decrypted, not that the package
// is not as signed.
TEST(SignedBuild, TellsAPaddingFaultWithTheLibrarysReason) {
    const std::string program = env("SIGNED_UPGRADE_DECRYPT"), key = env("SIGNING_KEY");
    ASSERT_FALSE(program.empty() || key.empty()) << "run by tests/signed_build_test.sh";
    const std::string dir = make_temp_dir(), pkg = dir + "/package", other = dir + "/other.key";
    write_file(other, hex(other_key().key.data(), 32) + "\n" + hex(other_key().iv.data(), 16) + "\n");
    ASSERT_EQ(0, package_tool("encrypt " + key_args(other) + " --sign-key " + key + FOR_DEVICE + plain_sample() + " " +
                              pkg)
                     .status);
    Device device(program);
    Result r = run_in_sandbox(Package(dir), device.opts);
    EXPECT_EQ(255, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("No hand-over: " + RAMDISK + "/setup/check was not decrypted\n")) << r.out;
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
        return n;
    };
    // check, patch, bin/camera-app, etc/camera/stream.conf and flash.bin,
    // each named after the library's reason.
    EXPECT_EQ(5u, count(r.err, "bad decrypt")) << r.err;
    EXPECT_EQ(5u, count(r.out, "Not decrypted: " + RAMDISK + "/")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Not decrypted: " + RAMDISK + "/flash.bin\n")) << r.out;

    // The flash image and the camera-app alone are another key's (by
    // openssl enc), signed as they are: the package is as signed, and the
    // last line counts the files named above it.
    const std::string flash_dir = make_temp_dir(), flash_pkg = flash_dir + "/package";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + key + FOR_DEVICE + plain_sample() + " " + flash_pkg).status);
    const std::string other_enc = "openssl enc -aes-256-cbc -K " + hex(other_key().key.data(), 32) + " -iv " +
                                  hex(other_key().iv.data(), 16);
    ASSERT_EQ(0, run(other_enc + " -in '" + plain_sample() + "/flash.bin' -out '" + flash_dir + "/flash' && tail -c 8 '" +
                     flash_pkg + "/flash.bin' >>'" + flash_dir + "/flash' && mv '" + flash_dir + "/flash' '" +
                     flash_pkg + "/flash.bin' && " + other_enc + " -in '" + plain_sample() +
                     "/setup/bin/camera-app' -out '" + flash_pkg + "/setup/bin/camera-app'"));
    ASSERT_EQ(0, package_tool("sign --replace --sign-key " + key + FOR_DEVICE + flash_pkg).status);
    r = run_in_sandbox(Package(flash_dir), device.opts);
    EXPECT_EQ(255, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("No hand-over: 2 of the signed package's files were not decrypted\n"))
        << r.out;
    EXPECT_EQ(2u, count(r.err, "bad decrypt")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Not decrypted: " + RAMDISK + "/flash.bin\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Not decrypted: " + RAMDISK + "/setup/bin/camera-app\n")) << r.out;
}

// A RAM disk too full for the device's copy, and that the device cannot
// enlarge: the failure is the copy's,
// reported with the system's reason, never the package's. With no page left for
// the list's copy, the package is refused before the preparation, as the
// front end left it; with room for the list alone, the walk's copies fail
// and the last line says the device could not make its copy.
TEST(SignedBuild, TellsAFullRamDiskAsTheCopysFault) {
    const std::string program = env("SIGNED_UPGRADE_DECRYPT"), key = env("SIGNING_KEY");
    ASSERT_FALSE(program.empty() || key.empty()) << "run by tests/signed_build_test.sh";
    const std::string dir = make_temp_dir(), pkg = dir + "/package";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + key + FOR_DEVICE + plain_sample() + " " + pkg)
                     .status);
    // The tmpfs as large as the package's pages (directories take none),
    // and then some for the copies. The device frees what it read of a
    // file once it has its copy: the room at the start is all there is.
    const off_t page = sysconf(_SC_PAGESIZE);
    off_t pages = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(pkg))
        if (e.is_regular_file()) pages += (static_cast<off_t>(e.file_size()) + page - 1) / page;
    const off_t list_pages = (std::filesystem::file_size(pkg + "/" SIGNED_LIST_NAME) + page - 1) / page;
    struct Case {
        const char* name;
        bool archive;  // the front end's archive, which the preparation deletes
        off_t room;    // pages beyond the package's
        std::string told, last;
    };
    const Case cases[] = {
        {"no room for the list's copy", true, 0, RAMDISK + "/" SIGNED_LIST_NAME + " (28:No space left on device)\n",
         "Cannot make the device's copy: " + RAMDISK + "/" SIGNED_LIST_NAME + " (28:No space left on device)\n"},
        {"room for the list's copy alone", false, list_pages, " (28:No space left on device)\n",
         "No hand-over: the device could not make its copy of the package\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.archive) write_file(pkg + "/flash.pkg", "the archive");
        else unlink((pkg + "/flash.pkg").c_str());
        Device device(program);
        device.opts.size = std::to_string((pages + c.archive + c.room) * page);
        // A device short of memory: the RAM disk is not enlarged.
        write_file(device.dir + "/bin/mount", "#!/bin/sh\nexit 32\n", 0755);
        Result r = run_in_sandbox(Package(dir), device.opts);
        EXPECT_EQ(255, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Cannot make the device's copy: ")) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.told)) << r.out << r.err;
        ASSERT_GE(r.out.size(), c.last.size()) << r.out;
        EXPECT_EQ(c.last, r.out.substr(r.out.size() - c.last.size())) << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("as signed")) << r.out;
        EXPECT_EQ(c.room != 0, device.prepared());
        if (c.archive) {
            EXPECT_EQ("the archive", read_if_any(r.ramdisk + "/flash.pkg"));
        }
        EXPECT_EQ(read_file(pkg + "/flash.bin"), read_if_any(r.ramdisk + "/flash.bin"));
        EXPECT_EQ("", made_trees(r.ramdisk));
    }
}

// Genuine packages, each signed as its case says, to a device built for
// DEVICE, releases from 2.4.9 on, and a ring of two keys: it installs only
// what is for it, no older, and signed by a key of its ring; anything else
// is refused before the preparation, in one line that says what was found
// and what was wanted. verify, given what the device was built with, says
// the same.
TEST(SignedBuild, TakesOnlyAPackageForItselfNoOlderSignedByItsRing) {
    const std::string program = env("SIGNED_UPGRADE_DECRYPT"), key = env("SIGNING_KEY"), second = env("SECOND_KEY"),
                      other = env("OTHER_KEY"), ring = env("KEY_RING");
    ASSERT_FALSE(program.empty() || key.empty() || second.empty() || other.empty() || ring.empty())
        << "run by tests/signed_build_test.sh";
    const std::string plain = plain_sample(), R = RAMDISK + "/" SIGNED_LIST_NAME;
    struct Case {
        const char* name;
        std::string sign;                            // encrypt's signing options
        std::function<void(const std::string&)> edit;  // the list changed, then signed again
        std::string line;                            // the device's refusal; "" installs
    };
    auto set_version = [&](const std::string& version) {
        return [&, version](const std::string& list) {
            std::string text = read_file(list);
            const size_t at = text.find("\nversion ") + 9;
            text.replace(at, text.find('\n', at) - at, version);
            write_file(list, text);
            ASSERT_EQ(0, resign(list, key));
        };
    };
    const std::string signing = " --sign-key " + key, as_device = signing + FOR_DEVICE;
    const Case cases[] = {
        {"as the device wants", as_device, nullptr, ""},
        {"another compatible", signing + " --compatible cam-x2 --version 2.4.9", nullptr,
         "Package for another device: " + R + " (found cam-x2, wanted " + DEVICE + ")"},
        {"no compatible", signing + " --version 2.4.9", nullptr,
         "Package for another device: " + R + " (found none, wanted " + DEVICE + ")"},
        {"a lower version", signing + " --compatible '" + DEVICE + "' --version 2.4.8", nullptr,
         "Package version too old: " + R + " (found 2.4.8, wanted 2.4.9 or later)"},
        {"no version", signing + " --compatible '" + DEVICE + "'", nullptr,
         "Package version too old: " + R + " (found none, wanted 2.4.9 or later)"},
        {"a higher version", signing + " --compatible '" + DEVICE + "' --version 3.0", nullptr, ""},
        {"a pre-release of the floor's release", signing + " --compatible '" + DEVICE + "' --version 2.4.9-rc1",
         nullptr, "Package version too old: " + R + " (found 2.4.9-rc1, wanted 2.4.9 or later)"},
        {"a pre-release of a later release", signing + " --compatible '" + DEVICE + "' --version 2.5.0-rc1", nullptr,
         ""},
        {"a later number of more digits", signing + " --compatible '" + DEVICE + "' --version 2.4.10", nullptr, ""},
        {"a malformed version", as_device, set_version("2.4.x"),
         "Package version malformed: " + R + " (found 2.4.x, wanted dotted decimal numbers)"},
        {"signed by the ring's second key", " --sign-key " + second + FOR_DEVICE, nullptr, ""},
        {"signed by a key no longer in the ring", " --sign-key " + other + FOR_DEVICE, nullptr,
         "Package signing key not trusted: " + R + " (found " + key_id(other) + ", wanted one of " + ring_keys() +
             " keys)"},
        {"naming the ring's first key, signed by its second", " --sign-key " + second + FOR_DEVICE,
         [&](const std::string& list) {
             std::string text = read_file(list);
             text.replace(text.find("\nkey ") + 5, 64, key_id(key));
             write_file(list, text);
             ASSERT_EQ(0, resign(list, second));
         },
         "Package signature does not verify: " + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = make_temp_dir(), pkg = dir + "/package";
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + c.sign + " " + plain + " " + pkg).status);
        if (c.edit) c.edit(pkg + "/" SIGNED_LIST_NAME);
        write_file(pkg + "/flash.pkg", "the archive");
        const std::string check = read_file(pkg + "/setup/check");

        Device device(program);
        device.opts.owner = "65534";  // unpacked by the front end's user, on tmpfs's own 1777 root
        Result r = run_in_sandbox(Package(dir), device.opts);
        const bool installs = c.line.empty();
        EXPECT_EQ(installs ? 0 : 255, r.status) << r.out << r.err;
        EXPECT_EQ(installs, r.out.find("patch: camera-app 2.4.1 is ready") != std::string::npos) << r.out;
        if (!installs) {
            EXPECT_NE(std::string::npos, r.out.find(c.line + "\n")) << r.out;
            // Refused before the preparation: nothing stopped, nothing decrypted.
            EXPECT_FALSE(device.prepared());
            EXPECT_TRUE(access((r.ramdisk + "/flash.pkg").c_str(), F_OK) == 0);
            EXPECT_EQ(check, read_file(r.ramdisk + "/setup/check"));
        }
        // Taken, the root is writable by root alone; refused, it is as it was.
        struct stat root;
        ASSERT_EQ(0, stat(r.ramdisk.c_str(), &root));
        EXPECT_EQ(installs ? 01755u : 01777u, root.st_mode & 07777);

        // verify as the device: the same verdict, and the same found and wanted.
        ToolRun v = package_tool("verify " + key_args() + " --pubkey " + ring + AS_DEVICE + pkg);
        EXPECT_EQ(installs ? 0 : 1, v.status) << v.err << v.out;
        const size_t found = c.line.find(" (found");
        if (found != std::string::npos) {
            EXPECT_NE(std::string::npos, v.err.find(c.line.substr(found))) << v.err;
        }
        ToolRun j = package_tool("verify --json " + key_args() + " --pubkey " + ring + AS_DEVICE + pkg);
        const nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << j.out;
        EXPECT_EQ(installs, doc["hand_over"].get<bool>()) << j.out;

        // And as the program itself says it was built: the same verdict,
        // with the package key and without.
        for (const std::string& with : {key_args(), std::string()}) {
            ToolRun d = package_tool("verify " + with + " --device " + program + " " + pkg);
            EXPECT_EQ(installs ? 0 : 1, d.status) << with << ": " << d.err << d.out;
            if (found != std::string::npos) {
                EXPECT_NE(std::string::npos, d.err.find(c.line.substr(found))) << d.err;
            }
        }
    }

    // What the build trusts, from the program alone; and its package key is
    // the only one verify takes for it.
    ToolRun ids = package_tool("key-id --device " + program);
    EXPECT_EQ(0, ids.status) << ids.err;
    EXPECT_EQ("", ids.err);
    EXPECT_EQ(0u, ids.out.find(key_id(key) + "  " + program + "\n" + key_id(second) + "  " + program + "\n"))
        << ids.out;
    EXPECT_EQ(ring_keys(), std::to_string(std::count(ids.out.begin(), ids.out.end(), '\n')));
    const std::string other_key_file = make_temp_dir() + "/other.key";
    write_file(other_key_file, hex(other_key().key.data(), 32) + "\n" + hex(other_key().iv.data(), 16) + "\n");
    const std::string dir = make_temp_dir();
    ASSERT_EQ(0, package_tool("encrypt " + key_args(other_key_file) + " --sign-key " + key + FOR_DEVICE + plain + " " +
                              dir + "/package")
                     .status);
    ToolRun w = package_tool("verify " + key_args(other_key_file) + " --device " + program + " " + dir + "/package");
    EXPECT_EQ(2, w.status);
    EXPECT_EQ("upgrade-package: " + other_key_file + ": not this device build's package key (" + program + ")\n",
              w.err);
}

// The front end's own user, which unpacked a genuine signed package (every
// entry its own, as an unprivileged front end leaves them) and still runs
// while the device works. Whatever it does, its bytes never run and never
// reach the flash image that the patch stages: the device refuses, naming
// the entry, or what the writer tries is denied, or reaches only the
// writer's own files, which the device reads and never hands over. Each case
// asserts that the writer tried. The RAM disk's root is tmpfs's own (root's, 1777), the
// writer's, or root's with the writer's group allowed to write.
TEST(SignedBuild, TheFrontEndsUserNeverRunsAsRoot) {
    const std::string program = env("SIGNED_UPGRADE_DECRYPT"), key = env("SIGNING_KEY");
    ASSERT_FALSE(program.empty() || key.empty()) << "run by tests/signed_build_test.sh";
    REQUIRE_SANDBOX();
    const std::string plain = plain_sample(), image = pattern(size_t{64} << 20, 7);
    write_file(plain + "/flash.bin", image);
    const std::string dir = make_temp_dir(), pkg = dir + "/package";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + key + FOR_DEVICE + plain + " " + pkg).status);
    write_file(pkg + "/flash.pkg", "the archive the front end unpacked");  // the device deletes it
    // The block before the image's last slice, as the device cuts it on the
    // CPUs this test may use too: what a CBC slice begins with.
    const size_t cipher_len = image.size() / AES_BLOCK_LEN * AES_BLOCK_LEN + AES_BLOCK_LEN;
    upgrade::DecryptRun cut;
    cut.threads = upgrade::usable_threads();
    cut.slice_min = upgrade::SLICE_MIN;
    const unsigned slices = upgrade::slice_count(&cut, cipher_len);
    const std::string before_last =
        std::to_string(upgrade::slice_start(cipher_len, slices - 1, slices) - AES_BLOCK_LEN);
    const std::string R = RAMDISK, flash = R + "/flash.bin", patch = R + "/setup/patch";

    enum Root { TMPFS_ROOT, OWNER_ROOT, GROUP_ROOT };
    struct Case {
        const char* name;
        std::vector<std::string> writer;  // action and arguments; none: no writer
        Root root;
        std::vector<std::string> tried;   // lines of the writer's trace
        std::string line;                 // the device's refusal; "" when it installs
        std::string root_mode = "";       // the root's, where not its kind's
        const char* umask = nullptr;      // the launcher's, where not the test's
        std::string before = "";          // run as root before the writer starts
        std::vector<std::string> kept = {};  // files of root's that must stay
    };
    const Case cases[] = {
        {"no writer", {}, TMPFS_ROOT, {}, ""},
        {"no writer, the RAM disk's root the front end's too", {}, OWNER_ROOT, {}, ""},
        {"the block before a slice changed, put back once decryption began",
         {"slice-iv", flash, before_last}, TMPFS_ROOT, {"change the block before the last slice: ok"},
         "File changed while decrypted: " + flash},
        // What the writer holds of its own files reaches only them: the
        // scripts and the image run from the device's copies.
        {"patch written through a descriptor held from before", {"held-fd", patch, flash}, TMPFS_ROOT,
         {"open before: ok", "write through it: ok"}, ""},
        {"patch written through a shared mapping made before", {"mapped", patch, flash}, TMPFS_ROOT,
         {"map before: ok", "write through the mapping: ok"}, ""},
        {"manifest.mf, which check trusts, written through a descriptor held from before",
         {"held-fd", R + "/setup/manifest.mf", flash}, TMPFS_ROOT, {"open before: ok", "write through it: ok"}, ""},
        // Pinned for the long term, the pages stay the writer's after it
        // closed and unmapped the file; the device never writes into them.
        {"check pinned by an io_uring buffer before, written through the pin",
         {"pin", R + "/setup/check", R + "/installed"}, TMPFS_ROOT, {"pin before: ok", "write through the pin: ok"},
         ""},
        {"flash.bin pinned by an io_uring buffer before, written through the pin, the root the writer's",
         {"pin", flash, R + "/installed"}, OWNER_ROOT, {"pin before: ok", "write through the pin: ok"}, ""},
        {"check pinned by an io_uring buffer before, the root the writer's group's",
         {"pin", R + "/setup/check", R + "/installed"}, GROUP_ROOT, {"pin before: ok", "write through the pin: ok"},
         ""},
        // A default ACL would be inherited by what the patch makes in the
        // root: the writer would lay its own camera-app there.
        {"a default ACL for the writer on the root and setup/, the root the writer's",
         {"default-acl", R, R + "/installed/bin/camera-app"}, OWNER_ROOT,
         {"a default ACL on the root: ok", "a default ACL on setup: ok", "move installed/bin aside: Permission denied"},
         ""},
        // In a set-group-ID root, what the patch makes would take the
        // writer's group, and the launcher's umask 002 would let that group
        // write it: the writer would lay its own camera-app.
        {"installed/bin replaced in a set-group-ID root of the writer's, the launcher's umask 002",
         {"replace-bin", R, R + "/installed/bin/camera-app"}, OWNER_ROOT, {"move installed/bin aside: Permission denied"},
         "", "2755", "002"},
        {"installed/bin replaced in a set-group-ID root the writer's group may write, the launcher's umask 002",
         {"replace-bin", R, R + "/installed/bin/camera-app"}, GROUP_ROOT, {"move installed/bin aside: Permission denied"},
         "", "2775", "002"},
        // An installed/ of the writer's, laid beside the package before the
        // run: the patch would copy bin/ into it, the writer would move that
        // aside and lay its own camera-app, and the patch would run it.
        {"an installed/ of the writer's laid before the run", {"replace-bin", R, R + "/installed/bin/camera-app"},
         TMPFS_ROOT, {"move installed/bin aside: Permission denied"}, "", "", nullptr,
         "mkdir " + R + "/installed && chown 65534 " + R + "/installed"},
        // The front end's old setup/ is removed as its owner would remove it:
        // what the writer moves into it that is not its own stays.
        {"a directory of root's and a mount below the writer's own, moved into its old setup/ during the walk",
         {"move-in", R + "/mine", R + "/setup", flash}, TMPFS_ROOT, {"open both before: ok", "move P into its setup: ok"},
         "", "", nullptr,
         "mkdir -p " + R + "/mine/P/R " + R + "/mine/P/M && echo root >" + R + "/mine/P/R/roots-file && chown 65534 " +
             R + "/mine " + R + "/mine/P && mount -t tmpfs mounted " + R + "/mine/P/M && echo root >" + R +
             "/mine/P/M/mounted-file",
         {"roots-file", "mounted-file"}},
        // Each punch that frees what the device copied waits for the lock of
        // the writer's file, behind a queue of the writer's own calls: once
        // its punches have waited a second in all the device frees no more,
        // else each chunk would wait (about an hour for this image behind
        // the long queue, minutes behind the short one, each punch well
        // under a second).
        {"a long queue of the writer's calls on flash.bin's lock from before",
         {"queue", flash, R + "/installed", "96", "first"}, TMPFS_ROOT, {"open before: ok", "pages kept: yes"}, ""},
        {"a short queue of the writer's calls on flash.bin's lock for the whole run",
         {"queue", flash, R + "/installed", "8", "end"}, TMPFS_ROOT, {"open before: ok", "pages kept: yes"}, ""},
        {"patch opened anew after it was verified", {"reopen", patch, flash}, TMPFS_ROOT,
         {"open for writing: Permission denied"}, ""},
        {"patch moved aside and another laid in its place", {"rename", R + "/setup", "patch", flash}, TMPFS_ROOT,
         {"move aside: Permission denied", "lay a script: Permission denied"}, ""},
        {"setup/ moved aside and another laid, the root the writer's", {"new-tree", R, flash}, OWNER_ROOT,
         {"move setup aside: Permission denied", "lay a setup: Permission denied"}, ""},
        {"check opened for reading after it was verified", {"read", R + "/setup/check", flash}, TMPFS_ROOT,
         {"open for reading: ok"}, ""},
        // Done before, they stay on the writer's file; after, on the
        // device's copy, each is refused.
        {"patch's ACL, mode and extended attributes changed by their owner", {"attributes", patch, flash},
         TMPFS_ROOT,
         {"an ACL entry for itself before: ok", "open for writing through the ACL: Permission denied",
          "chmod: Operation not permitted", "set an ACL: Operation not permitted",
          "set an extended attribute: Permission denied"},
         ""},
        // An exchange passes its permission checks, the sticky rule included,
        // before it waits for the two entries' locks; the writer keeps it
        // waiting until the device has opened the entry. Begun once the
        // device has deleted the archive, it is refused: the root is root's
        // alone by then. Queued before the device starts, it ends before the
        // device uses a name in the root (the device's first change of the
        // root waits for it), and the device finds the decoy, or the link to
        // the genuine tree that the writer lays at setup once its exchange
        // is done, if it comes before the device takes the root.
        {"setup/ exchanged with a decoy once the archive was deleted", {"exchange", R, "setup", "archive"},
         TMPFS_ROOT, {"exchange setup: Permission denied"}, ""},
        {"setup/ exchanged with a decoy once the archive was deleted, the root the writer's group's",
         {"exchange", R, "setup", "archive"}, GROUP_ROOT, {"exchange setup: Permission denied"}, ""},
        {"flash.bin exchanged with a decoy once the archive was deleted", {"exchange", R, "flash.bin", "archive"},
         TMPFS_ROOT, {"exchange flash.bin: Permission denied"}, ""},
        {"flash.bin exchanged with a decoy once the archive was deleted, the root the writer's group's",
         {"exchange", R, "flash.bin", "archive"}, GROUP_ROOT, {"exchange flash.bin: Permission denied"}, ""},
        {"setup/ exchanged with a decoy, queued before the device started", {"exchange", R, "setup", "before"},
         TMPFS_ROOT, {"exchange setup: ok"}, "Can't open " + R + "/setup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.writer.empty() && c.writer[0] == "slice-iv" && slices < 2) {
            printf("left out, one CPU here cuts no slices: %s\n", c.name);
            continue;
        }
        Device device(program);
        device.opts.owner = "65534";
        device.opts.owner_root = c.root == OWNER_ROOT;
        device.opts.group_root = c.root == GROUP_ROOT;
        device.opts.root_mode = c.root_mode;
        device.opts.pid_ns = true;  // the run waits for the writer
        if (!c.writer.empty()) {
            std::string start = (c.before.empty() ? std::string() : c.before + " && ") +
                                (c.umask != nullptr ? std::string("umask ") + c.umask + "; " : std::string()) +
                                FRONT_END_WRITER + " 65534 " + R + "/writer-trace";
            for (const std::string& a : c.writer) start += " '" + a + "'";
            device.opts.wrapper = {"sh", "-c",
                                   start + " </dev/null >/dev/null 2>&1 & n=0; until grep -q '^ready' " + R +
                                       "/writer-trace 2>/dev/null; do n=$((n + 1)); [ $n -lt 2000 ] || break; "
                                       "sleep 0.01; done; exec \"$@\"",
                                   "sh"};
        }
        Result r = run_in_sandbox(Package(dir), device.opts);
        const std::string trace = read_if_any(r.ramdisk + "/writer-trace");
        for (const std::string& t : c.tried) EXPECT_NE(std::string::npos, trace.find(t + "\n")) << trace;
        EXPECT_EQ("", read_if_any(r.ramdisk + "/forged-trace")) << "the writer's script ran";
        const bool installs = c.line.empty();
        EXPECT_EQ(installs ? 0 : 255, r.status) << r.out << r.err;
        EXPECT_EQ(installs, r.out.find("patch: camera-app 2.4.1 is ready") != std::string::npos) << r.out;
        if (!installs) {
            // A directory that cannot be opened is reported on standard error.
            EXPECT_NE(std::string::npos, (r.out + r.err).find(c.line + "\n")) << r.out << r.err;
            EXPECT_NE(std::string::npos, r.out.find("No hand-over: ")) << r.out;
        }
        const std::string staged = read_if_any(r.ramdisk + "/installed/flash.img");
        EXPECT_TRUE(installs ? staged == image : staged.empty()) << "the staged flash image is not the signed one";
        for (const std::string& k : c.kept)
            EXPECT_EQ(0, run("find '" + r.ramdisk + "' -name " + k + " | grep -q .")) << k << " was removed";
        if (!c.kept.empty()) {
            EXPECT_NE(0, run("find '" + r.ramdisk + "' -path '*/unpacked/check' | grep -q ."))
                << "the front end's own files were left";
        }
        struct stat st;
        if (installs && stat((r.ramdisk + "/installed").c_str(), &st) == 0) {
            EXPECT_EQ(0u, st.st_gid) << "what the patch made took another group";
            EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH)) << "what the patch made is writable by others";
        }
    }
}
