// POSIX ACLs in the kernel's extended-attribute form, so that tests and the
// front end's writer set them without the acl tools: the mode's own entries
// and one for `uid` with `perms`, under a mask of `mask`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

inline std::string acl_with_user(mode_t mode, uid_t uid, unsigned perms, unsigned mask) {
    std::string acl;
    const auto put = [&acl](uint32_t value, size_t len) { acl.append(reinterpret_cast<const char*>(&value), len); };
    put(2, 4);  // version
    const uint32_t ANY = 0xffffffff;
    const uint32_t entries[][3] = {{0x01, (mode >> 6) & 7, ANY}, {0x02, perms, uid}, {0x04, (mode >> 3) & 7, ANY},
                                   {0x10, mask, ANY}, {0x20, mode & 7, ANY}};
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return acl;
}

}  // namespace testsupport
