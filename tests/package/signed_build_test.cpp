// A device built with a signing key, on signed packages and on every way to
// forge or spoil one; the host tool's verify --pubkey on the same packages.
// Run by tests/signed_build_test.sh, which builds that program and makes the
// keys: SIGNED_UPGRADE_DECRYPT, SIGNING_KEY (with .pub beside it), OTHER_KEY.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "package_format.h"
#include "package_tool.h"
#include "sandbox.h"
#include "signed_list.h"
#include "splice.h"
#include "support.h"

using namespace testsupport;

namespace {

std::string env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

std::string read_if_any(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 ? read_file(path) : "";
}

const char* const PAYLOAD[] = {"setup/check", "setup/patch", "setup/bin/camera-app",
                               "setup/etc/camera/stream.conf", "flash.bin"};

}  // namespace

TEST(SignedBuild, DecryptsOnlyWhatTheSignedListNamesAsItIs) {
    const std::string program = env("SIGNED_UPGRADE_DECRYPT"), key = env("SIGNING_KEY"), other = env("OTHER_KEY");
    ASSERT_FALSE(program.empty() || key.empty() || other.empty()) << "run by tests/signed_build_test.sh";
    // The sample with the check script whose second block the splice needs.
    const std::string plain = make_temp_dir() + "/plain";
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "'"));
    write_file(plain + "/setup/check", GENUINE_CHECK, 0755);

    struct Case {
        const char* name;
        std::function<void(const std::string& pkg)> spoil;
        bool other_key;           // signed with a key the device does not have
        std::string line;         // in the device's output; %R the RAM disk
        bool list_refused;        // nothing decrypted at all, exit status 255
        bool hands_over;
        std::vector<std::string> left;  // payload the device leaves as it was
    };
    auto swap = [](const std::string& p, const char* a, const char* b) {
        run("mv '" + p + "/" + a + "' '" + p + "/x' && mv '" + p + "/" + b + "' '" + p + "/" + a + "' && mv '" + p +
            "/x' '" + p + "/" + b + "'");
    };
    auto edit_list = [](const std::string& p, const std::function<void(std::string&)>& f) {
        std::string text = read_file(p + "/" SIGNED_LIST_NAME);
        f(text);
        write_file(p + "/" SIGNED_LIST_NAME, text);
    };
    const Case cases[] = {
        {"as signed", nullptr, false, "", false, true, {}},
        {"check forged by a splice",
         [](const std::string& p) { write_file(p + "/setup/check", splice_check(read_file(p + "/setup/check")), 0755); },
         false, "Not as signed: %R/setup/check\n", false, false, {"setup/check"}},
        {"a digest in the list changed",
         [&](const std::string& p) {
             edit_list(p, [](std::string& t) {
                 size_t at = t.find("setup/patch ") + 20;
                 t[at] = t[at] == '0' ? '1' : '0';
             });
         },
         false, "Package signature does not verify: %R/package.sig\n", true, false, {}},
        {"the signature changed",
         [&](const std::string& p) {
             edit_list(p, [](std::string& t) { t[t.size() - 2] = t[t.size() - 2] == '0' ? '1' : '0'; });
         },
         false, "Package signature does not verify: %R/package.sig\n", true, false, {}},
        {"signed with another key", nullptr, true, "Package signature does not verify: %R/package.sig\n", true, false,
         {}},
        {"an extra file not in the list",
         [](const std::string& p) { write_file(p + "/setup/extra", encrypt("not signed")); }, false,
         "Not in the signed list: %R/setup/extra\n", false, true, {"setup/extra"}},
        {"check and patch swapped", [&](const std::string& p) { swap(p, "setup/check", "setup/patch"); }, false,
         "Not as signed: %R/setup/check\n", false, false, {"setup/check", "setup/patch"}},
        {"a listed file cut by a block",
         [](const std::string& p) {
             const std::string f = p + "/setup/bin/camera-app";
             write_file(f, read_file(f).substr(16), 0755);
         },
         false, "Not as signed: %R/setup/bin/camera-app\n", false, true, {"setup/bin/camera-app"}},
        {"a listed file extended by a block",
         [](const std::string& p) {
             const std::string f = p + "/setup/bin/camera-app";
             write_file(f, read_file(f) + encrypt("x"), 0755);
         },
         false, "Not as signed: %R/setup/bin/camera-app\n", false, true, {"setup/bin/camera-app"}},
        {"a listed file absent", [](const std::string& p) { unlink((p + "/setup/etc/camera/stream.conf").c_str()); },
         false, "Signed but absent: %R/setup/etc/camera/stream.conf\n", false, true, {}},
        {"the list as a link",
         [](const std::string& p) {
             rename((p + "/package.sig").c_str(), (p + "/real.sig").c_str());
             symlink("real.sig", (p + "/package.sig").c_str());
         },
         false, "Package signature unreadable: %R/package.sig (40:Too many levels of symbolic links)\n", true, false,
         {}},
        {"the list as a FIFO",
         [](const std::string& p) {
             unlink((p + "/package.sig").c_str());
             mkfifo((p + "/package.sig").c_str(), 0644);
         },
         false, "Package signature unreadable: %R/package.sig (22:Invalid argument)\n", true, false, {}},
        {"the list 100 MiB long",
         [](const std::string& p) { truncate((p + "/package.sig").c_str(), off_t{100} << 20); }, false,
         "Package signature unreadable: %R/package.sig (27:File too large)\n", true, false, {}},
        {"no list", [](const std::string& p) { unlink((p + "/package.sig").c_str()); }, false,
         "No package signature: %R/package.sig\n", true, false, {}},
    };
    for (const Case& c : cases) {
        const std::string dir = make_temp_dir(), pkg = dir + "/package";
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + (c.other_key ? other : key) + " " + plain +
                                  " " + pkg)
                         .status)
            << c.name;
        if (c.spoil) c.spoil(pkg);
        std::map<std::string, std::string> before;
        for (const char* f : PAYLOAD) before[f] = read_if_any(pkg + "/" + f);
        before["setup/extra"] = read_if_any(pkg + "/setup/extra");

        Options opts;
        opts.program = program;
        Result r = run_in_sandbox(Package(dir), opts);
        const std::string line = expand(c.line, [](char) { return std::string("/mnt/ramdisk"); });
        EXPECT_NE(std::string::npos, r.out.find(line)) << c.name << ": " << r.out;
        EXPECT_EQ(c.hands_over, r.out.find("check ran") != std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ("", read_if_any(r.ramdisk + "/" + FORGED_TRACE)) << c.name << ": the forged script ran";
        if (c.list_refused) {
            EXPECT_EQ(255, r.status) << c.name;
        }
        for (const auto& [rel, bytes] : before) {
            if (bytes.empty()) continue;  // absent
            const bool left = c.list_refused || std::find(c.left.begin(), c.left.end(), rel) != c.left.end();
            EXPECT_EQ(left, read_if_any(r.ramdisk + "/" + rel) == bytes) << c.name << ": " << rel;
        }
        ToolRun v = package_tool("verify " + key_args() + " --pubkey " + key + ".pub " + pkg);
        EXPECT_EQ(c.line.empty() ? 0 : 1, v.status) << c.name << ": " << v.err << v.out;
    }
}
