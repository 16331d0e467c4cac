// The walk on a small setup tree built from the input: names, nesting, links,
// hard links, FIFOs, control-file names at several depths, sparse files,
// chains of long directory names around the path limit. The host tool's
// verify goes first and must change nothing; then the device decrypts.
// Afterwards nothing outside the tree has changed, every link is as it was,
// each regular payload file that the walk can name is decrypted exactly once
// (its content is encrypted twice, so a second decryption would show), the
// control files, the sparse files and the files too deep to name are
// untouched, and verify named exactly the files the device decrypted and
// agreed on the hand-over.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device.h"
#include "device_decrypt.h"
#include "oracle.h"
#include "report/report.h"
#include "verbs/verbs.h"
#include "support.h"

using namespace testsupport;

namespace {

const char* const NAMES[] = {"a", "b", "install", "release-list", "sign.sf", "manifest.mf",
                             "check", "%n%s", "sp ace", "nl\nx", "\xff\xfe", ".hidden"};
upgrade::PackageKey key;
std::string root, setup, outside;
const int MAX_ENTRIES = 48, MAX_DEPTH = 6;

struct Input {
    const uint8_t* at;
    const uint8_t* end;
    bool more() const { return at < end; }
    uint8_t next() { return at < end ? *at++ : 0; }
};

std::string read_link(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

bool is_control(const std::string& path) {
    for (const char* c : CONTROL_FILES)
        if (path == setup + "/" + c) return true;
    return false;
}

// Under a top-level control path (a control file, or anything in a directory
// of that name), which the walk never enters.
bool exempt(const std::string& path) {
    for (const char* c : CONTROL_FILES) {
        const std::string p = setup + "/" + c;
        if (path == p || path.rfind(p + "/", 0) == 0) return true;
    }
    return false;
}

// Whether the path fits the device's limit, as it would be on the RAM disk.
bool fits_device(const std::string& path) {
    return path.size() - root.size() + sizeof RAMDISK_DIR - 1 < TREE_PATH_MAX;
}

void quiet(upgrade::DecryptRun*, upgrade::Fault, const char*, const char*, int) {}

// A run of `steps` over the whole package.
// verify's steps note what they find in a report; the device's never look.
upgrade::Report report;
upgrade::ToolRun tool = {.report = &report};

void visit_package(upgrade::DecryptRun* run, const upgrade::RunSteps* steps) {
    run->root = root.c_str();
    run->tool = &tool;
    run->key = &key;
    run->steps = steps;
    upgrade::decrypt_package(run);
}

struct Entry {
    std::string path;
    char kind;  // 'f' file, 'l' link, 'p' fifo, 's' sparse file
    std::string before;  // content, or the link's target
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = make_temp_dir();
    setup = root + "/setup";
    outside = make_temp_dir();
    upgrade::build_package_key(&key);
    upgrade::crypto_begin();
    freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ORACLE(run("rm -rf '" + setup + "' '" + outside + "' && mkdir -p '" + setup + "' '" + outside + "/dir'") == 0,
           "fixture");
    const std::string sentinel = encrypt("device file");
    write_file(outside + "/file", sentinel);
    write_file(outside + "/dir/file", sentinel);
    const std::string link_targets[] = {outside + "/file", outside, "..", ".", "loop", "a", "../a"};

    Input in{data, data + size};
    std::vector<std::string> dirs = {setup};
    std::vector<Entry> entries;
    std::vector<std::string> files;  // regular files so far, for hard links
    for (int n = 0; n < MAX_ENTRIES && in.more(); n++) {
        const uint8_t op = in.next();
        const std::string path = dirs.back() + "/" + NAMES[in.next() % (sizeof NAMES / sizeof *NAMES)];
        struct stat st;
        if (op % 9 != 1 && lstat(path.c_str(), &st) == 0) continue;  // the name is taken
        switch (op % 9) {
        case 0:
            if (dirs.size() < MAX_DEPTH && mkdir(path.c_str(), 0755) == 0) dirs.push_back(path);
            break;
        case 1:
            if (dirs.size() > 1) dirs.pop_back();
            break;
        case 2:  // encrypted twice: one decryption leaves ciphertext, two do not
        case 3: {
            std::string plain(in.next() % 40, static_cast<char>(op));
            const std::string bytes = op % 9 == 2 ? encrypt(encrypt(plain))
                                                  : plain + std::string(in.next() % 3, 'x');
            write_file(path, bytes);
            entries.push_back({path, 'f', bytes});
            files.push_back(path);
            break;
        }
        case 4:
            if (symlink(link_targets[in.next() % 7].c_str(), path.c_str()) == 0)
                entries.push_back({path, 'l', read_link(path)});
            break;
        case 5:
            if (!files.empty() && link(files[in.next() % files.size()].c_str(), path.c_str()) == 0)
                entries.push_back({path, 'f', read_file(path)});
            break;
        case 6:
            if (mkfifo(path.c_str(), 0600) == 0) entries.push_back({path, 'p', ""});
            break;
        case 7: {  // a hole of whole pages before ciphertext that would pass
            write_file(path, "");
            if (truncate(path.c_str(), 4096 * (1 + in.next() % 4)) != 0) break;
            const std::string tail = encrypt(encrypt(std::string(in.next() % 40, 's')));
            FILE* f = fopen(path.c_str(), "ab");
            if (f == nullptr) break;
            fwrite(tail.data(), 1, tail.size(), f);
            fclose(f);
            entries.push_back({path, 's', read_file(path)});
            break;
        }
        case 8: {  // long names, down to around the longest path the walk can name
            std::string deep = path;
            const size_t levels = 1 + in.next() % 5, name_len = 150 + in.next() % 100;
            bool made = mkdir(deep.c_str(), 0755) == 0;
            for (size_t i = 1; made && i < levels; i++) {
                deep += "/" + std::string(name_len, static_cast<char>('a' + i));
                made = mkdir(deep.c_str(), 0755) == 0;
            }
            if (!made) break;
            deep += "/f";
            const std::string bytes = encrypt(encrypt(std::string(in.next() % 40, 'd')));
            write_file(deep, bytes);
            entries.push_back({deep, 'f', bytes});
            files.push_back(deep);
            break;
        }
        }
    }

    // Expected content per file (inode): decrypted once if any of its names is payload.
    std::map<ino_t, bool> payload;
    for (const auto& e : entries) {
        struct stat st;
        if (e.kind == 'f' && lstat(e.path.c_str(), &st) == 0)
            payload[st.st_ino] |= !exempt(e.path) && fits_device(e.path);
    }
    const std::map<std::string, std::string> before = snapshot(root);
    upgrade::RunSteps verify_quietly = upgrade::VERIFY_STEPS;
    verify_quietly.fault = quiet;
    // The device and verify on one file system: a hole here is one on the
    // RAM disk, which verify alone would read as its bytes.
    verify_quietly.sparse = nullptr;
    upgrade::DecryptRun verify = {}, device = {};
    visit_package(&verify, &verify_quietly);
    ORACLE(snapshot(root) == before, "verify changed the package");
    visit_package(&device, &upgrade::DEVICE_STEPS);

    ORACLE(verify.done == device.done, "verify's files differ from what the device decrypted");
    const char* verify_script;
    const char* device_script;
    ORACLE(upgrade::hand_over_verdict(&verify, &verify_script) == upgrade::hand_over_verdict(&device, &device_script),
           "verify's hand-over differs from the device's");
    ORACLE(read_file(outside + "/file") == sentinel, "a file outside the tree changed");
    ORACLE(read_file(outside + "/dir/file") == sentinel, "a file outside the tree changed");
    for (const auto& e : entries) {
        struct stat st;
        ORACLE(lstat(e.path.c_str(), &st) == 0, "an entry vanished");
        if (e.kind == 'l') {
            ORACLE(S_ISLNK(st.st_mode) && read_link(e.path) == e.before, "a link changed");
        } else if (e.kind == 'p') {
            ORACLE(S_ISFIFO(st.st_mode), "a FIFO changed");
        } else if (e.kind == 's') {
            ORACLE(read_file(e.path) == e.before, "a sparse file changed");
        } else {
            std::string expected = e.before;
            if (payload[st.st_ino]) decrypt(e.before, &expected);  // unchanged if it cannot
            ORACLE(read_file(e.path) == expected,
                   is_control(e.path) ? "a control file changed" : "a file not decrypted exactly once");
        }
    }
    return 0;
}
