// The whole upgrade sequence, run by the real program on a RAM disk of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <gtest/gtest.h>

#include "package_format.h"
#include "sandbox.h"
#include "support.h"

using namespace testsupport;

namespace {

// Gives each test a fresh directory for its package. Tests that loop over cases make a new one per
// case instead, because a run changes the package's files.
class Upgrade : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SANDBOX();
        dir = make_temp_dir();
    }
    std::string dir;
};

}  // namespace

TEST_F(Upgrade, DecryptsThePackageThenRunsCheckAndPatch) {
    Package pkg(dir);
    for (const char* name : CONTROL_FILES) pkg.raw(std::string("setup/") + name, std::string("control ") + name);
    // The names under sub/ match control files but do not lie at the top of setup, so they are
    // encrypted and must come out as plain text.
    const char* payloads[] = {"app.bin", ".hidden", "lib/deep/lib.so", "sub/install", "sub/manifest.mf",
                              "flash.bin"};
    for (const char* p : payloads) pkg.payload(p, std::string("plain ") + p + pattern(300));
    // One byte past three full chunks, so the last chunk of plaintext is a partial one.
    pkg.payload("big", pattern(3 * DECRYPT_CHUNK + 1));
    // An empty file cannot be mapped: mmap refuses a length of zero with EINVAL. The program
    // reports that on standard output and carries on to the scripts.
    pkg.raw("setup/empty", "");
    pkg.scripts();
    pkg.flash(pattern(DECRYPT_CHUNK + 77, 9));

    Result r = run_in_sandbox(pkg);
    EXPECT_EQ(0, r.status) << r.err;
    // Standard output is a pipe: what the program printed comes before the
    // scripts' output, flushed ahead of the hand-over.
    EXPECT_EQ("Mmap file fail /mnt/ramdisk/setup/empty " + sys_error(EINVAL) + "\n" + HANDED_OVER, r.out);
    EXPECT_EQ("", r.err);
    for (const char* name : CONTROL_FILES)
        EXPECT_EQ(std::string("control ") + name, r.file(std::string("setup/") + name));
    for (const char* p : payloads) EXPECT_EQ(std::string("plain ") + p + pattern(300), r.file(std::string("setup/") + p));
    EXPECT_TRUE(r.file("setup/big") == pattern(3 * DECRYPT_CHUNK + 1));
    EXPECT_TRUE(r.file("flash.bin") == pattern(DECRYPT_CHUNK + 77, 9));
    struct stat st;
    ASSERT_EQ(0, stat((r.ramdisk + "/setup/patch").c_str(), &st));
    // Decryption must leave the script's permission bits as they were, the execute bits included.
    EXPECT_EQ(0755u, st.st_mode & 07777);
}

TEST_F(Upgrade, HandsOverUnlessTheFirstArgumentIsExactlyDashD) {
    struct Case {
        std::vector<std::string> args;
        bool handed_over;
    };
    // Only the first argument counts, and it has to match in full: -d followed by x still stops
    // before the scripts, while x followed by -d does not.
    const Case cases[] = {
        {{}, true}, {{"-d"}, false}, {{"-d", "x"}, false}, {{"-x"}, true},
        {{"-dd"}, true}, {{"d"}, true}, {{"x", "-d"}, true},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        Package pkg(make_temp_dir());
        pkg.scripts();
        pkg.payload("data", "payload");
        pkg.flash("image");
        Options o;
        o.args = c.args;
        Result r = run_in_sandbox(pkg, o);
        EXPECT_EQ(0, r.status) << name;
        EXPECT_EQ(c.handed_over ? HANDED_OVER : "", r.out) << name;
        // Checked for every case, because -d leaves out the hand-over but not the decryption of
        // the tree and the flash image.
        EXPECT_EQ("payload", r.file("setup/data")) << name;
        EXPECT_EQ("image", r.file("flash.bin")) << name;
    }
}

TEST_F(Upgrade, ExitsWithTheScriptsStatus) {
    struct Case {
        int check, patch, status;
        std::string out;
    };
    // The program's exit status is that of the script that failed. In the second case the check
    // passes, so the output of both scripts appears before the patch's status 4 comes back.
    const Case cases[] = {
        {3, 0, 3, "check ran\n"},  // patch never runs after a failed check
        {0, 4, 4, HANDED_OVER},
    };
    for (const Case& c : cases) {
        Package pkg(make_temp_dir());
        pkg.scripts(c.check, c.patch);
        pkg.flash("image");
        Result r = run_in_sandbox(pkg);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
    }
}

// The shell would run a script that failed to decrypt as it stands, as root.
TEST_F(Upgrade, RunsNoScriptThatItDidNotDecrypt) {
    Package pkg(dir);
    pkg.scripts();
    // Replaces the encrypted check that scripts() has just written, so it has to come after that
    // call. The text is 40 bytes long, not a multiple of 16, so decryption fails and leaves a
    // script the shell could run.
    pkg.raw("setup/check", "#!/bin/sh\ntouch /mnt/ramdisk/taken-over\n", 0755);
    pkg.flash("image");
    Result r = run_in_sandbox(pkg);
    // An exit status keeps only the low 8 bits, so -1 is seen as 255.
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("No hand-over: /mnt/ramdisk/setup/check was not decrypted\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("wrong final block length")) << r.err;
    EXPECT_NE(0, access((r.ramdisk + "/taken-over").c_str(), F_OK));
    EXPECT_EQ("#!/bin/sh\ntouch /mnt/ramdisk/taken-over\n", r.file("setup/check"));

    Options decrypt_only;
    // With -d there is no hand-over to refuse, so the same undecrypted check no longer makes the
    // run fail.
    decrypt_only.args = {"-d"};
    r = run_in_sandbox(pkg, decrypt_only);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
}

// One file under both names would run the patch twice and the check never.
TEST_F(Upgrade, RunsNoCheckAndPatchThatAreOneFile) {
    Package pkg(dir);
    pkg.payload("patch", "#!/bin/sh\ntouch /mnt/ramdisk/patched\n", 0755);
    // The link has to be made after the payload exists. The shared file is decrypted once and is a
    // valid script, so the refusal rests on the two names being one file and not on a failed
    // decryption.
    ASSERT_EQ(0, link((pkg.root + "/setup/patch").c_str(), (pkg.root + "/setup/check").c_str()));
    pkg.flash("image");
    Result r = run_in_sandbox(pkg);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("No hand-over: /mnt/ramdisk/setup/check and /mnt/ramdisk/setup/patch are one file\n", r.out);
    EXPECT_NE(0, access((r.ramdisk + "/patched").c_str(), F_OK));
}

TEST_F(Upgrade, ReportsAHandOverThatCannotStart) {
    Package pkg(dir);
    pkg.scripts();
    pkg.flash("image");
    Options o;
    o.no_shell = true;
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ("Hand-over fail " + sys_error(EACCES) + "\n", r.out);
    EXPECT_EQ(255, r.status);
    // The hand-over comes last, so the image is already decrypted when starting the shell fails.
    EXPECT_EQ("image", r.file("flash.bin"));
}

TEST_F(Upgrade, GoesOnWithoutSetupDirectoryOrFlashImage) {
    Package no_setup(make_temp_dir());
    // rmdir removes only an empty directory, so this works because no script or payload has been
    // added yet.
    run("rmdir '" + no_setup.root + "/setup'");
    no_setup.flash("image");
    Result r = run_in_sandbox(no_setup);
    EXPECT_EQ("Can't open /mnt/ramdisk/setup\n", r.err);
    // The missing directory does not keep the flash image from being decrypted. It does rule out
    // the hand-over, since no check was decrypted.
    EXPECT_EQ("image", r.file("flash.bin"));
    EXPECT_EQ("No hand-over: /mnt/ramdisk/setup/check was not decrypted\n", r.out);
    EXPECT_EQ(255, r.status);

    Package no_flash(make_temp_dir());
    no_flash.scripts();
    r = run_in_sandbox(no_flash);
    // A missing image is only reported; the scripts still run and the status stays 0.
    EXPECT_EQ("Open file fail /mnt/ramdisk/flash.bin " + sys_error(ENOENT) + "\n" + HANDED_OVER, r.out);
    EXPECT_EQ(0, r.status);
}

TEST_F(Upgrade, DropsTheFlashTrailerOnlyWithoutTheVerifier) {
    struct Case {
        const char* name;
        bool verifier;
        std::string flash;  // bytes of flash.bin
        std::string out, err_reason;
    };
    // The 1000 bytes of image are padded to 1008 bytes of ciphertext, a multiple of 16, and the
    // trailer adds 8. Without the verifier 8 bytes are always dropped: 1016 becomes 1008 and
    // decrypts, but a bare 1008 becomes 1000 and fails. With the verifier nothing is dropped, so
    // 1016 fails. A lone trailer leaves 0 bytes, which is no valid ciphertext either.
    const std::string image = pattern(1000, 5), cipher = encrypt(image);
    const Case cases[] = {
        {"no verifier, trailer", false, cipher + "TRAILER!", "", ""},
        {"verifier, no trailer", true, cipher, "", ""},
        {"verifier, trailer", true, cipher + "TRAILER!", "", "wrong final block length"},
        {"no verifier, no trailer", false, cipher, "", "wrong final block length"},
        {"no verifier, trailer only", false, "TRAILER!", "", "wrong final block length"},
        {"no verifier, shorter than a trailer", false, "TRAIL",
         "Flash image shorter than its trailer: /mnt/ramdisk/flash.bin\n", ""},
    };
    for (const Case& c : cases) {
        Package pkg(make_temp_dir());
        pkg.scripts();
        pkg.raw("flash.bin", c.flash);
        Options o;
        o.verifier = c.verifier;
        Result r = run_in_sandbox(pkg, o);
        // Success is expected only when the case names neither a message nor a reason; otherwise
        // the file must still hold its original bytes, trailer included.
        bool ok = c.err_reason.empty() && c.out.empty();
        EXPECT_TRUE(r.file("flash.bin") == (ok ? image : c.flash)) << c.name;
        // A flash image that cannot be decrypted does not stop the hand-over, so the scripts run
        // in every case.
        EXPECT_EQ(c.out + HANDED_OVER, r.out) << c.name;
        if (!c.err_reason.empty()) {
            EXPECT_NE(std::string::npos, r.err.find(c.err_reason)) << c.name << r.err;
        }
        EXPECT_EQ(0, r.status) << c.name;
    }
}

// The package is untrusted and the program is root: nothing a name in the
// package points at is touched, and no file is decrypted twice.
TEST_F(Upgrade, LeavesLinksAndSpecialFilesAndDecryptsHardLinksOnce) {
    const std::string outside = make_temp_dir();
    // Valid ciphertext, so a program that followed a link would decrypt it and the change would
    // show.
    const std::string device_file = encrypt("a file of the device");
    write_file(outside + "/file", device_file);
    // Reached only by walking through the to-dir link, whereas the other file is linked to
    // directly.
    write_file(outside + "/dir-file", device_file);
    Package pkg(dir);
    pkg.scripts();
    pkg.payload("one", "hard linked");
    ASSERT_EQ(0, link((pkg.root + "/setup/one").c_str(), (pkg.root + "/setup/two").c_str()));
    ASSERT_EQ(0, symlink((outside + "/file").c_str(), (pkg.root + "/setup/to-file").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (pkg.root + "/setup/to-dir").c_str()));
    ASSERT_EQ(0, mkfifo((pkg.root + "/setup/fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink((outside + "/file").c_str(), (pkg.root + "/flash.bin").c_str()));

    Result r = run_in_sandbox(pkg);
    EXPECT_TRUE(read_file(outside + "/file") == device_file);
    EXPECT_TRUE(read_file(outside + "/dir-file") == device_file);
    EXPECT_EQ("hard linked", r.file("setup/one"));
    EXPECT_EQ("hard linked", r.file("setup/two"));
    const std::string expected[] = {
        "Open file fail /mnt/ramdisk/setup/to-file " + sys_error(ELOOP) + "\n",
        "Open file fail /mnt/ramdisk/setup/to-dir " + sys_error(ELOOP) + "\n",
        "Not a regular file: /mnt/ramdisk/setup/fifo\n",
        "Open file fail /mnt/ramdisk/flash.bin " + sys_error(ELOOP) + "\n",
    };
    // Each line is searched for on its own, because the order in which a directory lists its
    // entries is not fixed.
    for (const auto& line : expected) EXPECT_NE(std::string::npos, r.out.find(line)) << line << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
}
