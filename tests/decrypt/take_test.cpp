// A signed device making the package's entries its own: the owner, the mode
// chown would spoil, the lease, and the refusals, on entries another user
// (the front end's, uid 65534) left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "capture.h"
#include "decrypt.h"
#include "sandbox.h"
#include "signed_list.h"
#include "support.h"

using namespace testsupport;

namespace {

const uid_t FRONT_END = 65534;

class Take : public DecryptTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) SKIP_OUTSIDE_CI("taking an entry needs root");
        DecryptTest::SetUp();
        run.signed_list = &list;
        // A lease broken by this process's own reads ends nothing; the
        // descriptors are let go before the test looks at a file.
        upgrade::begin_holding(16);
    }
    void TearDown() override {
        upgrade::release_held(&run);
        upgrade::end_holding();
    }
    // An entry of the front end's with `mode`, listed with it; open as the
    // walk opens it.
    int entry(const std::string& rel, upgrade::EntryKind kind, mode_t mode, struct stat* st) {
        const std::string path = dir + "/" + rel;
        if (kind == upgrade::ENTRY_DIR)
            EXPECT_EQ(0, mkdir(path.c_str(), 0700));
        else
            write_file(path, "bytes");
        EXPECT_EQ(0, chown(path.c_str(), FRONT_END, FRONT_END));
        EXPECT_EQ(0, chmod(path.c_str(), mode));
        upgrade::SignedFile& e = list[rel];
        e = {};
        e.kind = kind;
        e.mode = mode;
        const int fd = open(path.c_str(), kind == upgrade::ENTRY_DIR ? O_RDONLY | O_DIRECTORY : O_RDWR);
        EXPECT_EQ(0, fstat(fd, st));
        return fd;
    }
    upgrade::SignedList list;
};

}  // namespace

TEST_F(Take, MakesEachEntryRootsWithItsSignedMode) {
    struct Case {
        const char* rel;
        upgrade::EntryKind kind;
        mode_t mode;
        bool held;
    };
    const Case cases[] = {
        {"payload", upgrade::ENTRY_FILE, 0755, true},
        {"setuid payload: chown clears the bit, taking sets it again", upgrade::ENTRY_FILE, 04755, true},
        {"setgid control file", upgrade::ENTRY_CONTROL, 02755, true},
        {"directory", upgrade::ENTRY_DIR, 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        struct stat st;
        const int fd = entry(c.rel, c.kind, c.mode, &st);
        upgrade::SignedFile& e = list[c.rel];
        Outcome o = captured([&] { return upgrade::take_entry(&run, fd, &e, c.kind, &st, c.rel); });
        EXPECT_EQ(0, o.result) << o.out;
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        EXPECT_EQ(c.held, e.held == fd);
        EXPECT_EQ(c.held ? F_WRLCK : -1, c.held ? fcntl(fd, F_GETLEASE) : -1);
        if (!c.held) close(fd);
    }
}

// The front end still holds a descriptor, or a shared mapping whose
// descriptor it closed: the file is refused by name.
TEST_F(Take, RefusesAFileHeldOpenElsewhere) {
    struct stat st;
    const int fd = entry("payload", upgrade::ENTRY_FILE, 0644, &st);
    const int other = open((dir + "/payload").c_str(), O_RDONLY);
    upgrade::SignedFile& e = list["payload"];
    Outcome o = captured([&] { return upgrade::take_entry(&run, fd, &e, upgrade::ENTRY_FILE, &st, "PATH"); });
    close(other);
    close(fd);
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("Open in another process: PATH\n", o.out);
    EXPECT_EQ(-1, e.held);
}

// Once the list has verified: the RAM disk's root made root's and sticky
// where others may write it, the list held and still the bytes that
// verified.
TEST_F(Take, TakesThePackagesRootAndItsList) {
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode, taken_mode;
        bool list_changed;
        const char* out;
    };
    const Case cases[] = {
        {"tmpfs's own root", 0, 01777, 01777, false, ""},
        {"the front end's root", FRONT_END, 0755, 0755, false, ""},
        {"a root others may write", FRONT_END, 0777, 01777, false, ""},
        {"the list changed since it verified", 0, 01777, 01777, true, "Package signature changed: %R/package.sig\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = make_temp_dir() + "/ramdisk";
        ASSERT_EQ(0, mkdir(root.c_str(), 0700));
        ASSERT_EQ(0, chown(root.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, chmod(root.c_str(), c.mode));
        const std::string text = "the list's text\n";
        write_file(root + "/" SIGNED_LIST_NAME, c.list_changed ? "another text\n" : text);
        ASSERT_EQ(0, chown((root + "/" SIGNED_LIST_NAME).c_str(), FRONT_END, FRONT_END));
        uint8_t digest[upgrade::DIGEST_LEN];
        ASSERT_EQ(1, EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr));
        int list_fd = -1;
        Outcome o = captured([&] { return upgrade::take_package_root(root.c_str(), digest, &list_fd); });
        EXPECT_EQ(c.list_changed ? -1 : 0, o.result);
        std::string out = c.out;
        if (out.find("%R") != std::string::npos) out.replace(out.find("%R"), 2, root);
        EXPECT_EQ(out, o.out);
        struct stat st;
        ASSERT_EQ(0, stat(root.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(c.taken_mode, st.st_mode & 07777);
        ASSERT_EQ(0, stat((root + "/" SIGNED_LIST_NAME).c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        if (!c.list_changed) {
            EXPECT_EQ(F_WRLCK, fcntl(list_fd, F_GETLEASE));
            close(list_fd);
        }
    }
}
