// The device preparation, seen through stand-ins for killall and the init
// scripts that record what they were asked, and when.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

#include "device_software.h"
#include "sandbox.h"
#include "support.h"

using namespace testsupport;

namespace {

// Each stand-in notes whether the marker payload is decrypted yet.
const char STATE[] =
    "$(grep -q PLAINTEXT /mnt/ramdisk/setup/marker && echo decrypted || echo encrypted)";

struct Prepared {
    Result run;
    std::vector<std::string> log;
};

Prepared prepare(const std::vector<std::string>& env, const std::string& stdin_from) {
    const std::string dir = make_temp_dir(), log = dir + "/log";
    run("mkdir '" + dir + "/bin' '" + dir + "/init.d'");
    write_file(dir + "/bin/killall", "#!/bin/sh\necho \"killall $* " + std::string(STATE) + "\" >>" + log + "\n", 0755);
    for (const auto& s : SERVICES)
        write_file(dir + "/init.d/" + s, "#!/bin/sh\necho \"" + s + " $1 " + STATE + "\" >>" + log + "\n", 0755);
    Package pkg(dir);
    // Payload files are stored encrypted, so grep finds this word only once the program has
    // decrypted the file.
    pkg.payload("marker", "PLAINTEXT");
    // Reports what the script inherited as standard input. The patch below prints nothing, so this
    // is the one line expected in the output.
    pkg.payload("check", "#!/bin/sh\necho \"stdin: $(readlink /proc/self/fd/0)\"\n", 0755);
    pkg.payload("patch", "#!/bin/sh\n", 0755);
    pkg.raw("flash.pkg", "the archive");
    pkg.flash("image");
    Options o;
    o.env = env;
    o.bin = dir + "/bin";
    o.init_d = dir + "/init.d";
    o.stdin_from = stdin_from;
    Prepared p{run_in_sandbox(pkg, o), {}};
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) p.log.push_back(line);
    return p;
}

}  // namespace

TEST(PrepareDevice, StopsTheServicesAndEndsTheLaunchersBeforeDecrypting) {
    REQUIRE_SANDBOX();
    const std::string given_stdin = make_temp_dir() + "/input";
    write_file(given_stdin, "");
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool onvif;
    };
    // Only the exact value 1 selects the other behaviour; true, or 1 followed by a blank, counts
    // as unset.
    const Case cases[] = {
        {"unset", {}, false},     {"empty", {"IS_ONVIF="}, false}, {"0", {"IS_ONVIF=0"}, false},
        {"true", {"IS_ONVIF=true"}, false}, {"1 and a blank", {"IS_ONVIF=1 "}, false},
        {"1", {"IS_ONVIF=1"}, true},
    };
    for (const Case& c : cases) {
        // The whole list is compared, so a missing, extra or reordered call fails the test, as
        // does one made after the marker was decrypted.
        std::vector<std::string> expected = {"killall -9 " + EVENT_DAEMON_NAME + " encrypted"};
        for (const auto& s : SERVICES) expected.push_back(s + " stop encrypted");
        if (!c.onvif)
            for (const auto& l : LAUNCHERS) expected.push_back("killall -9 " + l + " encrypted");

        Prepared p = prepare(c.env, given_stdin);
        EXPECT_EQ(expected, p.log) << c.name;
        // With IS_ONVIF=1 the launchers are spared and the scripts keep the caller's input;
        // otherwise they get /dev/null.
        EXPECT_EQ("stdin: " + (c.onvif ? given_stdin : std::string("/dev/null")) + "\n", p.run.out) << c.name;
        EXPECT_EQ(0, p.run.status) << c.name;
        EXPECT_NE(0, access((p.run.ramdisk + "/flash.pkg").c_str(), F_OK)) << c.name << ": archive kept";
    }
}

TEST(PrepareDevice, SaysNothingWhenThereIsNothingToStopOrDelete) {
    REQUIRE_SANDBOX();
    // The sandbox's own killall finds no process and /etc/init.d is empty.
    Package pkg(make_temp_dir());
    pkg.scripts();
    pkg.flash("image");
    Result r = run_in_sandbox(pkg);
    EXPECT_EQ(HANDED_OVER, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
}

// killall matches the first 15 characters of a process name.
TEST(PrepareDevice, NoLauncherNameEndsThisProgram) {
    std::string self = UPGRADE_DECRYPT;
    // A path without a slash also works: npos + 1 wraps to 0 and keeps the whole string.
    self = self.substr(self.rfind('/') + 1);
    for (const auto& l : LAUNCHERS) EXPECT_NE(self.substr(0, 15), l.substr(0, 15)) << l;
}
