/*
 * Builds small package trees in a temporary directory, runs decrypt_tree on them and compares its
 * return value, its captured output and the files left behind. The cases share one rule: an entry
 * that cannot be decrypted is reported while the walk goes on and returns 0, whereas a setup
 * directory that cannot be opened gives -1. Each tree has to be complete before the call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "decrypt.h"
#include "package_format.h"
#include "support.h"

using namespace testsupport;
using upgrade::decrypt_tree;

using DecryptTree = DecryptTest;

TEST_F(DecryptTree, DecryptsEveryFileAtEveryDepth) {
    // Control-file names are exempt only at the top of the device's setup
    // directory; anywhere else they are payload.
    const char* files[] = {"check", ".hidden", "a/install", "a/b/c/deep", "a/manifest.mf", "a/b/sign.sf"};
    const std::string setup = dir + "/setup";
    // The qualified name is needed because plain run, inside a test body, is the fixture's object
    // that decrypt_tree takes.
    ASSERT_EQ(0, testsupport::run("mkdir -p '" + setup + "/a/b/c' '" + setup + "/empty'"));
    for (const char* f : files) write_file(setup + "/" + f, encrypt(std::string("plain ") + f));
    for (const char* c : CONTROL_FILES) write_file(setup + "/" + c, std::string("control ") + c);
    // 22 bytes are not a multiple of the 16-byte AES block, so this file fails with the block
    // length message and must keep its text.
    write_file(setup + "/a/broken", "not ciphertext at all!");

    Outcome o = captured([&] { return decrypt_tree(&run); });
    EXPECT_EQ(0, o.result);
    for (const char* f : files) EXPECT_EQ(std::string("plain ") + f, read_file(setup + "/" + f)) << f;
    for (const char* c : CONTROL_FILES) EXPECT_EQ(std::string("control ") + c, read_file(setup + "/" + c)) << c;
    EXPECT_EQ("not ciphertext at all!", read_file(setup + "/a/broken"));
    EXPECT_EQ("", o.out);
    EXPECT_NE(std::string::npos, o.err.find("wrong final block length")) << o.err;
}

TEST_F(DecryptTree, LeavesLinksAndSpecialFilesAndReportsThem) {
    const std::string outside = make_temp_dir(), tree = dir + "/setup";
    const std::string cipher = encrypt("belongs to the device");
    write_file(outside + "/file", cipher);
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, symlink((outside + "/file").c_str(), (tree + "/to-file").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/to-dir").c_str()));
    ASSERT_EQ(0, symlink("loop", (tree + "/loop").c_str()));
    ASSERT_EQ(0, mkfifo((tree + "/fifo").c_str(), 0600));
    write_file(tree + "/one", encrypt("hard linked"));
    // Both names share one inode. Decrypting through the first leaves 11 bytes, so a second pass
    // through the other name would fail on the block length and break the check for an empty
    // stderr.
    ASSERT_EQ(0, link((tree + "/one").c_str(), (tree + "/two").c_str()));

    Outcome o = captured([&] { return decrypt_tree(&run); });
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(read_file(outside + "/file") == cipher);
    EXPECT_EQ("hard linked", read_file(tree + "/two"));
    for (const char* l : {"/to-file", "/to-dir", "/loop"})
        EXPECT_NE(std::string::npos,
                  o.out.find("Open file fail " + tree + l + " " + sys_error(ELOOP) + "\n"))
            << o.out;
    EXPECT_NE(std::string::npos, o.out.find("Not a regular file: " + tree + "/fifo\n")) << o.out;
    EXPECT_EQ("", o.err);
}

TEST_F(DecryptTree, SkipsAPathThatDoesNotFitAndGoesOn) {
    // The limit is the device's, whatever the root: paths are measured as
    // they would be under /mnt/ramdisk.
    const std::string name(200, 'n'), device_root = "/mnt/ramdisk";
    // Measured as on the device, this starts at 12 + 6 = 18 bytes. Each name adds 201, and the
    // loop stops at 621, since 621 + 402 is no longer below 924.
    std::string deep = dir + "/setup";
    // Down to where one more name fits, but not two.
    while (deep.size() - dir.size() + device_root.size() + 2 * (1 + name.size()) < 1024 - 100) deep += "/" + name;
    ASSERT_EQ(0, testsupport::run("mkdir -p '" + deep + "'"));
    const std::string fits = deep + "/" + name;  // still under 1024 bytes on the device
    ASSERT_LT(fits.size() - dir.size() + device_root.size(), 1024u);
    ASSERT_EQ(0, mkdir(fits.c_str(), 0755));
    const std::string too_long = name + name + name + name + name.substr(0, 40);
    // On the device this path would take 822 + 1 + 250 = 1073 bytes, over the limit, while its
    // neighbour ok takes 825.
    write_file(fits + "/" + too_long.substr(0, 250), encrypt("too deep"));
    write_file(fits + "/ok", encrypt("fits"));

    Outcome o = captured([&] { return decrypt_tree(&run); });
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("Path too long: " + fits + "/" + too_long.substr(0, 250) + "\n", o.out);
    EXPECT_EQ("fits", read_file(fits + "/ok"));
}

TEST_F(DecryptTree, ReportsADirectoryItCannotOpen) {
    Outcome o = captured([&] { return decrypt_tree(&run); });
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("Can't open " + dir + "/setup\n", o.err);
    EXPECT_EQ("", o.out);

    ASSERT_EQ(0, mkdir((dir + "/setup").c_str(), 0755));
    o = captured([&] { return decrypt_tree(&run); });  // empty
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("", o.out + o.err);
}
