// A signed device's own tree: made where only root can enter, the list
// copied as it verified, and given the package's names only when the whole
// package is as signed. The package is the front end's (uid 65534).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "capture.h"
#include "device.h"
#include "device_decrypt.h"
#include "file_digest.h"
#include "sandbox.h"
#include "support.h"

using namespace testsupport;

namespace {

// Files laid out by lay get this owner, so uid 0 on a result shows that the device made it and did
// not reuse the front end's file. Giving files away with chown takes root, so these tests need it.
const uid_t FRONT_END = 65534;

// Lays out package files and builds the matching list by hand, so no signature is needed here: the
// run is handed the list as if it had already verified. The run points at the list member, which
// must stay unchanged while it works.
class Made : public SignedDecryptTest {
protected:
    // A file of the front end's, listed with its digest and `mode`.
    void lay(const std::string& rel, const std::string& bytes, upgrade::EntryKind kind, mode_t mode) {
        write_file(dir + "/" + rel, bytes, mode);
        ASSERT_EQ(0, chown((dir + "/" + rel).c_str(), FRONT_END, FRONT_END));
        ASSERT_EQ(0, chmod((dir + "/" + rel).c_str(), mode));  // chown drops set-id bits
        upgrade::SignedFile& e = list[rel];
        e = {};
        e.kind = kind;
        e.mode = mode;
        e.len = bytes.size();
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        // A control file is listed by the SHA-256 of its whole bytes, any other by the digest
        // file_digest_of computes; both are taken over the bytes as they lie on disk, so for an
        // encrypted file over the ciphertext.
        if (kind == upgrade::ENTRY_CONTROL)
            EVP_Digest(data, bytes.size(), e.digest, nullptr, EVP_sha256(), nullptr);
        else
            ASSERT_EQ(0, upgrade::file_digest_of(data, bytes.size(), e.digest));
    }
    upgrade::SignedList list;
};

// Returns 0 when the name does not exist, which the tests take as the sign that it is gone. lstat
// looks at the name itself, so a symbolic link would not pass for its target.
ino_t inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST_F(Made, MakesItsTreeWhereOnlyRootEnters) {
    upgrade::MadeTree a, b;
    ASSERT_EQ(0, captured([&] { return upgrade::make_tree(root_fd, dir.c_str(), &a); }).result);
    ASSERT_EQ(0, captured([&] { return upgrade::make_tree(root_fd, dir.c_str(), &b); }).result);
    // Both trees exist at once in the same directory, so their names must differ.
    EXPECT_NE(std::string(a.name), b.name);
    EXPECT_EQ(0, std::string(a.name).compare(0, sizeof MADE_TREE_PREFIX - 1, MADE_TREE_PREFIX)) << a.name;
    struct stat st;
    ASSERT_EQ(0, fstat(a.fd, &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
    upgrade::drop_tree(root_fd, &a);
    upgrade::drop_tree(root_fd, &b);
    EXPECT_EQ(0u, inode(dir + "/" + a.name));
    EXPECT_EQ(-1, a.fd);
}

// Once the list has verified: copied, and still the bytes that verified.
TEST_F(Made, CopiesTheListAsItVerified) {
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the list changed since it verified" : "the list as it verified");
        const std::string path = dir + "/" SIGNED_LIST_NAME, text = "the list's text\n";
        write_file(path, changed ? "another text\n" : text);
        ASSERT_EQ(0, chown(path.c_str(), FRONT_END, FRONT_END));
        // Taken over the original text and not over the file, so in the changed round the file no
        // longer matches what verified.
        uint8_t digest[upgrade::LIST_DIGEST_LEN];
        ASSERT_EQ(1, EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr));
        upgrade::MadeTree made;
        ASSERT_EQ(0, upgrade::make_tree(root_fd, dir.c_str(), &made));
        Outcome o = captured([&] { return upgrade::copy_list(&made, root_fd, path.c_str(), digest); });
        EXPECT_EQ(changed ? -1 : 0, o.result);
        EXPECT_EQ(changed ? "Package signature changed: " + path + "\n" : "", o.out);
        if (!changed) {
            const std::string copy = dir + "/" + made.name + "/" SIGNED_LIST_NAME;
            EXPECT_EQ(text, read_file(copy));
            struct stat st;
            ASSERT_EQ(0, stat(copy.c_str(), &st));
            // The source belongs to the front end; the copy must be root's own.
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0644u, st.st_mode & 07777);
        }
        upgrade::drop_tree(root_fd, &made);
    }
}

// The whole run: every name the hand-over uses leads to an inode the device
// made, with its signed mode, and the front end's tree is gone; a package
// with one file not as signed keeps the front end's names, no plaintext
// under any of them, and the device's tree goes too.
TEST_F(Made, GivesItsTreeThePackagesNamesOnlyWhenWhole) {
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole and as signed" : "the flash image not as signed");
        // The whole round replaces the front end's files, so each round starts in a new directory.
        // run.root and root_fd still refer to the old one and must both be set again before
        // anything uses them.
        dir = make_temp_dir();
        run.root = dir.c_str();
        close(root_fd);
        root_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        list.clear();
        const std::string check = "#!/bin/sh\necho check\n", image = pattern(100000, 3), text = "the list\n";
        ASSERT_EQ(0, mkdir((dir + "/setup").c_str(), 0755));
        ASSERT_EQ(0, chown((dir + "/setup").c_str(), FRONT_END, FRONT_END));
        list["setup"] = {upgrade::ENTRY_DIR, 0755, 0, {}, false, false};
        // 04755 checks that the set-uid bit reaches the final file: the loop below compares all
        // twelve mode bits.
        lay("setup/check", encrypt(check), upgrade::ENTRY_FILE, 04755);
        lay("setup/install", "control\n", upgrade::ENTRY_CONTROL, 0644);
        lay("flash.bin", encrypt(image), upgrade::ENTRY_FILE, 0644);
        // Swapped after it was listed. Both plaintexts are 100000 bytes long, so the length still
        // agrees and only the digest can tell.
        if (!whole) write_file(dir + "/flash.bin", encrypt(pattern(100000, 4)));
        write_file(dir + "/" SIGNED_LIST_NAME, text);
        uint8_t digest[upgrade::LIST_DIGEST_LEN];
        ASSERT_EQ(1, EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr));
        // Held open so that the inode outlives its name: after the run fstat can still read its
        // link count, and 0 means that no name leads to it any more.
        const int front_ends_check = open((dir + "/setup/check").c_str(), O_RDONLY);
        const ino_t setup_before = inode(dir + "/setup"), flash_before = inode(dir + "/flash.bin");

        upgrade::MadeTree made;
        ASSERT_EQ(0, upgrade::make_tree(root_fd, dir.c_str(), &made));
        ASSERT_EQ(0, upgrade::copy_list(&made, root_fd, (dir + "/" SIGNED_LIST_NAME).c_str(), digest));
        run.root_fd = root_fd;
        run.signed_list = &list;
        run.made = &made;
        run.faults = 0;
        run.done.clear();
        // The result of decrypt_package is not looked at; the verdict checked is that of
        // finish_made, after which the names have either been handed over or stayed with the front
        // end.
        Outcome o = captured([&] {
            upgrade::decrypt_package(&run);
            return upgrade::finish_made(&run);
        });
        EXPECT_EQ(whole ? 0 : -1, o.result) << o.out << o.err;
        EXPECT_EQ(whole ? "" : "Not as signed: " + dir + "/flash.bin\n", o.out);
        EXPECT_EQ(0u, inode(dir + "/" + made.name)) << "the device's tree is left";
        struct stat st;
        ASSERT_EQ(0, fstat(front_ends_check, &st));
        close(front_ends_check);
        if (whole) {
            EXPECT_EQ(0u, st.st_nlink) << "the front end's tree is left";
            EXPECT_NE(setup_before, inode(dir + "/setup"));
            EXPECT_NE(flash_before, inode(dir + "/flash.bin"));
            EXPECT_EQ(check, read_file(dir + "/setup/check"));
            EXPECT_EQ(image, read_file(dir + "/flash.bin"));
            EXPECT_EQ("control\n", read_file(dir + "/setup/install"));
            EXPECT_EQ(text, read_file(dir + "/" SIGNED_LIST_NAME));
            // The list file is not an entry of its own list, so its owner and mode are not checked
            // here.
            for (const auto& [rel, entry] : list) {
                ASSERT_EQ(0, lstat((dir + "/" + rel).c_str(), &st)) << rel;
                EXPECT_EQ(0u, st.st_uid) << rel;
                EXPECT_EQ(entry.mode, st.st_mode & 07777) << rel;
            }
            EXPECT_TRUE(done(dir + "/setup/check"));
        } else {
            // The same inodes as before the run, so the front end's files kept their names. The
            // reads below make sure that no plaintext reached them, not even that of the check
            // script, which was as signed.
            EXPECT_EQ(setup_before, inode(dir + "/setup"));
            EXPECT_EQ(flash_before, inode(dir + "/flash.bin"));
            EXPECT_NE(check, read_file(dir + "/setup/check"));
            EXPECT_NE(image, read_file(dir + "/flash.bin"));
        }
    }
}
