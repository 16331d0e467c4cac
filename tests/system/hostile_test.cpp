// Hostile packages for the real program. Whatever a package holds, the program
// writes nothing outside it, follows no link, opens no special file, runs no
// script it did not decrypt, and says what it left alone.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        contains(r.out, std::string("Open file fail /mnt/ramdisk/") + l + " " + sys_error(ELOOP) + "\n");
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
    EXPECT_EQ("Open file fail /mnt/ramdisk/flash.bin " + sys_error(ELOOP) + "\n"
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

// A front end reads the program's output line by line: a name must not add
// lines of its own to it. Its control bytes and backslash are shown as \xHH.
TEST_F(Hostile, ANameForgesNoLineOfTheOutput) {
    pkg.flash("image");
    pkg.raw("setup/x\ncheck: ok\npatch: firmware 9.9 installed, rebooting\n\x1b[2Kx\\", "");
    Result r = run_in_sandbox(pkg);
    EXPECT_EQ("Mmap file fail /mnt/ramdisk/setup/x\\x0acheck: ok\\x0apatch: firmware 9.9 installed, rebooting"
              "\\x0a\\x1b[2Kx\\x5c (22:Invalid argument)\n" + HANDED_OVER,
              r.out);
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
        contains(r.out, std::string("Open file fail /mnt/ramdisk/") + f + " " + sys_error(EROFS) + "\n");
    contains(r.out, "No hand-over: /mnt/ramdisk/setup/check was not decrypted\n");
    EXPECT_EQ(255, r.status);
    for (const char* f : {"setup/check", "setup/lib/app", "flash.bin"})
        EXPECT_EQ(read_file(pkg.root + "/" + f), r.file(f)) << f;
}

namespace {

// Runs the program and, once it has `file` mapped (decrypting it), runs
// `action` in the shell with $pid set; then waits for the program.
std::vector<std::string> while_mapped(const std::string& file, const std::string& action,
                                      const std::string& before = "") {
    // Only the shell's builtins in the loop: a grep and a sleep forked each
    // round missed the whole decryption on a loaded machine.
    return {"sh", "-c",
            before + "\n\"$@\" & pid=$!\nfound=0\n"
                     "while [ $found = 0 ] && kill -0 $pid 2>/dev/null; do\n"
                     "  while read -r line; do case $line in *'" + file + "') found=1; break ;; esac; done"
                     " 2>/dev/null </proc/$pid/maps\n"
                     "done\n" +
                action + "\nwait $pid",
            "sh"};
}

}  // namespace

// A hole has no page behind it; on a RAM disk that cannot hold it the first
// store into the mapping raised SIGBUS. A file with a hole is no ciphertext.
TEST_F(Hostile, SparseFilesAreNotDecrypted) {
    pkg.flash("image");
    struct Case {
        const char* name;
        off_t hole_at, hole_len;
    };
    const Case cases[] = {
        {"all hole before a valid tail, larger than the RAM disk can grow", 0, off_t{3} << 30},
        {"a hole in the middle", 4096, 1 << 20},
    };
    const std::string tail = encrypt(pattern(20));
    for (const Case& c : cases) {
        const std::string path = pkg.root + "/setup/" + c.name;
        write_file(path, pattern(static_cast<size_t>(c.hole_at)));
        ASSERT_EQ(0, truncate(path.c_str(), c.hole_at + c.hole_len)) << c.name;
        std::string rest = pattern(static_cast<size_t>(4096 - tail.size())) + tail;
        FILE* f = fopen(path.c_str(), "ab");
        ASSERT_NE(nullptr, f);
        fwrite(rest.data(), 1, rest.size(), f);
        fclose(f);
    }
    Result r = run_in_sandbox(pkg);
    for (const Case& c : cases) {
        const std::string rel = std::string("setup/") + c.name;
        contains(r.out, "Sparse file not decrypted: /mnt/ramdisk/" + rel + "\n");
        EXPECT_EQ(0, run("cmp -s '" + pkg.root + "/" + rel + "' '" + r.ramdisk + "/" + rel + "'")) << c.name;
    }
    contains(r.out, HANDED_OVER);
    EXPECT_EQ(0, r.status);
}

// Another process shortens a file while the program has it mapped: the
// pages past the new end are gone and touching one raised SIGBUS.
TEST_F(Hostile, AFileTruncatedWhileDecryptedFailsAlone) {
    if (under_emulator())
        GTEST_SKIP() << "qemu-user does not hand a bus error in a guest mapping to the guest "
                        "(the board suite shortens a file on ARM)";
    pkg.flash("image");
    pkg.payload("big", pattern(256 << 20, 3));
    Options o;
    o.size = "1G";
    o.wrapper = while_mapped("/mnt/ramdisk/setup/big", "truncate -s 4096 /mnt/ramdisk/setup/big");
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(0, r.status);
    contains(r.out, "File changed while decrypted: /mnt/ramdisk/setup/big\n");
    contains(r.out, HANDED_OVER);
    EXPECT_EQ("image", r.file("flash.bin"));
}

// A core dump forced while a file is being decrypted, the key in memory.
TEST_F(Hostile, NoCoreFileHoldsTheKey) {
    if (under_emulator())
        GTEST_SKIP() << "qemu-user writes the guest's core itself, whatever the guest asked "
                        "(the board suite forces the core on ARM)";
    const std::string pattern_file = read_file("/proc/sys/kernel/core_pattern");
    if (pattern_file[0] == '|') SKIP_OUTSIDE_CI("cores go to a program here: " + pattern_file);
    pkg.flash("image");
    pkg.payload("big", pattern(128 << 20, 4));
    const std::string cores = make_temp_dir();
    Options o;
    o.size = "1G";
    o.wrapper = while_mapped("/mnt/ramdisk/setup/big", "kill -ABRT $pid",
                             "cd '" + cores + "' && ulimit -c unlimited");
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(128 + SIGABRT, r.status) << "the dump was not forced while decrypting";
    const Key& k = build_key();
    for (const auto& [name, content] : snapshot(cores)) {
        for (const auto* secret : {&k.key, &k.iv}) {
            const std::string bytes(secret->begin(), secret->end());
            EXPECT_EQ(std::string::npos, content.find(bytes)) << name << " holds the key or the IV";
            EXPECT_EQ(std::string::npos, content.find(hex(secret->data(), secret->size())))
                << name << " holds the key or the IV as text";
        }
    }
}

// The deepest tree whose paths fit, under a 256 KiB stack.
TEST_F(Hostile, TheDeepestTreeOnASmallStack) {
    pkg.flash("image");
    // "/mnt/ramdisk/setup" and 501 times "/d" and "/ff": 1023 bytes.
    std::string deep;
    for (int i = 0; i < 501; i++) deep += "d/";
    pkg.payload(deep + "ff", "at the bottom");
    pkg.payload(deep + "d/x", "one level too deep");
    Options o;
    o.wrapper = {"sh", "-c", "ulimit -s 256 && exec \"$@\"", "sh"};
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("at the bottom", r.file("setup/" + deep + "ff"));
    EXPECT_EQ("Path too long: /mnt/ramdisk/setup/" + deep + "d/x\n" + HANDED_OVER, r.out);
}

// Another process exchanges regular files with device nodes while the
// program walks them. The nodes name major 60, which no driver has: an open
// would fail with ENXIO and say so.
TEST_F(Hostile, ASpecialFileSwappedInIsNeverOpened) {
    pkg.flash("image");
    std::string pairs;
    for (int i = 0; i < 20; i++) {
        const std::string base = "swap/" + std::to_string(i);
        pkg.payload(base + "/file", "regular " + std::to_string(i));
        ASSERT_EQ(0, mknod((pkg.root + "/setup/" + base + "/node").c_str(), S_IFBLK | 0600, makedev(60, i)));
        pairs += " /mnt/ramdisk/setup/" + base + "/file /mnt/ramdisk/setup/" + base + "/node";
    }
    Options o;
    // A hundred runs (with -d: the first decrypts the scripts) give the race
    // its chances.
    o.wrapper = {"sh", "-c",
                 target_command(EXCHANGE_LOOP) + pairs +
                     " & x=$!\nfor i in $(seq 100); do \"$@\" -d; done\nkill $x",
                 "sh"};
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(std::string::npos, r.out.find(sys_error(ENXIO))) << r.out;
    contains(r.out, "Not a regular file: ");
}

// A front end that reads the pipe only once the program has ended: past
// what the pipe holds, the program would wait for it forever.
TEST_F(Hostile, ThousandsOfFailuresAndALauncherThatReadsAtTheEnd) {
    pkg.flash("image");
    run("mkdir '" + pkg.root + "/setup/empty'");
    for (int i = 0; i < 3000; i++) write_file(pkg.root + "/setup/empty/" + std::to_string(i), "");
    const std::string launcher = make_temp_dir() + "/launcher";
    write_file(launcher,
               "#!/usr/bin/perl\n"
               "pipe(my $r, my $w) or die;\n"
               "my $pid = fork;\n"
               "if (!$pid) { close $r; open STDOUT, '>&', $w; open STDERR, '>&', $w; exec @ARGV; exit 127 }\n"
               "close $w;\n"
               "$SIG{ALRM} = sub { kill 'KILL', $pid; print \"launcher: gave up waiting\\n\"; exit 1 };\n"
               "alarm 60; waitpid $pid, 0; my $status = $? >> 8; alarm 0;\n"
               "print while <$r>; exit $status;\n",
               0755);
    Options o;
    o.wrapper = {launcher};
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(0, r.status);
    EXPECT_LT(r.out.size(), size_t{64 * 1024});
    EXPECT_NE(std::string::npos, r.out.find(" more failure messages not shown\n" + HANDED_OVER)) << r.out.substr(r.out.size() - 200);
}
