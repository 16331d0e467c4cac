// Hostile packages for the real program. Whatever a package holds, the program
// writes nothing outside it, follows no link, opens no special file, runs no
// script it did not decrypt, and says what it left alone.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"
#include "support.h"

using namespace testsupport;

namespace {

// A package and, outside the RAM disk, a tree of the device's own files that
// links in the package point at; it must come through every run unchanged.
class Hostile : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SANDBOX();
        device = make_temp_dir();
        run("mkdir -p '" + device + "/etc/init.d'");
        write_file(device + "/passwd", encrypt("root:x:0:0"));
        write_file(device + "/etc/init.d/rcS", encrypt("#!/bin/sh\n"), 0755);
        pkg = Package(make_temp_dir());
        pkg.scripts();
        before = snapshot(device);
    }
    void TearDown() override {
        if (!device.empty()) {
            EXPECT_EQ(before, snapshot(device)) << "the device's own files changed";
        }
    }
    void link_to(const std::string& target, const std::string& rel) {
        ASSERT_EQ(0, symlink(target.c_str(), (pkg.root + "/" + rel).c_str())) << rel;
    }
    static void contains(const std::string& text, const std::string& line) {
        EXPECT_NE(std::string::npos, text.find(line)) << "missing: " << line << "in:\n" << text;
    }

    std::string device;
    Package pkg{"/nonexistent"};
    std::map<std::string, std::string> before;
};

}  // namespace

TEST_F(Hostile, LinksOutOfThePackageAndLinkLoops) {
    pkg.flash("image");
    run("mkdir '" + pkg.root + "/setup/sub'");
    link_to(device + "/passwd", "setup/passwd");
    link_to(device + "/etc", "setup/etc");
    link_to("..", "setup/sub/up");
    link_to("loop-b", "setup/loop-a");
    link_to("loop-a", "setup/loop-b");
    Result r = run_in_sandbox(pkg);
    for (const char* l : {"setup/passwd", "setup/etc", "setup/sub/up", "setup/loop-a", "setup/loop-b"})
        contains(r.out, std::string("Open file fail /mnt/ramdisk/") + l + " (40:Too many levels of symbolic links)\n");
    EXPECT_TRUE(r.out.find(HANDED_OVER) != std::string::npos);
    EXPECT_EQ(0, r.status);
}

TEST_F(Hostile, LinksInPlaceOfTheSetupDirectoryAndTheFlashImage) {
    Package linked(make_temp_dir());
    run("rmdir '" + linked.root + "/setup'");
    ASSERT_EQ(0, symlink((device + "/etc").c_str(), (linked.root + "/setup").c_str()));
    ASSERT_EQ(0, symlink((device + "/passwd").c_str(), (linked.root + "/flash.bin").c_str()));
    Result r = run_in_sandbox(linked);
    EXPECT_EQ("Can't open /mnt/ramdisk/setup\n", r.err);
    EXPECT_EQ("Open file fail /mnt/ramdisk/flash.bin (40:Too many levels of symbolic links)\n"
              "No hand-over: /mnt/ramdisk/setup/check was not decrypted\n", r.out);
    EXPECT_EQ(255, r.status);
}

// A device node is not even opened: the block nodes here name major 60, kept
// for local use and registered by no driver, so an open would have failed
// with ENXIO instead.
TEST_F(Hostile, SpecialFilesAreNeverOpened) {
    ASSERT_EQ(0, mkfifo((pkg.root + "/setup/fifo").c_str(), 0600));
    ASSERT_EQ(0, mknod((pkg.root + "/setup/block").c_str(), S_IFBLK | 0600, makedev(60, 0)));
    ASSERT_EQ(0, mknod((pkg.root + "/setup/null").c_str(), S_IFCHR | 0600, makedev(1, 3)));
    ASSERT_EQ(0, mknod((pkg.root + "/flash.bin").c_str(), S_IFBLK | 0600, makedev(60, 1)));
    Result r = run_in_sandbox(pkg);
    for (const char* f : {"setup/fifo", "setup/block", "setup/null", "flash.bin"})
        contains(r.out, std::string("Not a regular file: /mnt/ramdisk/") + f + "\n");
    EXPECT_EQ(0, r.status);
}

TEST_F(Hostile, HardLinksAreDecryptedOnceEvenAcrossTreeAndFlashImage) {
    pkg.payload("a", "shared plaintext");
    ASSERT_EQ(0, link((pkg.root + "/setup/a").c_str(), (pkg.root + "/setup/b").c_str()));
    ASSERT_EQ(0, link((pkg.root + "/setup/a").c_str(), (pkg.root + "/flash.bin").c_str()));
    Result r = run_in_sandbox(pkg);
    for (const char* f : {"setup/a", "setup/b", "flash.bin"}) EXPECT_EQ("shared plaintext", r.file(f)) << f;
    EXPECT_EQ(HANDED_OVER, r.out);
    EXPECT_EQ("", r.err);
}

TEST_F(Hostile, DeepTreesAndPathsThatDoNotFit) {
    pkg.flash("image");
    std::string deep = "setup";
    for (int i = 0; i < 300; i++) deep += "/d";
    pkg.payload(deep.substr(6) + "/bottom", "300 levels down");
    // "/mnt/ramdisk/setup" and five times 201 bytes: 1023, the longest path
    // that fits with its terminator. A directory that long is still walked.
    std::string wide = "setup";
    for (int i = 0; i < 5; i++) wide += "/" + std::string(200, 'w');
    pkg.payload(wide.substr(6) + "/beyond", "does not fit");
    Result r = run_in_sandbox(pkg);
    EXPECT_EQ("300 levels down", r.file(deep + "/bottom"));
    EXPECT_EQ(encrypt("does not fit"), r.file(wide + "/beyond"));
    EXPECT_EQ("Path too long: /mnt/ramdisk/" + wide + "/beyond\n" + HANDED_OVER, r.out);
    EXPECT_EQ(0, r.status);
}

TEST_F(Hostile, AHundredThousandEntriesInOneDirectory) {
    pkg.flash("image");
    run("mkdir '" + pkg.root + "/setup/many'");
    const std::string cipher = encrypt("x");
    for (int i = 0; i < 100000; i++) write_file(pkg.root + "/setup/many/" + std::to_string(i), cipher);
    Options o;
    o.size = "1G";  // a page per file
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(HANDED_OVER, r.out);
    EXPECT_EQ(0, run("test $(find '" + r.ramdisk + "/setup/many' -type f -size 1c | wc -l) = 100000"));
    EXPECT_EQ(0, r.status);
}

TEST_F(Hostile, NamesThatAreNotPlainText) {
    pkg.flash("image");
    const std::string names[] = {"with space", "new\nline", "\xff\xfe not UTF-8", "%n%s%s%s"};
    for (const auto& n : names) pkg.payload(n, "plain " + n);
    pkg.raw("setup/%n%s.broken", "not ciphertext");
    Result r = run_in_sandbox(pkg);
    for (const auto& n : names) EXPECT_EQ("plain " + n, r.file("setup/" + n)) << n;
    EXPECT_EQ(HANDED_OVER, r.out);
    contains(r.err, "wrong final block length");
    EXPECT_EQ("not ciphertext", r.file("setup/%n%s.broken"));
}

TEST_F(Hostile, ControlFileNamesAsDirectoriesAndDeeperDown) {
    pkg.flash("image");
    pkg.payload("install/inside", "stays encrypted");
    pkg.payload("sub/install", "decrypted");
    pkg.payload("sub/sign.sf/inside", "decrypted too");
    Result r = run_in_sandbox(pkg);
    EXPECT_EQ(encrypt("stays encrypted"), r.file("setup/install/inside"));
    EXPECT_EQ("decrypted", r.file("setup/sub/install"));
    EXPECT_EQ("decrypted too", r.file("setup/sub/sign.sf/inside"));
    EXPECT_EQ(HANDED_OVER, r.out);
}

TEST_F(Hostile, AReadOnlyRamDiskChangesNothing) {
    pkg.flash("image");
    pkg.payload("lib/app", "application");
    const auto package = snapshot(pkg.root);
    Options o;
    o.read_only = true;
    Result r = run_in_sandbox(pkg, o);
    for (const char* f : {"setup/check", "setup/patch", "setup/lib/app", "flash.bin"})
        contains(r.out, std::string("Open file fail /mnt/ramdisk/") + f + " (30:Read-only file system)\n");
    contains(r.out, "No hand-over: /mnt/ramdisk/setup/check was not decrypted\n");
    EXPECT_EQ(255, r.status);
    for (const char* f : {"setup/check", "setup/lib/app", "flash.bin"})
        EXPECT_EQ(read_file(pkg.root + "/" + f), r.file(f)) << f;
}
