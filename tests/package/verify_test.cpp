// upgrade-package verify, held to what the real upgrade-decrypt does with the
// very same package in the sandbox: a rule the two disagree on fails here.
#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decrypt.h"
#include "package_format.h"
#include "package_tool.h"
#include "sandbox.h"
#include "signed_device.h"
#include "signing.h"
#include "support.h"

using namespace testsupport;
using Json = nlohmann::json;

namespace {

// The sample, encrypted by the tool, at dir/package, where Package(dir) finds it.
std::string make_package(const std::string& dir, const std::string& options = "",
                         const std::string& key_file = TEST_KEY_FILE) {
    const std::string pkg = dir + "/package";
    ToolRun e = package_tool("encrypt " + key_args(key_file) + " " + options + " " + SAMPLE + " " + pkg);
    EXPECT_EQ(0, e.status) << e.err;
    return pkg;
}

std::string other_key_file() {
    const std::string path = make_temp_dir() + "/other.key";
    write_file(path, hex(other_key().key.data(), 32) + "\n" + hex(other_key().iv.data(), 16) + "\n");
    return path;
}

// The package's regular payload files, by "/path" under it, with their bytes.
std::map<std::string, std::string> payload_files(const std::string& pkg) {
    std::map<std::string, std::string> files;
    for (const auto& entry : snapshot(pkg)) {
        struct stat st;
        if (lstat((pkg + entry.first).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            !upgrade::is_control_file(entry.first.c_str() + 1))
            files[entry.first] = read_file(pkg + entry.first);
    }
    return files;
}

std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

void append(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size())) << path;
    close(fd);
}

// The block before the last one altered so that the last plaintext byte, a
// padding length, comes out over 16: never a valid end.
void corrupt_end(const std::string& path) {
    std::string bytes = read_file(path);
    bytes[bytes.size() - 17] ^= 0x80;
    write_file(path, bytes, 0755);
}

// Ciphertext that decrypts whole when it follows a zero block: CBC with a
// zero IV, by openssl.
std::string encrypt_chained_on_zeros(const std::string& plain) {
    const std::string dir = make_temp_dir();
    std::string key, iv;
    std::istringstream(read_file(TEST_KEY_FILE)) >> key >> iv;
    write_file(dir + "/plain", plain);
    EXPECT_EQ(0, run("openssl enc -aes-256-cbc -nosalt -K " + key + " -iv " + std::string(32, '0') + " -in " + dir +
                     "/plain -out " + dir + "/cipher"));
    return read_file(dir + "/cipher");
}

const char PADDING[] = ": the padding does not check: a wrong key, or a corrupt or cut end\n";
const char LENGTH[] = ": the ciphertext's length is not a multiple of 16 bytes\n";
const char HANDS_OVER[] = "the device would hand over";

}  // namespace

TEST(PackageVerify, TellsWhatTheDeviceDoesWithEachBrokenPackage) {
    REQUIRE_SANDBOX();
    const std::string long_dir = "/setup/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                                 std::string(200, 'c') + "/" + std::string(200, 'd');
    const std::string long_name = std::string(240, 'e');
    struct Case {
        const char* name;
        std::function<void(const std::string& pkg)> spoil;
        std::string encrypt_options, verify_options;  // --no-trailer in verify: the device has the verifier
        bool other_key;                                // the package was made with another key
        std::string lines;  // verify's standard error, sorted; %P: "upgrade-package: " and the package
        std::string hand_over;                         // how its summary ends
        // A line that holds only on this host, no fault: the file is laid
        // on the device's RAM disk as its bytes, without the holes it has here.
        std::string warning = "";
        bool dense_on_device = false;
    };
    const Case cases[] = {
        {"intact", nullptr, "", "", false, "", HANDS_OVER},
        {"made with another key", nullptr, "", "", true,
         std::string("%P/flash.bin") + PADDING + "%P/setup/bin/camera-app" + PADDING + "%P/setup/check" + PADDING +
             "%P/setup/etc/camera/stream.conf" + PADDING + "%P/setup/patch" + PADDING,
         "no hand-over: setup/check would not be decrypted"},
        {"corrupt last block", [](const std::string& p) { corrupt_end(p + "/setup/bin/camera-app"); }, "", "", false, std::string("%P/setup/bin/camera-app") + PADDING, HANDS_OVER},
        {"length not a multiple of 16", [](const std::string& p) { append(p + "/setup/etc/camera/stream.conf", "12345"); },
         "", "", false, std::string("%P/setup/etc/camera/stream.conf") + LENGTH, HANDS_OVER},
        {"empty file", [](const std::string& p) { write_file(p + "/setup/etc/empty", ""); }, "", "", false,
         "%P/setup/etc/empty: is empty; no ciphertext to decrypt\n", HANDS_OVER},
        {"symbolic link", [](const std::string& p) { symlink("/etc/passwd", (p + "/setup/etc/passwd").c_str()); },
         "", "", false, "%P/setup/etc/passwd: is a symbolic link; the device does not decrypt links\n", HANDS_OVER},
        {"FIFO", [](const std::string& p) { mkfifo((p + "/setup/fifo").c_str(), 0600); }, "", "", false,
         "%P/setup/fifo: is a special file; the device decrypts regular files only\n", HANDS_OVER},
        // A hole of zero blocks, then ciphertext chained on a zero block: as
        // bytes, a whole ciphertext whose end checks.
        {"sparse file",
         [](const std::string& p) {
             const std::string path = p + "/setup/sparse";
             write_file(path, "");
             truncate(path.c_str(), 8192);
             append(path, encrypt_chained_on_zeros("after a hole"));
         },
         "", "", false, "", HANDS_OVER,
         "%P/setup/sparse: warning: has holes on this file system; read as the bytes it holds, as a front end that "
         "writes them lays it on the RAM disk (the device refuses a copy that keeps the holes)\n",
         true},
        {"path too long for the device",
         [&](const std::string& p) {
             run("mkdir -p '" + p + long_dir + "'");
             write_file(p + long_dir + "/" + long_name, encrypt("too deep"));
         },
         "", "", false,
         "%P" + long_dir + "/" + long_name + ": path too long for the device (1023 bytes at most under /mnt/ramdisk)\n",
         HANDS_OVER},
        {"flash image shorter than its trailer", [](const std::string& p) { write_file(p + "/flash.bin", "12345"); },
         "", "", false, "%P/flash.bin: shorter than the flash image's 8-byte trailer\n", HANDS_OVER},
        {"flash image without the trailer the device expects", nullptr, "--no-trailer", "", false,
         std::string("%P/flash.bin") + LENGTH, HANDS_OVER},
        {"no trailer for a device with the verifier", nullptr, "--no-trailer", "--no-trailer", false, "", HANDS_OVER},
        {"check does not decrypt",
         [](const std::string& p) { corrupt_end(p + "/setup/check"); },
         "", "", false, std::string("%P/setup/check") + PADDING, "no hand-over: setup/check would not be decrypted"},
        {"patch missing", [](const std::string& p) { unlink((p + "/setup/patch").c_str()); }, "", "", false, "",
         "no hand-over: setup/patch is missing"},
        {"no flash image", [](const std::string& p) { unlink((p + "/flash.bin").c_str()); }, "", "", false,
         "%P/flash.bin: cannot be opened: No such file or directory\n", HANDS_OVER},
        {"check not executable", [](const std::string& p) { chmod((p + "/setup/check").c_str(), 0644); }, "", "",
         false, "", "no hand-over: setup/check is not executable"},
        {"check and patch one file",
         [](const std::string& p) {
             unlink((p + "/setup/check").c_str());
             link((p + "/setup/patch").c_str(), (p + "/setup/check").c_str());
         },
         "", "", false, "", "no hand-over: setup/check and setup/patch are one file"},
        {"hard link: decrypted once",
         [](const std::string& p) { link((p + "/setup/bin/camera-app").c_str(), (p + "/setup/bin/again").c_str()); },
         "", "", false, "", HANDS_OVER},
        {"control-file names below the top are payload",
         [](const std::string& p) { write_file(p + "/setup/etc/install", encrypt("payload")); }, "", "", false, "",
         HANDS_OVER},
    };
    for (const Case& c : cases) {
        const std::string dir = make_temp_dir();
        const std::string pkg = make_package(dir, c.encrypt_options, c.other_key ? other_key_file() : TEST_KEY_FILE);
        if (c.spoil) c.spoil(pkg);
        const std::string expected_lines = expand(c.lines, [&](char) { return "upgrade-package: " + pkg; });
        const std::string warning = expand(c.warning, [&](char) { return "upgrade-package: " + pkg; });
        const bool expect_hand_over = c.hand_over == HANDS_OVER;

        ToolRun v = package_tool("verify " + key_args() + " " + c.verify_options + " " + pkg);
        EXPECT_EQ(expected_lines.empty() && expect_hand_over ? 0 : 1, v.status) << c.name;
        EXPECT_EQ(sorted_lines(expected_lines + warning), sorted_lines(v.err)) << c.name;
        EXPECT_EQ(0u, v.out.find(pkg + ": ")) << c.name << ": " << v.out;
        EXPECT_NE(std::string::npos, v.out.find("; " + c.hand_over + "\n")) << c.name << ": " << v.out;

        // The same verdict as one JSON document: the files the lines name,
        // the counts, the hand-over.
        ToolRun j = package_tool("verify --json " + key_args() + " " + c.verify_options + " " + pkg);
        EXPECT_EQ(v.status, j.status) << c.name;
        const nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << c.name << ": " << j.out;
        std::set<std::string> in_lines, in_json;
        std::istringstream lines(v.err);
        for (std::string line; std::getline(lines, line);) {
            if (line + "\n" == warning) continue;
            const std::string rest = line.substr(("upgrade-package: " + pkg + "/").size());
            in_lines.insert(rest.substr(0, rest.find(": ")));
        }
        for (const auto& f : doc["not_decrypted"]) in_json.insert(f["path"].get<std::string>());
        EXPECT_EQ(in_lines, in_json) << c.name;
        EXPECT_EQ(warning.empty() ? 0u : 1u, doc["warnings"].size()) << c.name;
        EXPECT_EQ(in_lines.size(), doc["faults"].get<size_t>()) << c.name;
        EXPECT_EQ(expect_hand_over, doc["hand_over"].get<bool>()) << c.name;
        EXPECT_EQ(0u, v.out.find(pkg + ": " + std::to_string(doc["files"].get<size_t>()) + " files, " +
                                 std::to_string(doc["bytes"].get<unsigned long long>()) + " bytes"))
            << c.name << ": " << v.out;

        // The device, on the same package: it leaves exactly the files that
        // verify named as they were, and hands over when verify says so.
        if (c.dense_on_device) {
            for (const auto& [rel, bytes] : payload_files(pkg)) write_file(pkg + rel, bytes, mode_of(pkg + rel));
        }
        const auto before = payload_files(pkg);
        Options opts;
        opts.verifier = c.verify_options == "--no-trailer";
        Result r = run_in_sandbox(Package(dir), opts);
        for (const auto& [rel, bytes] : before) {
            const bool named = in_lines.count(rel.substr(1)) != 0;
            EXPECT_EQ(named, r.file(rel.substr(1)) == bytes) << c.name << ": " << rel << " named by verify: " << named;
        }
        const bool handed_over = r.out.find("check: verifying the payload") != std::string::npos;
        EXPECT_EQ(expect_hand_over, handed_over) << c.name << ": " << r.out;
    }
}

// The whole summary of a package that ships: every payload file and the flash
// image without its trailer.
TEST(PackageVerify, CountsTheFilesAndBytesTheDeviceWouldDecrypt) {
    const std::string pkg = make_package(make_temp_dir());
    size_t bytes = 0;
    for (const char* f : {"/setup/check", "/setup/patch", "/setup/bin/camera-app", "/setup/etc/camera/stream.conf",
                          "/flash.bin"})
        bytes += read_file(pkg + f).size();
    bytes -= FLASH_TRAILER_LEN;
    ToolRun v = package_tool("verify " + key_args() + " " + pkg);
    EXPECT_EQ(0, v.status);
    EXPECT_EQ("", v.err);
    EXPECT_EQ(pkg + ": 5 files, " + std::to_string(bytes) + " bytes would be decrypted; 0 would not; " + HANDS_OVER + "\n",
              v.out);
}

// A package from the field is only read: not a byte, a mode or a time stamp
// of it moves, whatever verify finds.
TEST(PackageVerify, ChangesNothingInThePackage) {
    const std::string pkg = make_package(make_temp_dir());
    append(pkg + "/setup/bin/camera-app", "x");
    const auto before = snapshot(pkg);
    // Access times older than the modification times, set after the last
    // read here: a plain read by verify would move them.
    const timespec old[2] = {{978307200, 0}, {0, UTIME_OMIT}};
    for (const auto& entry : before) ASSERT_EQ(0, utimensat(AT_FDCWD, (pkg + entry.first).c_str(), old, AT_SYMLINK_NOFOLLOW));
    auto times = [&] {
        std::map<std::string, std::string> t;
        for (const auto& entry : before) {
            struct stat st;
            lstat((pkg + entry.first).c_str(), &st);
            t[entry.first] = std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + " " +
                             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        }
        return t;
    };
    const auto times_before = times();
    EXPECT_EQ(1, package_tool("verify " + key_args() + " " + pkg).status);
    EXPECT_EQ(times_before, times());
    EXPECT_EQ(before, snapshot(pkg));
}

// verify by a user who cannot read all of the package (a CI job, say): what
// it could not read is its own failure, named as such, and it gives no
// verdict of the device's, in the lines or in JSON.
// A file the tool itself fails to read is one whose verdict it cannot give:
// a line on standard error, and under --json a file not decrypted, reason
// "host", in the document with the package's own faults. The failing file:
// a kernel attribute whose every read fails, bound over a payload in a
// private mount namespace.
// verify --device reads what a build of upgrade-decrypt trusts from the
// program itself, for every family the suite builds: this build's own, and
// those DEVICE_BUILDS names (tests/run's cross builds, static, of other
// families; and the ARM board's signed build, with its keys beside it).
// Each verdict is what that build does with the package: the unsigned ones
// hand over to any package of their key, the signed one only to a package
// for board-armhf from 2.4.9 on, as its board scenarios have it.
// The program as an SDK's super-strip leaves it: no section headers (the
// ELF header's table offset, count and name index zeroed), its segments,
// the note's among them, kept.
static std::string without_section_headers(std::string bytes) {
    const bool wide = bytes[EI_CLASS] == ELFCLASS64;
    memset(&bytes[wide ? 40 : 32], 0, wide ? 8 : 4);  // e_shoff
    memset(&bytes[wide ? 60 : 48], 0, 4);             // e_shnum, e_shstrndx
    return bytes;
}

TEST(PackageVerify, AsTheDeviceBuildSaysItIs) {
    const std::string dir = make_temp_dir(), pkg = make_package(dir), other = other_key_file();
    const std::string wrong_key = "not this device build's package key";
    ToolRun own = package_tool("verify " + key_args() + " --device " + UPGRADE_DECRYPT + " " + pkg);
    if (own.err.find("built without libelf") != std::string::npos) {
        EXPECT_TRUE(under_emulator()) << "only a cross build of the tool goes without libelf";
        return;
    }
    ToolRun key_info = package_tool("info --json " + key_args());
    ASSERT_EQ(0, key_info.status) << key_info.err;
    const std::string key_fingerprint = Json::parse(key_info.out)["package_key"];
    ASSERT_EQ(64u, key_fingerprint.size());
    std::vector<std::string> unsigned_builds = {UPGRADE_DECRYPT}, signed_boards;
    std::istringstream given(DEVICE_BUILDS);
    for (std::string b; std::getline(given, b, ':');)
        (b.size() > 13 && b.compare(b.size() - 13, 13, "/signed-board") == 0 ? signed_boards : unsigned_builds)
            .push_back(b);
    for (const std::string& build : unsigned_builds) {
        SCOPED_TRACE(build);
        ToolRun v = package_tool("verify " + key_args() + " --device " + build + " " + pkg);
        EXPECT_EQ(0, v.status) << v.err;
        EXPECT_NE(std::string::npos, v.out.find(HANDS_OVER)) << v.out;
        // Its note found as readelf -n finds it, with no section headers.
        const std::string stripped = make_temp_dir() + "/stripped";
        write_file(stripped, without_section_headers(read_file(build)), 0755);
        v = package_tool("verify " + key_args() + " --device " + stripped + " " + pkg);
        EXPECT_EQ(0, v.status) << v.err;
        EXPECT_NE(std::string::npos, v.out.find(HANDS_OVER)) << v.out;
        ToolRun w = package_tool("verify " + key_args(other) + " --device " + build + " " + pkg);
        EXPECT_EQ(2, w.status);
        EXPECT_EQ("upgrade-package: " + other + ": " + wrong_key + " (" + build + ")\n", w.err);
        ToolRun ids = package_tool("key-id --device " + build);
        EXPECT_EQ(0, ids.status) << ids.err;
        EXPECT_EQ("", ids.out) << "an unsigned build trusts no signing key";
        // info: all the note holds, its package key the key file's by the
        // fingerprint configure printed.
        ToolRun info = package_tool("info --json --device " + build);
        ASSERT_EQ(0, info.status) << info.err;
        const Json d = Json::parse(info.out);
        EXPECT_EQ(key_fingerprint, d["package_key"]);
        EXPECT_EQ(false, d["signed"]);
        EXPECT_EQ(1, d["note_format"]);
        EXPECT_TRUE(d["signing_keys"].empty());
        EXPECT_NE(std::string::npos, d["family"].get<std::string>().find("-bit")) << d["family"];
    }
    for (const std::string& board : signed_boards) {
        SCOPED_TRACE(board);
        const std::string program = board + "/build/upgrade-decrypt", key = board + "/keys/signing.pem";
        const struct {
            const char* name;
            std::string words;  // encrypt's signing words
            int status;
            std::string err;    // in what verify tells
        } rows[] = {
            {"for the board", " --compatible board-armhf --version 2.4.9", 0, ""},
            {"a lower version", " --compatible board-armhf --version 2.4.8", 1, "(found 2.4.8, wanted 2.4.9 or later)"},
            {"another device", " --compatible cam-x1 --version 2.4.9", 1, "(found cam-x1, wanted board-armhf)"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string d = make_temp_dir();
            ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + key + row.words + " " + SAMPLE + " " +
                                      d + "/package")
                             .status);
            ToolRun v = package_tool("verify " + key_args() + " --device " + program + " " + d + "/package");
            EXPECT_EQ(row.status, v.status) << v.err;
            EXPECT_NE(std::string::npos, v.err.find(row.err)) << v.err;
        }
        ToolRun ids = package_tool("key-id --device " + program);
        EXPECT_EQ(0, ids.status) << ids.err;
        EXPECT_EQ(2, std::count(ids.out.begin(), ids.out.end(), '\n')) << ids.out;
        ToolRun info = package_tool("info --json --device " + program);
        ASSERT_EQ(0, info.status) << info.err;
        const Json d = Json::parse(info.out);
        EXPECT_EQ(true, d["signed"]);
        EXPECT_EQ(2u, d["signing_keys"].size());
        EXPECT_EQ("board-armhf", d["compatible"]);
        EXPECT_EQ("2.4.9", d["min_version"]);
        EXPECT_EQ("ARM, 32-bit, little-endian", d["family"]);
        // A compatible name that reads as the ring's beginning is a field
        // like any other: the ring is where its line begins.
        std::string bytes = read_file(program);
        const size_t at = bytes.find("\ncompatible board-armhf\n");
        ASSERT_NE(std::string::npos, at);
        bytes.replace(at + 12, 11, "-----BEGIN-");
        const std::string begins = make_temp_dir() + "/begins";
        write_file(begins, bytes, 0755);
        ToolRun b = package_tool("key-id --device " + begins);
        EXPECT_EQ(0, b.status) << b.err;
        std::string same = ids.out;  // the same ids, by the copy's name
        for (size_t p; (p = same.find(program)) != std::string::npos;) same.replace(p, program.size(), begins);
        EXPECT_EQ(same, b.out);
    }
    // Not a device build, or one whose note this tool cannot read: reported as
    // such, before any work. The note of another format is this build's own
    // program with the note's first line rewritten.
    std::string bytes = read_file(UPGRADE_DECRYPT);
    const size_t at = bytes.find("format 1\npackage-key ");
    ASSERT_NE(std::string::npos, at);
    bytes[at + 7] = '2';
    write_file(dir + "/format-2", bytes, 0755);
    // The program's first page, then a hole to 128 MiB; and the page alone,
    // announcing its sections by extended numbering (millions, say).
    std::string page = bytes.substr(0, 4096);
    write_file(dir + "/large", page, 0755);
    ASSERT_EQ(0, truncate((dir + "/large").c_str(), off_t{128} << 20));
    const bool wide = page[EI_CLASS] == ELFCLASS64;
    memset(&page[wide ? 60 : 48], 0, 2);  // e_shnum
    write_file(dir + "/extended", page, 0755);
    const struct {
        std::string binary, err;
    } not_ones[] = {
        {UPGRADE_PACKAGE, "no device note"},
        {TEST_KEY_FILE, "not an ELF program"},
        {dir + "/format-2", "a device note of another format (format 2); this upgrade-package reads format 1"},
        {dir + "/large", "larger than any build of upgrade-decrypt; --device takes a build of upgrade-decrypt"},
        {dir + "/extended", "announces more sections or segments than any build of upgrade-decrypt has"},
    };
    for (const auto& row : not_ones) {
        SCOPED_TRACE(row.binary);
        for (const std::string& verb : {"verify " + key_args() + " --device " + row.binary + " " + pkg,
                                       "key-id --device " + row.binary}) {
            ToolRun v = package_tool(verb);
            EXPECT_EQ(2, v.status);
            EXPECT_NE(std::string::npos, v.err.find(row.err)) << v.err;
        }
    }
}

// A package.sig that verify does not check (no --pubkey) is said to be
// unchecked, even when it is corrupt; --require-signed refuses then, and
// without a list, and takes a list that verifies.
TEST(PackageVerify, SaysWhenTheSignedListIsNotChecked) {
    const std::string signing = make_signing_key(), dir = make_temp_dir();
    const std::string pkg = make_package(dir, "--sign-key '" + signing + "'");
    const std::string unsigned_pkg = make_package(make_temp_dir());
    write_file(pkg + "/" SIGNED_LIST_NAME, read_file(pkg + "/" SIGNED_LIST_NAME) + "corrupt\n");
    const std::string good = make_package(make_temp_dir(), "--sign-key '" + signing + "'");
    struct Case {
        const char* name;
        std::string args;
        int status;
        const char* reason;  // the list's finding: a warning, or with status 1 the refusal
    };
    const Case cases[] = {
        {"a corrupt list, unchecked", key_args() + " '" + pkg + "'", 0, "warning: present and not checked"},
        {"a corrupt list, --require-signed", key_args() + " --require-signed '" + pkg + "'", 1,
         "not checked: --require-signed needs --pubkey"},
        {"no list, --require-signed", key_args() + " --require-signed '" + unsigned_pkg + "'", 1,
         "no signed list, and --require-signed wants one checked"},
        {"a list that verifies, --require-signed",
         key_args() + " --pubkey '" + signing + ".pub' --require-signed '" + good + "'", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun v = package_tool("verify " + c.args);
        EXPECT_EQ(c.status, v.status) << v.err;
        if (c.reason != nullptr) EXPECT_NE(std::string::npos, v.err.find(c.reason)) << v.err;
        else EXPECT_EQ("", v.err);
        const nlohmann::json doc = nlohmann::json::parse(package_tool("verify --json " + c.args).out, nullptr, false);
        ASSERT_TRUE(doc.is_object());
        const nlohmann::json& found = doc[c.status == 0 ? "warnings" : "not_decrypted"];
        EXPECT_EQ(c.reason != nullptr ? 1u : 0u, found.size()) << doc.dump();
        if (c.reason != nullptr && found.size() == 1) {
            EXPECT_EQ("list_unchecked", found[0]["reason"]) << doc.dump();
        }
        if (c.status != 0) {
            EXPECT_EQ("list_unchecked", doc["no_hand_over"]["reason"]) << doc.dump();
        }
    }
}

// A device build cannot say whether the device has the package verifier,
// which decides the flash image's trailer: --device says the rule it
// assumed, and takes the device's answer. For a package with a trailer and
// one without, on a device with the verifier and one without, verify and the
// sandboxed device agree on whether the flash image decrypts.
TEST(PackageVerify, AsTheDeviceWithOrWithoutTheVerifier) {
    REQUIRE_SANDBOX();
    for (const bool trailer : {true, false}) {
        const std::string dir = make_temp_dir(), pkg = make_package(dir, trailer ? "" : "--no-trailer");
        for (const bool verifier : {false, true}) {
            SCOPED_TRACE(std::string(trailer ? "a trailer" : "no trailer") + (verifier ? ", the verifier" : ""));
            const std::string rule = verifier ? " --verifier " : " --no-verifier ";
            ToolRun v = package_tool("verify " + key_args() + " --device " + UPGRADE_DECRYPT + rule + pkg);
            if (v.err.find("built without libelf") != std::string::npos) {
                EXPECT_TRUE(under_emulator()) << "only a cross build of the tool goes without libelf";
                return;
            }
            EXPECT_NE(std::string::npos, v.out.find(verifier ? "as a device with the package verifier"
                                                              : "as a device without the package verifier"))
                << v.out;
            const nlohmann::json doc = nlohmann::json::parse(
                package_tool("verify --json " + key_args() + " --device " + UPGRADE_DECRYPT + rule + pkg).out,
                nullptr, false);
            EXPECT_EQ(!verifier, doc["flash_trailer"]) << doc.dump();
            Options opts;
            opts.verifier = verifier;
            Result r = run_in_sandbox(Package(dir), opts);
            const bool decrypted = r.file("flash.bin") == read_file(SAMPLE + "/flash.bin");
            EXPECT_EQ(trailer != verifier, decrypted) << r.out << r.err;
            EXPECT_EQ(decrypted, v.status == 0) << v.out << v.err;
        }
    }
}

TEST(PackageVerify, TellsItsOwnReadFailureAsAFileNotDecrypted) {
    const std::string dir = make_temp_dir(), pkg = make_package(dir);
    const std::string payload = pkg + "/setup/bin/camera-app";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        const std::string d = make_temp_dir();
        const int status = run("unshare -m sh -c \"mount --bind /sys/class/net/lo/speed '" + payload + "' && exec " +
                               target_command(UPGRADE_PACKAGE) + " verify" + (json ? " --json " : " ") + key_args() +
                               " '" + pkg + "'\" >" + d + "/out 2>" + d + "/err");
        EXPECT_EQ(1, status);
        const std::string out = read_file(d + "/out"), err = read_file(d + "/err");
        if (!json) {
            EXPECT_EQ("upgrade-package: " + payload + ": cannot read: Invalid argument\n", err) << out;
            continue;
        }
        EXPECT_EQ("", err);
        expect_document_shape("verify", out);
        const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << out << err;
        ASSERT_EQ(1u, doc["not_decrypted"].size()) << out;
        EXPECT_EQ("setup/bin/camera-app", doc["not_decrypted"][0]["path"]) << out;
        EXPECT_EQ("host", doc["not_decrypted"][0]["reason"]) << out;
        EXPECT_EQ("cannot read: Invalid argument", doc["not_decrypted"][0]["message"]) << out;
        EXPECT_EQ(1, doc["faults"]) << out;
    }
}

TEST(PackageVerify, WhatThisUserCannotReadGetsNoVerdict) {
    const std::string signing = make_signing_key();
    struct Case {
        const char* name;
        const char* closed;   // made 0700 or 0600, root's
        std::string options;  // verify's
    };
    const Case cases[] = {
        {"the setup directory", "setup", ""},
        // What it could not read is not absent from the signed list either.
        {"a directory, against the signed list", "setup/bin", " --pubkey '" + signing + ".pub'"},
        {"a payload", "setup/bin/camera-app", ""},
        {"the check script", "setup/check", ""},
        {"the signed list", "package.sig", " --pubkey '" + signing + ".pub'"},
    };
    const std::string der = make_temp_dir() + "/key.der";
    ASSERT_EQ(0, run("openssl pkey -in '" + signing + "' -pubout -outform DER -out '" + der + "'"));
    const std::string signer = "signed: key " + hex_sha256(read_file(der)) + ", compatible none, version none  ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = make_temp_dir(), key = dir + "/key";
        const std::string pkg = make_package(dir, "--sign-key '" + signing + "'");
        ASSERT_EQ(0, run("cp '" + std::string(TEST_KEY_FILE) + "' '" + key + "' && chmod -R a+rX '" + dir +
                         "' && chmod 0755 \"$(dirname '" + dir + "')\" && chmod go-rwx '" + pkg + "/" + c.closed +
                         "' && chmod a+r '" + signing + ".pub' \"$(dirname '" + signing + "')\" && chmod a+x \"$(dirname '" +
                         signing + "')\""));
        for (const bool json : {false, true}) {
            const std::string d = make_temp_dir();
            const int status =
                run("setpriv --reuid=65534 --regid=65534 --clear-groups " + target_command(UPGRADE_PACKAGE) +
                    " verify" + (json ? " --json" : "") + " --key-file '" + key + "'" + c.options + " '" + pkg +
                    "' >" + d + "/out 2>" + d + "/err");
            EXPECT_EQ(1, status);
            const std::string out = read_file(d + "/out"), err = read_file(d + "/err");
            const std::string path = pkg + "/" + c.closed;
            if (!json) {
                // Without --pubkey, the list is not checked, and said so first.
                const std::string unchecked = "upgrade-package: " + pkg + "/" SIGNED_LIST_NAME +
                                              ": warning: present and not checked: give --pubkey, or the --device of "
                                              "a signed build, to check it as such a device does\n";
                EXPECT_EQ((c.options.empty() ? unchecked : "") + "upgrade-package: " + path +
                              ": this user cannot read it, so what the device would do with it is not known: "
                              "Permission denied\n",
                          err);
                // A list it could read is named by its signer first.
                const bool list_read = !c.options.empty() && std::string(c.closed) != SIGNED_LIST_NAME;
                EXPECT_EQ((list_read ? signer + pkg + "\n" : "") + pkg +
                              ": 1 of its entries cannot be read by this user; no verdict\n",
                          out);
                continue;
            }
            expect_document_shape("verify", out);
            const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << out << err;
            EXPECT_TRUE(doc["hand_over"].is_null()) << out;
            EXPECT_EQ("unread", doc["no_hand_over"]["reason"]) << out;
            ASSERT_EQ(1u, doc["not_decrypted"].size()) << out;
            EXPECT_EQ(c.closed, doc["not_decrypted"][0]["path"]) << out;
            EXPECT_EQ("unread", doc["not_decrypted"][0]["reason"]) << out;
        }
    }
}

// info tells what a package says of itself, with no key: its signed list's
// words (unchecked: a forged list says what it likes, verify refuses it),
// what its flash image's length says of the trailer, every entry. A list it
// cannot read is status 1, a list of a later format named as such.
TEST(PackageInfo, TellsWhatAPackageSaysOfItselfWithNoKey) {
    const std::string signing = make_signing_key();
    ASSERT_FALSE(signing.empty());
    const std::string id = key_id(signing);
    const std::string words = " --sign-key '" + signing + "' --compatible cam-x1 --version 2.5.0-rc1";
    struct Case {
        const char* name;
        std::string options;                          // encrypt's
        std::function<void(const std::string&)> then;  // on the package
        int status;
        std::function<void(const Json&)> check;
        std::string err;
    };
    const Case cases[] = {
        {"unsigned, with a trailer", "", nullptr, 0,
         [](const Json& d) {
             EXPECT_EQ(false, d["signed"]);
             EXPECT_EQ(true, d["flash_trailer"]);
             EXPECT_TRUE(d["signing_key"].is_null());
         },
         ""},
        {"unsigned, for devices with the verifier", "--no-trailer", nullptr, 0,
         [](const Json& d) { EXPECT_EQ(false, d["flash_trailer"]); }, ""},
        {"signed", words, nullptr, 0,
         [&](const Json& d) {
             EXPECT_EQ(true, d["signed"]);
             EXPECT_EQ(4, d["list_format"]);
             EXPECT_EQ(id, d["signing_key"]);
             EXPECT_EQ("cam-x1", d["compatible"]);
             EXPECT_EQ("2.5.0-rc1", d["version"]);
         },
         ""},
        {"a corrupt list", words,
         [](const std::string& pkg) { write_file(pkg + "/" SIGNED_LIST_NAME, "upgrade-package signed list 4\nkey\n"); },
         1, [](const Json& d) { EXPECT_TRUE(d["signing_key"].is_null()); }, "package.sig: not a signed list"},
        {"a list of a later format", words,
         [](const std::string& pkg) {
             write_file(pkg + "/" SIGNED_LIST_NAME, "upgrade-package signed list 5\nwhatever comes\n");
         },
         1, nullptr, "package.sig: a newer signed list format (5) than this tool reads (4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pkg = make_package(make_temp_dir(), c.options);
        if (c.then) c.then(pkg);
        ToolRun text = package_tool("info " + pkg), json = package_tool("info --json " + pkg);
        EXPECT_EQ(c.status, text.status) << text.err;
        EXPECT_EQ(c.status, json.status) << json.err;
        EXPECT_NE(std::string::npos, text.err.find(c.err)) << text.err;
        const Json d = Json::parse(json.out);
        EXPECT_EQ(c.status == 0, d["passed"]);
        if (c.check) c.check(d);
        if (c.status != 0) continue;
        // Every entry, by path, with its size: the flash image's as it is.
        ASSERT_TRUE(d["entries"].is_array());
        std::set<std::string> paths;
        for (const Json& e : d["entries"]) {
            paths.insert(e["path"].get<std::string>());
            if (e["path"] == FLASH_IMAGE_NAME) {
                EXPECT_EQ(read_file(pkg + "/" FLASH_IMAGE_NAME).size(), e["bytes"].get<size_t>());
            }
        }
        EXPECT_EQ(1u, paths.count("setup/check"));
        EXPECT_EQ(1u, paths.count("setup/etc/camera/stream.conf"));
        EXPECT_NE(std::string::npos, text.out.find("setup/etc/camera/stream.conf\n")) << text.out;
    }
}
