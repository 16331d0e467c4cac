// upgrade-package extract: round trips with encrypt, byte for byte and mode
// for mode, and hostile packages for both extract and verify.
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "package_format.h"
#include "package_tool.h"
#include "support.h"

using namespace testsupport;

namespace {

// A plain package with what trips tools up: deep directories, names with a
// space, a newline and bytes that are not UTF-8, an empty file, files of one
// block and around it, odd modes, an empty directory, a flash image of
// several MiB.
std::string odd_tree() {
    const std::string src = make_temp_dir() + "/src", setup = src + "/setup";
    EXPECT_EQ(0, run("mkdir -p '" + setup + "/a/b/c/d/e/f' '" + setup + "/empty dir'"));
    for (const char* c : CONTROL_FILES) write_file(setup + "/" + c, std::string("control ") + c + "\n");
    write_file(setup + "/check", "#!/bin/sh\nexit 0\n", 0755);
    write_file(setup + "/patch", "#!/bin/sh\nexit 0\n", 0700);
    write_file(setup + "/a/b/c/d/e/f/deep", pattern(5000, 2));
    write_file(setup + "/with space", "space");
    write_file(setup + "/new\nline", "newline", 0600);
    write_file(setup + "/\xff\xfe latin", "not UTF-8");
    write_file(setup + "/empty", "");
    write_file(setup + "/one block less a byte", pattern(15, 3));
    write_file(setup + "/one block", pattern(16, 4));
    write_file(setup + "/a/install", "a control file's name, deeper: payload");
    chmod((setup + "/a/b").c_str(), 0750);
    write_file(src + "/flash.bin", pattern((3 << 20) + 5, 5));
    return src;
}

// Everything but the top directory itself, whose mode is the tool's.
std::map<std::string, std::string> contents(const std::string& dir) {
    auto snap = snapshot(dir);
    snap.erase("");
    return snap;
}

// The entry at `path`, whatever it is, becomes a link to `target`.
void swap_for_link(const std::string& path, const std::string& target) {
    EXPECT_EQ(0, run("rm -r '" + path + "'"));
    EXPECT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
}

std::string extracted_trailer(const std::string& out) {
    const std::string tag = "; the flash image's trailer: ";
    const size_t at = out.find(tag);
    return at == std::string::npos ? "" : out.substr(at + tag.size(), 2 * FLASH_TRAILER_LEN);
}

}  // namespace

TEST(PackageExtract, GivesBackWhatEncryptTookAndEncryptGivesBackThePackage) {
    struct Case {
        const char* name;
        std::string src, encrypt_options, extract_options;
    };
    const Case cases[] = {
        {"the sample, a trailer of its own", SAMPLE, "--trailer 0123456789abcdef", ""},
        {"the sample, no trailer", SAMPLE, "--no-trailer", "--no-trailer"},
        {"odd names, sizes and modes", odd_tree(), "--trailer fedcba9876543210", ""},
    };
    for (const Case& c : cases) {
        const std::string dir = make_temp_dir();
        const std::string pkg = dir + "/pkg", plain = dir + "/plain", again = dir + "/again";
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + c.encrypt_options + " '" + c.src + "' " + pkg).status);
        ToolRun x = package_tool("extract " + key_args() + " " + c.extract_options + " " + pkg + " " + plain);
        ASSERT_EQ(0, x.status) << c.name << ": " << x.err;
        EXPECT_EQ("", x.err) << c.name;
        EXPECT_EQ(0u, x.out.find(pkg + ": ")) << c.name << ": " << x.out;
        EXPECT_TRUE(contents(c.src) == contents(plain)) << c.name << ": extract differs from the source";
        EXPECT_EQ(0755u, mode_of(plain)) << c.name;

        const std::string trailer = extracted_trailer(x.out);
        EXPECT_EQ(c.extract_options.empty(), !trailer.empty()) << c.name << ": " << x.out;
        const std::string trailer_option = trailer.empty() ? "--no-trailer" : "--trailer " + trailer;
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + trailer_option + " " + plain + " " + again).status);
        EXPECT_TRUE(snapshot(pkg) == snapshot(again)) << c.name << ": encrypt after extract differs from the package";
    }
}

// Hard links come out as files of their own, each with the plaintext.
TEST(PackageExtract, WritesEveryNameOfAHardLinkedFile) {
    const std::string dir = make_temp_dir(), pkg = dir + "/pkg";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + SAMPLE + " " + pkg).status);
    ASSERT_EQ(0, link((pkg + "/setup/bin/camera-app").c_str(), (pkg + "/setup/again").c_str()));
    ToolRun x = package_tool("extract " + key_args() + " " + pkg + " " + dir + "/plain");
    ASSERT_EQ(0, x.status) << x.err;
    EXPECT_EQ(read_file(SAMPLE + "/setup/bin/camera-app"), read_file(dir + "/plain/setup/again"));
    EXPECT_EQ(read_file(SAMPLE + "/setup/bin/camera-app"), read_file(dir + "/plain/setup/bin/camera-app"));
}

// A package from the field is untrusted: nothing outside it is opened,
// followed or written, the package itself stays as it was, and a failed
// extract leaves no output, not even a partial one.
TEST(PackageExtract, HostilePackagesChangeNothingAndLeaveNoOutput) {
    struct Case {
        const char* name;
        std::function<void(const std::string& pkg, const std::string& outside)> spoil;
        std::string line;  // the line both verbs give; %P the package
        bool device_ignores = false;  // a control file: verify passes it as the device does
    };
    const Case cases[] = {
        {"link to a file outside",
         [](const std::string& p, const std::string& o) { symlink((o + "/file").c_str(), (p + "/setup/etc/x").c_str()); },
         "upgrade-package: %P/setup/etc/x: is a symbolic link; the device does not decrypt links\n"},
        {"directory swapped for a link outside",
         [](const std::string& p, const std::string& o) { swap_for_link(p + "/setup/etc", o); },
         "upgrade-package: %P/setup/etc: is a symbolic link; the device does not decrypt links\n"},
        {"control file as a link outside",
         [](const std::string& p, const std::string& o) { swap_for_link(p + "/setup/install", o + "/file"); },
         "upgrade-package: %P/setup/install: is a symbolic link; the device does not decrypt links\n", true},
        {"flash image as a link outside",
         [](const std::string& p, const std::string& o) { swap_for_link(p + "/flash.bin", o + "/file"); },
         "upgrade-package: %P/flash.bin: is a symbolic link; the device does not decrypt links\n"},
        {"setup directory as a link outside",
         [](const std::string& p, const std::string& o) { swap_for_link(p + "/setup", o); },
         "upgrade-package: %P/setup: the directory cannot be opened: Not a directory\n"},
        {"FIFO", [](const std::string& p, const std::string&) { mkfifo((p + "/setup/fifo").c_str(), 0600); },
         "upgrade-package: %P/setup/fifo: is a special file; the device decrypts regular files only\n"},
        {"device node",
         [](const std::string& p, const std::string&) { mknod((p + "/setup/null").c_str(), S_IFCHR | 0600, makedev(1, 3)); },
         "upgrade-package: %P/setup/null: is a special file; the device decrypts regular files only\n"},
    };
    for (const Case& c : cases) {
        const std::string dir = make_temp_dir(), pkg = dir + "/pkg", out = dir + "/out", outside = dir + "/outside";
        ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + SAMPLE + " " + pkg).status);
        ASSERT_EQ(0, run("cp -a '" + SAMPLE + "/setup' '" + outside + "'"));
        write_file(outside + "/file", encrypt("a file outside the package"));
        c.spoil(pkg, outside);
        const auto package_before = snapshot(pkg), outside_before = snapshot(outside);
        const std::string line = expand(c.line, [&](char) { return pkg; });

        ToolRun v = package_tool("verify " + key_args() + " " + pkg);
        EXPECT_EQ(c.device_ignores ? 0 : 1, v.status) << c.name;
        EXPECT_EQ(c.device_ignores ? "" : line, v.err) << c.name;
        ToolRun x = package_tool("extract " + key_args() + " " + pkg + " " + out);
        EXPECT_EQ(1, x.status) << c.name;
        EXPECT_EQ(line, x.err) << c.name;
        EXPECT_EQ("", x.out) << c.name;

        EXPECT_TRUE(snapshot(pkg) == package_before) << c.name << ": the package changed";
        EXPECT_TRUE(snapshot(outside) == outside_before) << c.name << ": something outside changed";
        EXPECT_EQ(std::vector<std::string>({"outside", "pkg"}), [&] {
            std::vector<std::string> names;
            for (const auto& entry : snapshot(dir))
                if (!entry.first.empty() && entry.first.find('/', 1) == std::string::npos) names.push_back(entry.first.substr(1));
            return names;
        }()) << c.name << ": extract left output behind";
    }
}

// An ordinary user extracts a package that gives a directory no write access
// and then fails: the directory's mode is applied last, and the clean-up
// removes everything whatever the modes.
TEST(PackageExtract, AFailedRunAsAnOrdinaryUserLeavesNothing) {
    const std::string dir = make_temp_dir(), plain = dir + "/plain", pkg = dir + "/pkg", out = dir + "/out";
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "' && chmod 0500 '" + plain + "/setup/etc/camera'"));
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + plain + " " + pkg).status);
    write_file(pkg + "/flash.bin", encrypt("x") + "short");  // fails last, after every directory
    // The user reaches the package and may write beside OUT.
    ASSERT_EQ(0, run("chmod 0755 \"$(dirname '" + dir + "')\" && chmod 0777 '" + dir + "' && chmod -R a+rX '" + pkg + "'"));
    const std::string as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string d = make_temp_dir();
    const int status = run(as_user + target_command(UPGRADE_PACKAGE) + " extract " + key_args() + " " + pkg + " " + out +
                           " >" + d + "/out 2>" + d + "/err");
    EXPECT_EQ(1, status) << read_file(d + "/err");
    EXPECT_EQ("upgrade-package: " + pkg + "/flash.bin: the ciphertext's length is not a multiple of 16 bytes\n",
              read_file(d + "/err"));
    std::vector<std::string> names;
    for (const auto& entry : snapshot(dir))
        if (!entry.first.empty() && entry.first.find('/', 1) == std::string::npos) names.push_back(entry.first.substr(1));
    EXPECT_EQ(std::vector<std::string>({"pkg", "plain"}), names) << "extract left output behind";
}

// The verbs are listed once, in the tool: the usage, each verb's --help,
// the bash completion and the manual's synopsis name every one of them, and
// no other.
TEST(PackageTool, EveryPlaceNamesTheVerbsTheToolHas) {
    const std::string said = package_tool("").err, head = "expected a verb: ";
    ASSERT_NE(std::string::npos, said.find(head)) << said;
    std::string list = said.substr(said.find(head) + head.size());
    list = list.substr(0, list.find(" (see"));
    std::vector<std::string> verbs;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find_first_of(", ", at);
        verbs.push_back(list.substr(at, end - at));
        if (end == std::string::npos) break;
        at = list.find_first_not_of(", or", end);
    }
    ASSERT_GE(verbs.size(), 2u) << list;
    const std::string usage = package_tool("--help").out, completion = read_file(COMPLETION_SCRIPT),
                      man = read_file(TOOL_MAN_PAGE);
    const std::string words = completion.substr(completion.find("compgen -W \"") + 12);
    for (const std::string& verb : verbs) {
        SCOPED_TRACE(verb);
        EXPECT_NE(std::string::npos, usage.find("upgrade-package " + verb + " ")) << usage;
        EXPECT_EQ(0, package_tool(verb + " --help").status);
        EXPECT_NE(std::string::npos, words.substr(0, words.find('"')).find(verb)) << words;
        EXPECT_NE(std::string::npos, man.find(".B upgrade-package " + verb + "\n")) << verb;
    }
    size_t in_man = 0;
    for (size_t at = 0; (at = man.find("\n.B upgrade-package ", at)) != std::string::npos; at++) in_man++;
    EXPECT_EQ(verbs.size(), in_man) << "the manual's synopsis names another verb";
}

TEST(PackageTool, RefusesABadCommandLineWithOneLine) {
    struct Case {
        const char* name;
        std::string args;
        std::string err;
    };
    const Case cases[] = {
        {"no verb", "", "upgrade-package: expected a verb: encrypt, verify, extract, sign, key-id or info (see upgrade-package --help)\n"},
        {"unknown verb", "decrypt " + key_args() + " x",
         "upgrade-package: unknown verb; expected encrypt, verify, extract, sign, key-id or info (see upgrade-package --help)\n"},
        {"verify without a package", "verify " + key_args(),
         "upgrade-package: expected PKG (see upgrade-package verify --help)\n"},
        {"extract without OUT", "extract " + key_args() + " pkg",
         "upgrade-package: expected PKG and OUT (see upgrade-package extract --help)\n"},
        {"info of nothing", "info", "upgrade-package: expected PKG, --device BINARY or --key-file FILE (see upgrade-package info --help)\n"},
        {"info of two things", "info " + key_args() + " " + SAMPLE,
         "upgrade-package: info tells of one thing: PKG, --device BINARY or --key-file FILE (see upgrade-package info --help)\n"},
        {"info of a mistyped package", "info /nonexistent/pkg",
         "upgrade-package: /nonexistent/pkg: no such package (see upgrade-package info --help)\n"},
        {"a trailer is encrypt's", "verify " + key_args() + " --trailer 0011223344556677 pkg",
         "upgrade-package: unknown option --trailer for verify (see upgrade-package verify --help)\n"},
        {"an unknown option", "extract --fast " + key_args() + " pkg out",
         "upgrade-package: unknown option --fast for extract (see upgrade-package extract --help)\n"},
        {"an unknown short option", "extract -x " + key_args() + " pkg out",
         "upgrade-package: unknown option -x for extract (see upgrade-package extract --help)\n"},
        {"a value missing", "verify " + SAMPLE + " --key-file",
         "upgrade-package: --key-file needs a value (see upgrade-package verify --help)\n"},
        {"no key file", "extract pkg out", "upgrade-package: --key-file is required (see upgrade-package extract --help)\n"},
        {"a key file that is not there", "verify --key-file /nonexistent/key " + SAMPLE,
         "upgrade-package: /nonexistent/key: cannot read the package key file: No such file or directory\n"},
        {"a mistyped package", "verify " + key_args() + " /nonexistent/pkg",
         "upgrade-package: /nonexistent/pkg: no such package (see upgrade-package verify --help)\n"},
        {"a mistyped source", "encrypt " + key_args() + " /nonexistent/src out",
         "upgrade-package: /nonexistent/src: no such plain package (see upgrade-package encrypt --help)\n"},
        {"--version with more", "--version extra",
         "upgrade-package: --version takes nothing more (see upgrade-package --help)\n"},
        {"an empty OUT", "encrypt " + key_args() + " " + SAMPLE + " ''",
         "upgrade-package: '': an empty path; name the directory or file (see upgrade-package encrypt --help)\n"},
        {"an empty PKG", "verify " + key_args() + " ''",
         "upgrade-package: '': an empty path; name the directory or file (see upgrade-package verify --help)\n"},
    };
    // An option that takes no value, given one: named, not shown as getopt's number.
    for (const char* option : {"--no-trailer=x", "--json=1", "--replace=yes", "--help=x"}) {
        ToolRun r = package_tool(std::string("sign ") + option + " --sign-key k pkg");
        EXPECT_EQ(2, r.status) << option;
        const std::string name(option, strchr(option, '=') - option);
        EXPECT_EQ("upgrade-package: " + name + " takes no value (see upgrade-package sign --help)\n", r.err) << option;
    }
    for (const Case& c : cases) {
        ToolRun r = package_tool(c.args);
        EXPECT_EQ(2, r.status) << c.name;
        EXPECT_EQ(c.err, r.err) << c.name;
        EXPECT_EQ("", r.out) << c.name;
    }
    for (const char* verb : {"encrypt", "verify", "extract"}) {
        for (const char* help_option : {" --help", " -h"}) {
            ToolRun help = package_tool(std::string(verb) + help_option);
            EXPECT_EQ(0, help.status) << verb << help_option;
            EXPECT_EQ(0u, help.out.find(std::string("usage: upgrade-package ") + verb + " ")) << verb;
        }
    }
    // verify --json stopped before the walk, a fault in an option's value
    // included, and --json after it: still one document, with the error and
    // the package.
    for (const std::string& args :
         {"--json " + key_args() + " /nonexistent/pkg", "--json --key-file /nonexistent/key " + SAMPLE,
          "--json " + key_args() + " --pubkey /nonexistent/ring " + SAMPLE,
          key_args() + " --pubkey ring --min-version 2.04 --json " + SAMPLE,
          key_args() + " --pubkey ring --compatible 'a\\b' --json " + SAMPLE, key_args() + " --fast --js " + SAMPLE,
          key_args() + " --trailer 00 --json " + SAMPLE, "--json " + SAMPLE + " --key-file"}) {
        ToolRun r = package_tool("verify " + args);
        EXPECT_EQ(2, r.status) << args;
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << args << ": " << r.out;
        EXPECT_EQ(r.err, "upgrade-package: " + doc["error"].get<std::string>() + "\n") << args;
        EXPECT_EQ(2, doc["status"]) << args;
        EXPECT_TRUE(doc["hand_over"].is_null()) << args;
        // The package named, however early the command line was refused.
        EXPECT_EQ(args.find("/nonexistent/pkg") != std::string::npos ? "/nonexistent/pkg" : SAMPLE, doc["package"])
            << args;
    }
    EXPECT_EQ(0u, package_tool("--help").out.find("usage: upgrade-package encrypt"));
}

// A verdict or a trailer that did not reach standard output is a failure,
// as in coreutils: a full disk, a closed descriptor.
TEST(PackageTool, AWriteErrorOnStandardOutputFailsTheRun) {
    const std::string dir = make_temp_dir(), pkg = dir + "/pkg";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + SAMPLE + " " + pkg).status);
    struct Case {
        std::string args;
        const char* to;  // where standard output goes
        const char* err;
    };
    const Case cases[] = {
        {"verify " + key_args() + " " + pkg, ">/dev/full", "write error: No space left on device"},
        {"verify --json " + key_args() + " " + pkg, ">/dev/full", "write error: No space left on device"},
        {"verify " + key_args() + " " + pkg, ">&-", "write error: Bad file descriptor"},
        {"extract " + key_args() + " " + pkg + " " + dir + "/out", ">/dev/full", "write error: No space left on device"},
        {"--version", ">/dev/full", "write error: No space left on device"},
    };
    for (const Case& c : cases) {
        const std::string d = make_temp_dir();
        const int status = run(target_command(UPGRADE_PACKAGE) + " " + c.args + " " + c.to + " 2>" + d + "/err");
        EXPECT_EQ(1, status) << c.args << c.to;
        EXPECT_EQ(std::string("upgrade-package: ") + c.err + "\n", read_file(d + "/err")) << c.args << c.to;
    }
}

// The progress line: asked for, it is drawn on standard error and wiped at
// the end; to a file or a pipe, or with --quiet, there is none.
TEST(PackageTool, DrawsAProgressLineOnlyWhereItIsWanted) {
    const std::string dir = make_temp_dir(), pkg = dir + "/pkg";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + SAMPLE + " " + pkg).status);
    ToolRun drawn = package_tool("verify --progress " + key_args() + " " + pkg);
    EXPECT_EQ(0, drawn.status);
    EXPECT_NE(std::string::npos, drawn.err.find(" MiB of ")) << drawn.err;
    EXPECT_EQ(0u, drawn.err.find('\r'));
    EXPECT_EQ(std::string("\r\033[K"), drawn.err.substr(drawn.err.size() - 4));
    EXPECT_EQ(0u, drawn.out.find(pkg + ": 5 files")) << drawn.out;
    for (const char* args : {"verify --progress --quiet ", "verify "}) {
        ToolRun quiet = package_tool(std::string(args) + key_args() + " " + pkg);
        EXPECT_EQ("", quiet.err) << args;
    }
}
