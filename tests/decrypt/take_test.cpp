// A signed device making the package's entries its own: the owner, the mode
// chown would spoil, the lease, and the refusals, on entries another user
// (the front end's, uid 65534) left.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <utility>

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
        mode_t mode, held_mode;
    };
    // A file is held without its set-id bits until it is found as signed:
    // until then it may be another user's program.
    const Case cases[] = {
        {"payload", upgrade::ENTRY_FILE, 0755, 0755},
        {"setuid payload", upgrade::ENTRY_FILE, 04755, 0755},
        {"setgid control file", upgrade::ENTRY_CONTROL, 02755, 0755},
        {"directory", upgrade::ENTRY_DIR, 0755, 0755},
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
        EXPECT_EQ(c.held_mode, st.st_mode & 07777);
        ASSERT_GE(e.held, 0);
        if (c.kind != upgrade::ENTRY_DIR) {
            EXPECT_EQ(F_WRLCK, fcntl(fd, F_GETLEASE));
        }
        Outcome given = captured([&] { return upgrade::mark_verified(&run, &e, c.rel); });
        EXPECT_EQ(0, given.result) << given.out;
        ASSERT_EQ(0, fstat(fd, &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        if (e.held != fd) close(fd);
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

// Before a name in it is used: the RAM disk's root made root's and writable
// by root alone, and given back as it was to a package that is refused.
TEST_F(Take, TakesThePackagesRootAndGivesItBack) {
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode, taken_mode;
    };
    const Case cases[] = {
        {"tmpfs's own root", 0, 0, 01777, 01755},
        {"the front end's root", FRONT_END, FRONT_END, 0755, 0755},
        {"a root the front end's group may write", 0, FRONT_END, 0775, 0755},
        {"a root others may write", FRONT_END, FRONT_END, 0777, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = make_temp_dir() + "/ramdisk";
        ASSERT_EQ(0, mkdir(root.c_str(), 0700));
        ASSERT_EQ(0, chown(root.c_str(), c.owner, c.group));
        ASSERT_EQ(0, chmod(root.c_str(), c.mode));
        upgrade::TakenRoot taken;
        Outcome o = captured([&] { return upgrade::take_root(root.c_str(), &taken); });
        ASSERT_EQ(0, o.result) << o.out;
        struct stat st;
        ASSERT_EQ(0, stat(root.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(c.group, st.st_gid);
        EXPECT_EQ(c.taken_mode, st.st_mode & 07777);
        upgrade::give_back_root(&taken);
        ASSERT_EQ(0, stat(root.c_str(), &st));
        EXPECT_EQ(c.owner, st.st_uid);
        EXPECT_EQ(c.group, st.st_gid);
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        EXPECT_EQ(-1, taken.fd);
    }
}

// Once the list has verified: held, and still the bytes that verified.
TEST_F(Take, TakesTheListAsItVerified) {
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the list changed since it verified" : "the list as it verified");
        const std::string root = make_temp_dir(), path = root + "/" SIGNED_LIST_NAME;
        const std::string text = "the list's text\n";
        write_file(path, changed ? "another text\n" : text);
        ASSERT_EQ(0, chown(path.c_str(), FRONT_END, FRONT_END));
        uint8_t digest[upgrade::DIGEST_LEN];
        ASSERT_EQ(1, EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr));
        const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        int list_fd = -1;
        Outcome o = captured([&] { return upgrade::take_list(root_fd, path.c_str(), digest, &list_fd); });
        close(root_fd);
        EXPECT_EQ(changed ? -1 : 0, o.result);
        EXPECT_EQ(changed ? "Package signature changed: " + path + "\n" : "", o.out);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        if (!changed) {
            EXPECT_EQ(F_WRLCK, fcntl(list_fd, F_GETLEASE));
            close(list_fd);
        }
    }
}

// At the hand-over, the names the scripts are run and the flash image staged
// by must lead to what the device verified and holds, looked up in the held
// directories and never through a link.
TEST_F(Take, TheHandOversNamesLeadToWhatWasTaken) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        const char* replaced;  // "" when nothing is told
    };
    const auto swap = [](const std::string& a, const std::string& b) {
        ASSERT_EQ(0, renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
    };
    const Case cases[] = {
        {"nothing changed", [](const std::string&) {}, ""},
        {"setup a link to the very tree it was",
         [](const std::string& r) {
             ASSERT_EQ(0, rename((r + "/setup").c_str(), (r + "/tree").c_str()));
             ASSERT_EQ(0, symlink("tree", (r + "/setup").c_str()));
         },
         "setup"},
        {"setup/ exchanged with another tree",
         [&](const std::string& r) {
             ASSERT_EQ(0, mkdir((r + "/other").c_str(), 0755));
             swap(r + "/setup", r + "/other");
         },
         "setup"},
        {"check exchanged with another file",
         [&](const std::string& r) {
             write_file(r + "/setup/other", "#!/bin/sh\n", 0755);
             swap(r + "/setup/check", r + "/setup/other");
         },
         "setup/check"},
        {"patch a link to the file it was",
         [](const std::string& r) {
             ASSERT_EQ(0, rename((r + "/setup/patch").c_str(), (r + "/patch").c_str()));
             ASSERT_EQ(0, symlink("../patch", (r + "/setup/patch").c_str()));
         },
         "setup/patch"},
        {"flash.bin exchanged with another file",
         [&](const std::string& r) {
             write_file(r + "/other", "another image");
             swap(r + "/flash.bin", r + "/other");
         },
         "flash.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir = make_temp_dir();
        run.root = dir.c_str();
        upgrade::release_held(&run);
        list.clear();
        struct stat st;
        for (const auto& [rel, kind] : {std::pair{"setup", upgrade::ENTRY_DIR}, {"setup/check", upgrade::ENTRY_FILE},
                                        {"setup/patch", upgrade::ENTRY_FILE}, {"flash.bin", upgrade::ENTRY_FILE}}) {
            const int fd = entry(rel, kind, kind == upgrade::ENTRY_DIR ? 0755 : 0644, &st);
            ASSERT_EQ(0, captured([&] { return upgrade::take_entry(&run, fd, &list[rel], kind, &st, rel); }).result);
            if (kind == upgrade::ENTRY_DIR) close(fd);
        }
        run.root_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        c.change(dir);
        run.faults = 0;
        Outcome o = captured([&] {
            upgrade::tell_signed_changed(&run, -1);
            return 0;
        });
        close(run.root_fd);
        run.root_fd = -1;
        EXPECT_EQ(*c.replaced == '\0' ? "" : "Replaced since it was taken: " + dir + "/" + c.replaced + "\n", o.out);
    }
}
