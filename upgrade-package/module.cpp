// A PKCS#11 module is code this process loads and runs. Run as root, the
// tool loads only code that root alone could have put where it loads it
// from: a library another user may write, or may replace in its directory,
// would run its constructor as root the moment it is loaded.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "package.h"

namespace upgrade {

// Root's and writable by root alone: the file and each directory above it.
static int root_alone(const std::string& path, const std::string& module) {
    for (std::string at = path;; at.resize(at.rfind('/'))) {
        if (at.empty()) at = "/";
        struct stat st;
        if (stat(at.c_str(), &st) != 0) return fail(module.c_str(), "cannot check the PKCS#11 module", errno);
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return fail(module.c_str(),
                        ("not loaded as root: " + shown(at.c_str()) +
                         (at == path ? " is" : ", a directory it lies in, is") +
                         (st.st_uid != 0 ? " not root's" : " writable by group or others"))
                            .c_str());
        if (at == "/") return 0;
    }
}

int module_path(const std::string& given, std::string* path) {
    // The loader would search its own directories for a bare name, and
    // which file that is depends on the environment.
    if (given.find('/') == std::string::npos)
        return fail(given.c_str(), "give the PKCS#11 module's path, not a name for the loader to search");
    char real[PATH_MAX];
    if (realpath(given.c_str(), real) == nullptr) return fail(given.c_str(), "no PKCS#11 module here", errno);
    struct stat st;
    if (stat(real, &st) != 0) return fail(given.c_str(), "no PKCS#11 module here", errno);
    if (!S_ISREG(st.st_mode)) return fail(given.c_str(), "not a PKCS#11 module: not a regular file");
    if (geteuid() == 0 && root_alone(real, given) != 0) return -1;
    *path = real;  // what was checked is what is loaded, whatever the links given
    return 0;
}

}  // namespace upgrade
