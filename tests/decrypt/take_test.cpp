// A signed device taking the RAM disk's root before it uses a name in it:
// root's, writable by root alone, without set-id bits, stripped of what
// another user (the front end's, uid 65534) set on it, and given back as it
// was to a package that is refused.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "acl.h"
#include "capture.h"
#include "device_decrypt.h"
#include "sandbox.h"
#include "support.h"

using namespace testsupport;

namespace {

const uid_t FRONT_END = 65534;

// The extended attributes of `path` that take_root strips, with their values.
std::map<std::string, std::string> owners_attributes(const std::string& path) {
    std::map<std::string, std::string> found;
    char names[4096];
    const ssize_t n = listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        const std::string name = names + at;
        if (name.compare(0, 9, "security.") == 0) continue;
        char value[1024];
        const ssize_t len = getxattr(path.c_str(), name.c_str(), value, sizeof value);
        found[name] = len < 0 ? "" : std::string(value, static_cast<size_t>(len));
    }
    return found;
}

}  // namespace

TEST(Take, TakesThePackagesRootAndGivesItBack) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("taking the root needs root");
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode, taken_mode;
        bool attributes;  // the front end's default ACL, an ACL entry and a user attribute
    };
    const Case cases[] = {
        {"tmpfs's own root", 0, 0, 01777, 01755, false},
        {"the front end's root", FRONT_END, FRONT_END, 0755, 0755, false},
        {"a root the front end's group may write", 0, FRONT_END, 0775, 0755, false},
        {"a root others may write", FRONT_END, FRONT_END, 0777, 0755, false},
        // What is created in a set-group-ID root would take its group.
        {"the front end's set-group-ID root", FRONT_END, FRONT_END, 02755, 0755, false},
        {"a set-group-ID root the front end's group may write", 0, FRONT_END, 02775, 0755, false},
        {"a set-user-ID and set-group-ID root of the front end's", FRONT_END, FRONT_END, 06755, 0755, false},
        // What is created in the root would inherit the default ACL: the
        // device's own tree, and whatever the scripts make there.
        {"the front end's root, with its ACLs and an attribute", FRONT_END, FRONT_END, 0755, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = make_temp_dir() + "/ramdisk";
        ASSERT_EQ(0, mkdir(root.c_str(), 0700));
        ASSERT_EQ(0, chown(root.c_str(), c.owner, c.group));
        ASSERT_EQ(0, chmod(root.c_str(), c.mode));
        if (c.attributes) {
            const std::string acl = acl_with_user(c.mode, FRONT_END, 7, 7);
            ASSERT_EQ(0, setxattr(root.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0));
            ASSERT_EQ(0, setxattr(root.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0));
            ASSERT_EQ(0, setxattr(root.c_str(), "user.front-end", "1", 1, 0));
        }
        const auto before = owners_attributes(root);
        ASSERT_EQ(c.attributes ? 3u : 0u, before.size());
        struct stat st;
        ASSERT_EQ(0, stat(root.c_str(), &st));
        const mode_t mode = st.st_mode & 07777;  // an access ACL's mask shows as the group bits
        upgrade::TakenRoot taken = {};
        Outcome o = captured([&] { return upgrade::take_root(root.c_str(), &taken); });
        ASSERT_EQ(0, o.result) << o.out;
        ASSERT_EQ(0, stat(root.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(c.group, st.st_gid);
        EXPECT_EQ(c.taken_mode, st.st_mode & 07777);
        EXPECT_TRUE(owners_attributes(root).empty());
        const std::string made = root + "/made";
        ASSERT_EQ(0, mkdir(made.c_str(), 0700));
        EXPECT_TRUE(owners_attributes(made).empty()) << "inherited from the root";
        ASSERT_EQ(0, stat(made.c_str(), &st));
        EXPECT_EQ(0u, st.st_gid) << "the root's group, inherited";
        ASSERT_EQ(0, rmdir(made.c_str()));
        upgrade::give_back_root(&taken);
        ASSERT_EQ(0, stat(root.c_str(), &st));
        EXPECT_EQ(c.owner, st.st_uid);
        EXPECT_EQ(c.group, st.st_gid);
        EXPECT_EQ(mode, st.st_mode & 07777);
        EXPECT_EQ(before, owners_attributes(root));
        EXPECT_EQ(-1, taken.fd);
    }
}
