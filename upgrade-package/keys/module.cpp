// A PKCS#11 module is code this process loads and runs. Run as root, the
// tool loads only code that root alone could have put where it loads it
// from: a library another user may write, or may replace in its directory,
// would run its constructor as root the moment it is loaded. The same for
// what the module makes the loader search: its RUNPATH (or RPATH)
// directories, and the libraries it needs that lie outside the system's
// own directories.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"

#ifdef UPGRADE_DEVICE_NOTES
#include <gelf.h>
#include <libelf.h>
#endif

namespace upgrade {

// Root's and writable by root alone: the file and each directory above it.
// `what` says what the path is to the module (empty: the module itself).
static int root_alone(const std::string& path, const std::string& module, const std::string& what = "") {
    for (std::string at = path;; at.resize(at.rfind('/'))) {
        if (at.empty()) at = "/";
        struct stat st;
        if (stat(at.c_str(), &st) != 0) return fail_as(CODE_MODULE, module.c_str(), "cannot check the PKCS#11 module", errno);
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return fail_as(CODE_MODULE, module.c_str(),
                           ("not loaded as root: " + what + shown(at.c_str()) +
                            (at == path ? " is" : ", a directory it lies in, is") +
                            (st.st_uid != 0 ? " not root's" : " writable by group or others"))
                               .c_str());
        if (at == "/") return 0;
    }
}

#ifdef UPGRADE_DEVICE_NOTES

using ElfFile = std::unique_ptr<Elf, decltype(&elf_end)>;

// The module's RUNPATH and RPATH directories, split, and the libraries it
// needs, from its dynamic section. 0, or -1 reported.
static int dynamic_of(const char* path, const std::string& module, std::vector<std::string>* dirs,
                      std::vector<std::string>* needed) {
    if (elf_version(EV_CURRENT) == EV_NONE) return fail_as(CODE_MODULE, module.c_str(), "libelf cannot read ELF files here");
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail_as(CODE_MODULE, module.c_str(), "cannot check the PKCS#11 module", errno);
    bool found = false, is_elf;
    {
        ElfFile elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
        is_elf = elf && elf_kind(elf.get()) == ELF_K_ELF;
        for (Elf_Scn* scn = nullptr; is_elf && (scn = elf_nextscn(elf.get(), scn)) != nullptr;) {
            GElf_Shdr shdr;
            Elf_Data* data = gelf_getshdr(scn, &shdr) != nullptr && shdr.sh_type == SHT_DYNAMIC && shdr.sh_entsize > 0
                                 ? elf_getdata(scn, nullptr)
                                 : nullptr;
            for (size_t i = 0; data != nullptr && i < shdr.sh_size / shdr.sh_entsize; i++) {
                GElf_Dyn dyn;
                if (gelf_getdyn(data, static_cast<int>(i), &dyn) == nullptr) break;
                if (dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_RUNPATH && dyn.d_tag != DT_RPATH) continue;
                const char* text = elf_strptr(elf.get(), shdr.sh_link, dyn.d_un.d_val);
                if (text == nullptr) continue;
                if (dyn.d_tag == DT_NEEDED) {
                    needed->push_back(text);
                    continue;
                }
                for (std::string list = text; !list.empty();) {
                    const size_t colon = list.find(':');
                    dirs->push_back(list.substr(0, colon));
                    list = colon == std::string::npos ? "" : list.substr(colon + 1);
                }
            }
            found = found || data != nullptr;
        }
    }
    close(fd);
    // No ELF file is loaded at all: the loader tells why.
    if (found || !is_elf) return 0;
    return fail_as(CODE_MODULE, module.c_str(), "not loaded as root: its dynamic section cannot be read, to check it");
}

// A directory as the loader takes it: $ORIGIN is the module's own; any
// other token, or a path from the working directory, is not checked here.
static int search_dir(const std::string& given, const std::string& origin, const std::string& module,
                      std::string* dir) {
    *dir = given;
    for (const char* token : {"${ORIGIN}", "$ORIGIN"})
        for (size_t at; (at = dir->find(token)) != std::string::npos;) dir->replace(at, strlen(token), origin);
    if (dir->find('$') != std::string::npos || (*dir)[0] != '/')
        return fail_as(CODE_MODULE, module.c_str(), ("not loaded as root: its RUNPATH " + shown(given.c_str()) +
                                                     " is not an absolute directory this tool can check")
                                                        .c_str());
    return 0;
}

// Each directory the module makes the loader search, as far as it exists
// (where it does not, the directory that would hold it), and each library
// the module needs by a path, or finds in those directories, with what it
// makes the loader search in turn.
static int links_root_alone(const std::string& real, const std::string& module, int depth = 0) {
    if (depth > 8) return fail_as(CODE_MODULE, module.c_str(), "not loaded as root: its libraries need each other too deep to check");
    std::vector<std::string> given, needed, dirs;
    if (dynamic_of(real.c_str(), module, &given, &needed) != 0) return -1;
    const std::string origin = real.substr(0, real.rfind('/'));
    for (const std::string& g : given) {
        std::string dir;
        if (search_dir(g.empty() ? "." : g, origin, module, &dir) != 0) return -1;
        char found[PATH_MAX];
        std::string at = dir;
        while (realpath(at.c_str(), found) == nullptr && errno == ENOENT && at != "/")
            at = at.rfind('/') == 0 ? "/" : at.substr(0, at.rfind('/'));
        if (realpath(at.c_str(), found) == nullptr)
            return fail_as(CODE_MODULE, module.c_str(), "cannot check the PKCS#11 module's RUNPATH", errno);
        if (root_alone(found, module, "its RUNPATH's ") != 0) return -1;
        dirs.push_back(found);
    }
    for (const std::string& name : needed) {
        std::vector<std::string> places;
        if (name.find('/') != std::string::npos)
            places.push_back(name);
        else
            for (std::string dir : dirs) places.push_back(dir.append("/").append(name));
        for (const std::string& place : places) {
            char found[PATH_MAX];
            if (realpath(place.c_str(), found) != nullptr &&
                (root_alone(found, module, "the library it needs, " + shown(name.c_str()) + ": ") != 0 ||
                 links_root_alone(found, module, depth + 1) != 0))
                return -1;
        }
    }
    return 0;
}

#else

static int links_root_alone(const std::string&, const std::string& module) {
    return fail_as(CODE_MODULE, module.c_str(), "not loaded as root: this upgrade-package is built without libelf, which reads "
                                                "what a module makes the loader search");
}

#endif

int module_path(const std::string& given, std::string* path) {
    // The loader would search its own directories for a bare name, and
    // which file that is depends on the environment.
    if (given.find('/') == std::string::npos)
        return fail_as(CODE_MODULE, given.c_str(), "give the PKCS#11 module's path, not a name for the loader to search");
    char real[PATH_MAX];
    if (realpath(given.c_str(), real) == nullptr) return fail_as(CODE_MODULE, given.c_str(), "no PKCS#11 module here", errno);
    struct stat st;
    if (stat(real, &st) != 0) return fail_as(CODE_MODULE, given.c_str(), "no PKCS#11 module here", errno);
    if (!S_ISREG(st.st_mode)) return fail_as(CODE_MODULE, given.c_str(), "not a PKCS#11 module: not a regular file");
    if (geteuid() == 0 && (root_alone(real, given) != 0 || links_root_alone(real, given) != 0)) return -1;
    *path = real;  // what was checked is what is loaded, whatever the links given
    return 0;
}

}  // namespace upgrade
