// The launcher that starts upgrade-decrypt is ended by the preparation, or
// started it in a way of its own: reading its output through a pipe, leading
// a terminal, with a standard descriptor closed. Whatever it did, every good
// file is decrypted, every bad one is left as it was, and both scripts run to
// their end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "device_software.h"
#include "package_format.h"
#include "sandbox.h"
#include "support.h"

using namespace testsupport;

namespace {

// Enough failing files that their messages overflow standard output's buffer
// in the middle of the walk, not only at the flush before the hand-over.
const int FAILING_FILES = 120;

// Scripts that write to their standard output first and note on the RAM
// disk, last, that they got to their end and which signals they ignore.
void noting_scripts(const Package& pkg) {
    const std::string note = "grep SigIgn /proc/$$/status >/mnt/ramdisk/";
    pkg.payload("check", "#!/bin/sh\necho check ran\necho check says more\n" + note + "check.done\n", 0755);
    pkg.payload("patch", "#!/bin/sh\necho patch ran\n" + note + "patch.done\n", 0755);
}

// Good files and failing ones; `bad` gets every failing file's bytes.
Package mixed_package(std::map<std::string, std::string>* bad) {
    Package pkg(make_temp_dir());
    noting_scripts(pkg);
    pkg.payload("app.bin", pattern(3000));
    pkg.payload("lib/big", pattern(DECRYPT_CHUNK + 33, 2));
    (*bad)["setup/wrong-length"] = encrypt(pattern(100)) + "x";
    std::string corrupt = encrypt(pattern(100));
    corrupt.back() ^= 1;
    (*bad)["setup/corrupt-end"] = corrupt;
    for (int i = 0; i < FAILING_FILES; i++) (*bad)["setup/empty/" + std::to_string(i)] = "";
    // 48 bytes of ciphertext whose padding is wrong, and the trailer.
    std::string flash = encrypt(pattern(40));
    flash[flash.size() - 17] ^= 1;
    (*bad)[FLASH_IMAGE_NAME] = flash + "TRAILER!";
    for (const auto& [rel, bytes] : *bad) pkg.raw(rel, bytes);
    run("ln -s app.bin '" + pkg.root + "/setup/link'");
    return pkg;
}

// The scripts ran to their end, with SIGHUP and SIGPIPE at their defaults.
void expect_scripts_ran(const Result& r, const std::string& what) {
    for (const char* note : {"check.done", "patch.done"}) {
        ASSERT_EQ(0, access((r.ramdisk + "/" + note).c_str(), F_OK)) << what << ": no " << note;
        std::string line = r.file(note);
        ASSERT_EQ(0u, line.rfind("SigIgn:", 0)) << what << ": " << note;
        unsigned long ignored = std::stoul(line.substr(7), nullptr, 16);
        EXPECT_EQ(0ul, ignored & ((1ul << (1 - 1)) | (1ul << (13 - 1)))) << what << ": " << line;
    }
}

void expect_upgraded(const Result& r, const std::map<std::string, std::string>& bad, const std::string& what) {
    EXPECT_TRUE(r.file("setup/app.bin") == pattern(3000)) << what;
    EXPECT_TRUE(r.file("setup/lib/big") == pattern(DECRYPT_CHUNK + 33, 2)) << what;
    for (const auto& [rel, bytes] : bad) EXPECT_TRUE(r.file(rel) == bytes) << what << ": " << rel << " changed";
}

// A launcher under the first launcher name, for killall to end.
std::string launcher(const std::string& script) {
    const std::string path = make_temp_dir() + "/" + LAUNCHERS[0];
    write_file(path, script, 0755);
    return path;
}

class Launcher : public testing::Test {
protected:
    void SetUp() override { REQUIRE_SANDBOX(); }
};

}  // namespace

// The launcher reads through a pipe or a socket, as a web upgrade handler
// reads a child it started; the real killall ends it and its reader.
TEST_F(Launcher, EndedWhileItReadsTheProgramsOutput) {
    struct Case {
        const char* name;
        const char* launcher;
    };
    const Case cases[] = {
        {"pipe", "#!/bin/sh\n\"$@\" 2>&1 | while read -r line; do :; done\n"},
        {"socket",
         "#!/usr/bin/perl\nuse Socket;\n"
         "socketpair(my $r, my $w, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or die;\n"
         "if (!fork) { close $r; open STDOUT, '>&', $w; open STDERR, '>&', $w; exec @ARGV; exit 127 }\n"
         "close $w; while (<$r>) {} wait;\n"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> bad;
        Package pkg = mixed_package(&bad);
        Options o;
        o.pid_ns = true;
        o.wrapper = {launcher(c.launcher)};
        Result r = run_in_sandbox(pkg, o);
        expect_upgraded(r, bad, c.name);
        expect_scripts_ran(r, c.name);
    }
}

// The launcher leads its session on a terminal (a console or telnet login;
// script(1) makes the pty), so its end sends SIGHUP to the program and the
// terminal hangs up when script(1) goes.
TEST_F(Launcher, EndedWhileItLeadsTheProgramsTerminal) {
    std::map<std::string, std::string> bad;
    Package pkg = mixed_package(&bad);
    const std::string leader = launcher("#!/bin/sh\n" + target_command(UPGRADE_DECRYPT) + "\n");
    Options o;
    o.pid_ns = true;
    // The sandbox's own words for the program are left unused in $0 "$@".
    o.wrapper = {"sh", "-c", "exec script -qec 'exec " + leader + "' /dev/null"};
    Result r = run_in_sandbox(pkg, o);
    expect_upgraded(r, bad, "terminal");
    expect_scripts_ran(r, "terminal");
}

// A launcher serving a browser gives the program the browser's TCP
// connection, and the browser leaves: the socket waits half closed, with
// neither an error nor a hang-up to see, and the scripts' writes would fail.
// No file fails: nothing is written to the socket before the hand-over.
TEST_F(Launcher, GivesATcpConnectionWhoseClientHasLeft) {
    Package pkg(make_temp_dir());
    noting_scripts(pkg);
    pkg.payload("app.bin", pattern(3000));
    pkg.flash("image");
    const std::string server = launcher(
        "#!/usr/bin/perl\nuse IO::Socket::INET;\n"
        "my $l = IO::Socket::INET->new(Listen => 1, LocalAddr => '127.0.0.1', LocalPort => 0) or die;\n"
        "my $c = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $l->sockport) or die;\n"
        "my $s = $l->accept or die;\nclose $c;\n"
        "open STDOUT, '>&', $s; open STDERR, '>&', $s; close $s; close $l;\nexec @ARGV;\n");
    Options o;
    o.env = {"IS_ONVIF=1"};  // the launcher stays
    o.wrapper = {server};
    Result r = run_in_sandbox(pkg, o);
    EXPECT_TRUE(r.file("setup/app.bin") == pattern(3000));
    expect_scripts_ran(r, "tcp");
}

// A launcher kept by IS_ONVIF reads only once the program has ended, through
// a pipe of 8 KiB: the messages held back must leave the program room to end.
TEST_F(Launcher, ReadsOnlyAtTheEndThroughASmallPipe) {
    std::map<std::string, std::string> bad;
    Package pkg = mixed_package(&bad);
    for (int i = 0; i < 300; i++) pkg.raw("setup/empty/more-" + std::to_string(i), "");
    const std::string note = make_temp_dir() + "/note";
    const std::string reader = launcher(
        "#!/usr/bin/perl\npipe(my $r, my $w) or die;\nfcntl($w, 1031, 8192) or die;\n"  // F_SETPIPE_SZ
        "my $pid = fork;\nif (!$pid) { close $r; open STDOUT, '>&', $w; open STDERR, '>&', $w; exec @ARGV; exit 127 }\n"
        "close $w;\n$SIG{ALRM} = sub { kill 'KILL', $pid; open my $n, '>', '" + note + "'; print $n \"hung\\n\"; exit 1 };\n"
        "alarm 20;\nwaitpid $pid, 0;\nalarm 0;\nopen my $n, '>', '" + note + "'; print $n \"ended\\n\";\n"
        "while (<$r>) { print $n $_ }\n");
    Options o;
    o.env = {"IS_ONVIF=1"};
    o.wrapper = {reader};
    Result r = run_in_sandbox(pkg, o);
    const std::string read = read_file(note);
    EXPECT_EQ(0u, read.find("ended\n")) << read;
    EXPECT_NE(std::string::npos, read.find(" more failure messages not shown\n")) << read;
    EXPECT_NE(std::string::npos, read.find("check ran\n")) << read;
    expect_scripts_ran(r, "small pipe");
}

// A launcher that closed one of the standard descriptors: the first file the
// program opens would take its number.
TEST_F(Launcher, StartedWithAStandardDescriptorClosed) {
    for (const char* fd : {"0", "1", "2"}) {
        std::map<std::string, std::string> bad;
        Package pkg = mixed_package(&bad);
        Options o;
        o.wrapper = {"sh", "-c", std::string("exec \"$@\" ") + fd + ">&-", "sh"};
        Result r = run_in_sandbox(pkg, o);
        const std::string what = std::string("descriptor ") + fd + " closed";
        EXPECT_EQ(0, r.status) << what;
        expect_upgraded(r, bad, what);
        expect_scripts_ran(r, what);
    }
}

// All three closed where there is no /dev/null to fill them with (an early
// /dev, a chroot): no package file takes one of their numbers, so no message
// lands in a file that must stay as it was.
TEST_F(Launcher, StartedWithAllThreeClosedAndNoDevNull) {
    std::map<std::string, std::string> bad;
    Package pkg = mixed_package(&bad);
    Options o;
    o.wrapper = {"sh", "-c", "mount -t tmpfs -o ro nodev /dev && exec \"$@\" <&- >&- 2>&-", "sh"};
    Result r = run_in_sandbox(pkg, o);
    expect_upgraded(r, bad, "no /dev/null");
}

// A launcher that takes both streams through one pipe or into one log
// (2>&1): the program's messages and the library's errors alternate, and
// every line must still be one whole message.
TEST_F(Launcher, MessagesStayWholeWhenBothStreamsGoToOneLog) {
    Package pkg(make_temp_dir());
    pkg.scripts();
    pkg.flash("image");
    const std::string cipher = encrypt("x");
    for (int i = 0; i < 100; i++) {  // more than a 4 KiB buffer, less than the messages' cap
        pkg.raw("setup/e/" + std::to_string(2 * i), "");                  // a message on stdout
        pkg.raw("setup/e/" + std::to_string(2 * i + 1), cipher + "x");  // the library's, on stderr
    }
    const std::string log = make_temp_dir() + "/log";
    Options o;
    o.wrapper = {"sh", "-c", "\"$@\" >" + log + " 2>&1", "sh"};
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(0, r.status);
    const std::regex whole("Mmap file fail /mnt/ramdisk/setup/e/[0-9]+ \\(22:Invalid argument\\)|"
                           "[0-9A-Fa-f]+:error:.*:[0-9]+:|check ran|patch ran");
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line); lines++)
        EXPECT_TRUE(std::regex_match(line, whole)) << "a torn message: " << line;
    EXPECT_GE(lines, 200);
}
