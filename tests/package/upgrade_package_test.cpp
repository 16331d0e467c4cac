// upgrade-package encrypt, checked against openssl enc and against the real device side.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "package_format.h"
#include "package_tool.h"
#include "sandbox.h"
#include "signed_list.h"
#include "signing.h"
#include "support.h"

using namespace testsupport;

namespace {

const std::string PAYLOAD[] = {"setup/check", "setup/patch", "setup/bin/camera-app",
                               "setup/etc/camera/stream.conf"};

ToolRun encrypt_tool(const std::string& args) {
    return package_tool("encrypt " + args);
}

// openssl enc -d, with the build's key: an implementation other than ours.
std::string openssl_decrypt(const std::string& path, size_t drop_tail) {
    const std::string dir = make_temp_dir(), in = dir + "/in";
    std::string bytes = read_file(path);
    write_file(in, bytes.substr(0, bytes.size() - drop_tail));
    std::string key, iv;
    std::istringstream(read_file(TEST_KEY_FILE)) >> key >> iv;
    EXPECT_EQ(0, run("openssl enc -d -aes-256-cbc -K " + key + " -iv " + iv + " -in " + in + " -out " + dir + "/plain"));
    return read_file(dir + "/plain");
}

}  // namespace

TEST(PackageEncrypt, WritesWhatOpensslDecryptsAndKeepsControlFilesAndModes) {
    struct Case {
        const char* name;
        std::string options;
        std::string trailer;
    };
    const Case cases[] = {
        {"zero trailer", "", std::string(FLASH_TRAILER_LEN, '\0')},
        {"given trailer", "--trailer 0123456789ABCDEF", "\x01\x23\x45\x67\x89\xab\xcd\xef"},
        {"no trailer", "--no-trailer", ""},
    };
    for (const Case& c : cases) {
        const std::string out = make_temp_dir() + "/out";
        ToolRun e = encrypt_tool(key_args() + " " + c.options + " " + SAMPLE + " " + out);
        ASSERT_EQ(0, e.status) << c.name << ": " << e.err;
        EXPECT_EQ("", e.out + e.err);
        for (const auto& f : PAYLOAD) {
            EXPECT_EQ(read_file(SAMPLE + "/" + f), openssl_decrypt(out + "/" + f, 0)) << f;
            EXPECT_EQ(mode_of(SAMPLE + "/" + f), mode_of(out + "/" + f)) << f;
        }
        for (const char* name : CONTROL_FILES) {
            const std::string f = std::string("setup/") + name;
            EXPECT_EQ(read_file(SAMPLE + "/" + f), read_file(out + "/" + f)) << f;
        }
        const std::string flash = read_file(out + "/flash.bin");
        EXPECT_EQ(c.trailer, flash.substr(flash.size() - c.trailer.size())) << c.name;
        EXPECT_EQ(read_file(SAMPLE + "/flash.bin"), openssl_decrypt(out + "/flash.bin", c.trailer.size())) << c.name;
        EXPECT_EQ(0755u, mode_of(out + "/setup/etc"));
    }
}

// The sample, through the packager's tool and the real device program, comes
// back byte for byte and mode for mode.
TEST(PackageEncrypt, RoundTripsThroughTheDevice) {
    REQUIRE_SANDBOX();
    const std::string dir = make_temp_dir();
    ASSERT_EQ(0, encrypt_tool(key_args() + " " + SAMPLE + " " + dir + "/package").status);
    Package pkg(dir);  // the encrypted tree at dir/package
    Result r = run_in_sandbox(pkg);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);
    for (const char* f : {"setup/install", "setup/release-list", "setup/sign.sf", "setup/manifest.mf",
                          "setup/check", "setup/patch", "setup/bin/camera-app",
                          "setup/etc/camera/stream.conf", "flash.bin"}) {
        EXPECT_EQ(read_file(SAMPLE + "/" + f), r.file(f)) << f;
        EXPECT_EQ(mode_of(SAMPLE + "/" + f), mode_of(r.ramdisk + "/" + f)) << f;
    }
    EXPECT_NE(std::string::npos, r.out.find("patch: camera-app 2.4.1 is ready")) << r.out;
}

// The sample is what packagers copy: its check fails when a payload does
// not match manifest.mf, and the patch does not run.
TEST(PackageEncrypt, TheSamplesCheckFailsAPayloadThatSaysFailed) {
    REQUIRE_SANDBOX();
    const std::string dir = make_temp_dir(), plain = dir + "/plain";
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "'"));
    write_file(plain + "/setup/bin/camera-app", "#!/bin/sh\necho camera-app 6.6.6\n", 0755);
    ASSERT_EQ(0, encrypt_tool(key_args() + " " + plain + " " + dir + "/package").status);
    Result r = run_in_sandbox(Package(dir));
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("check:   bin/camera-app: FAILED\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("check: the payload does not match manifest.mf\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("patch: installed")) << r.out;
}

// A key through a pipe (--key-file <(...), a CI secret) may come in several
// writes: each is read to its end.
TEST(PackageEncrypt, ReadsKeysThatComeThroughAPipeInPieces) {
    const std::string dir = make_temp_dir(), signing = make_signing_key(), pkg = dir + "/package";
    ASSERT_FALSE(signing.empty());
    ASSERT_EQ(0, encrypt_tool(key_args() + " --sign-key " + signing + " " + SAMPLE + " " + pkg).status);
    std::string args;
    for (const auto& [option, source] : {std::pair<std::string, std::string>{"--key-file", TEST_KEY_FILE},
                                         {"--pubkey", signing + ".pub"}}) {
        const std::string fifo = dir + "/" + option.substr(2);
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        // In two writes; a writer whose reader never comes ends after 10 s.
        ASSERT_EQ(0, run("timeout 10 sh -c \"(head -c 40 '" + source + "'; sleep 0.3; tail -c +41 '" + source +
                         "') >'" + fifo + "'\" </dev/null >/dev/null 2>&1 &"));
        args += option + " " + fifo + " ";
    }
    ToolRun v = package_tool("verify " + args + pkg);
    EXPECT_EQ(0, v.status) << v.err;
    EXPECT_NE(std::string::npos, v.out.find("the device would hand over")) << v.out;
}

namespace {

// setup/ and three directories of 250 bytes, then a file whose name has `len`.
std::string deep_path(size_t len) {
    const std::string d(250, 'd');
    return "setup/" + d + "/" + d + "/" + d + "/" + std::string(len, 'f');
}

void make_deep(const std::string& src, size_t len) {
    const std::string path = src + "/" + deep_path(len);
    ASSERT_EQ(0, run("mkdir -p '" + path.substr(0, path.rfind('/')) + "'"));
    write_file(path, "deep");
}

}  // namespace

// While it holds the package key (here, waiting for the signing key's
// passphrase), the tool run by another user is not dumpable: its /proc files
// are root's, so no other process of that user reads its memory, and no core
// file is written.
TEST(PackageEncrypt, HoldsItsKeysWhereNoOtherProcessOfItsUserReadsThem) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("running the tool as another user needs root");
    const std::string dir = make_temp_dir();
    write_file(dir + "/key", read_file(TEST_KEY_FILE), 0644);
    ASSERT_EQ(0, run("chmod 755 '" + dir + "' && mkfifo '" + dir + "/pass'"));
    const std::string tool = "setpriv --reuid=65534 --regid=65534 --clear-groups " + target_command(UPGRADE_PACKAGE) +
                             " encrypt --key-file key --sign-key key --sign-pass fd:3 '" + SAMPLE + "' out";
    // The tool blocks reading its passphrase from the FIFO, the package key
    // read; the owner of its /proc files is looked at then.
    const std::string script = "cd '" + dir + "' && { " + tool + " 3<pass >/dev/null 2>&1 & pid=$!; exec 4>pass; " +
                               "for i in $(seq 3000); do w=; read -r w </proc/$pid/wchan; "
                               "case $w in *pipe_read) break ;; esac; sleep 0.01; done 2>/dev/null; "
                               "stat -c %u /proc/$pid/status >owner; echo pass >&4; exec 4>&-; "
                               "wait $pid; }";
    run(script);
    EXPECT_EQ("0\n", read_file(dir + "/owner"));
}

TEST(PackageEncrypt, RefusesBadInputWithOneLineAndLeavesNoOutput) {
    struct Case {
        const char* name;
        std::function<void(const std::string& src)> spoil;
        std::string args;  // %S: the source, %O: the output, %K: key args
        int status;
        std::string err;   // %S and %O expanded
    };
    const Case cases[] = {
        {"missing key file", nullptr, "--key-file /nonexistent/key %S %O", 2,
         "upgrade-package: /nonexistent/key: cannot read the package key file: No such file or directory\n"},
        {"malformed key file", [](const std::string& s) { write_file(s + "/../bad.key", "abc"); },
         "--key-file %S/../bad.key %S %O", 2, "upgrade-package: package key file %S/../bad.key: expected "
         "the key (64 hexadecimal digits) and then the IV (32); the IV is missing\n"},
        {"no setup directory", [](const std::string& s) { run("rm -r " + s + "/setup"); }, "%K %S %O", 1,
         "upgrade-package: %S/setup: not a directory; a package needs its setup directory\n"},
        {"missing control file", [](const std::string& s) { unlink((s + "/setup/sign.sf").c_str()); },
         "%K %S %O", 1, "upgrade-package: %S/setup/sign.sf: control file missing: No such file or directory\n"},
        {"symbolic link deep in the tree",
         [](const std::string& s) { symlink("/etc/passwd", (s + "/setup/etc/camera/zz-link").c_str()); },
         "%K %S %O", 1,
         "upgrade-package: %S/setup/etc/camera/zz-link: is a symbolic link; the device would not decrypt it\n"},
        {"FIFO", [](const std::string& s) { mkfifo((s + "/setup/fifo").c_str(), 0600); }, "%K %S %O", 1,
         "upgrade-package: %S/setup/fifo: is a special file; the device would not decrypt it\n"},
        {"flash image as a link", [](const std::string& s) {
             unlink((s + "/flash.bin").c_str());
             symlink("/etc/passwd", (s + "/flash.bin").c_str());
         }, "%K %S %O", 1, "upgrade-package: %S/flash.bin: is a symbolic link; the device would not decrypt it\n"},
        {"check not executable", [](const std::string& s) { chmod((s + "/setup/check").c_str(), 0644); }, "%K %S %O", 1,
         "upgrade-package: %S/setup/check: not executable; the device runs it directly\n"},
        // Packages the device could never use.
        {"no check script", [](const std::string& s) { unlink((s + "/setup/check").c_str()); }, "%K %S %O", 1,
         "upgrade-package: %S/setup/check: missing; the device hands over only to check and patch: No such file or "
         "directory\n"},
        {"patch a directory",
         [](const std::string& s) {
             unlink((s + "/setup/patch").c_str());
             mkdir((s + "/setup/patch").c_str(), 0755);
         },
         "%K %S %O", 1, "upgrade-package: %S/setup/patch: is a directory; the device needs a file here\n"},
        {"no flash image", [](const std::string& s) { unlink((s + "/flash.bin").c_str()); }, "%K %S %O", 1,
         "upgrade-package: %S/flash.bin: missing; the device fails a package without its flash image: No such file or "
         "directory\n"},
        // /mnt/ramdisk/ and this path: 1024 bytes, one past the device's limit.
        {"a path past the device's limit", [&](const std::string& s) { make_deep(s, 252); }, "%K %S %O", 1,
         "upgrade-package: %S/" + deep_path(252) + ": path too long for the device (1023 bytes at most under "
         "/mnt/ramdisk)\n"},
        {"a name that forges a verdict on a terminal",
         [](const std::string& s) {
             symlink("x", (s + "/setup/x\npkg: 5 files; the device would hand over\n\x1b[8m\\").c_str());
         },
         "%K %S %O", 1,
         "upgrade-package: %S/setup/x\\x0apkg: 5 files; the device would hand over\\x0a\\x1b[8m\\x5c: is a symbolic "
         "link; the device would not decrypt it\n"},
        {"a name with C1 controls, in UTF-8 and as single bytes",
         [](const std::string& s) { symlink("x", (s + "/setup/c1 \xc2\x9b" "2J \x9b" "2J caf\xc3\xa9").c_str()); },
         "%K %S %O", 1,
         "upgrade-package: %S/setup/c1 \\xc2\\x9b2J \\x9b2J caf\xc3\xa9: is a symbolic link; the device would not "
         "decrypt it\n"},
        {"stray entry", [](const std::string& s) { write_file(s + "/README", "x"); }, "%K %S %O", 1,
         "upgrade-package: %S/README: not part of a package (only setup/ and flash.bin)\n"},
        // Where OUT goes is the command line's fault.
        {"output exists", [](const std::string& s) { run("mkdir " + s + "/../out"); }, "%K %S %O", 2,
         "upgrade-package: %O: already exists (see upgrade-package encrypt --help)\n"},
        {"no directory for the output", nullptr, "%K %S %O/none/out", 2,
         "upgrade-package: %O/none/out: no directory to create it in (see upgrade-package encrypt --help)\n"},
        {"output inside the source", nullptr, "%K %S %S/setup/out", 2,
         "upgrade-package: %S/setup/out: inside %S, which it is made from (see upgrade-package encrypt --help)\n"},
        {"a version that is none", nullptr, "%K --version 2.4.x %S %O", 2,
         "upgrade-package: 2.4.x: not a version; a version is dotted decimal numbers such as 2.4.1, and may name a "
         "pre-release after a '-', such as 2.5.0-rc1 (see upgrade-package encrypt --help)\n"},
        {"no arguments", nullptr, "", 2, "upgrade-package: --key-file is required (see upgrade-package encrypt --help)\n"},
        {"one path", nullptr, "%K %S", 2, "upgrade-package: expected SRC and OUT (see upgrade-package encrypt --help)\n"},
        {"bad trailer", nullptr, "%K --trailer 0011 %S %O", 2,
         "upgrade-package: --trailer takes 16 hexadecimal digits (see upgrade-package encrypt --help)\n"},
        {"unknown option", nullptr, "%K --fast %S %O", 2,
         "upgrade-package: unknown option --fast for encrypt (see upgrade-package encrypt --help)\n"},
    };
    for (const Case& c : cases) {
        const std::string dir = make_temp_dir(), src = dir + "/src", out = dir + "/out";
        run("cp -a " + SAMPLE + " " + src);
        if (c.spoil) c.spoil(src);
        auto with = [&](char x) { return x == 'S' ? src : x == 'O' ? out : key_args(); };
        bool out_existed = access(out.c_str(), F_OK) == 0;
        ToolRun e = encrypt_tool(expand(c.args, with));
        EXPECT_EQ(c.status, e.status) << c.name;
        EXPECT_EQ(expand(c.err, with), e.err) << c.name;
        EXPECT_EQ("", e.out) << c.name;
        if (!out_existed) {
            EXPECT_NE(0, access(out.c_str(), F_OK)) << c.name << ": output left behind";
        }
        DIR* d = opendir(dir.c_str());
        while (struct dirent* entry = readdir(d))
            EXPECT_EQ(nullptr, strstr(entry->d_name, "partial")) << c.name << ": " << entry->d_name;
        closedir(d);
    }
    ToolRun help = encrypt_tool("--help");
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("usage: upgrade-package encrypt --key-file FILE"));
    // One byte shorter is the longest path the device takes.
    const std::string dir = make_temp_dir(), src = dir + "/src";
    run("cp -a " + SAMPLE + " " + src);
    make_deep(src, 251);
    EXPECT_EQ(0, encrypt_tool(key_args() + " " + src + " " + dir + "/out").status);
}

// A source whose length is not what its status said when it was opened
// (here a file of /proc laid over a payload, which says 0 bytes and reads
// more; a file cut by another process is the same fault) fails the run,
// signed or not, and leaves no package.
TEST(PackageEncrypt, ASourceChangedWhileReadFailsTheRun) {
    REQUIRE_SANDBOX();
    const std::string signing = make_signing_key();
    for (const std::string& sign : {std::string(), " --sign-key " + signing}) {
        SCOPED_TRACE(sign.empty() ? "unsigned" : "signed");
        const std::string dir = make_temp_dir(), src = dir + "/src";
        ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + src + "' && chmod -R go-w '" + src + "' && touch '" + src +
                         "/setup/grows'"));
        const int status = run("unshare -m --propagation private sh -c \"mount --bind /proc/version '" + src +
                               "/setup/grows' && exec " + target_command(UPGRADE_PACKAGE) + " encrypt " + key_args() +
                               sign + " '" + src + "' '" + dir + "/out' 2>'" + dir + "/err'\"");
        EXPECT_EQ(1, status);
        EXPECT_EQ("upgrade-package: " + src + "/setup/grows: changed while read\n", read_file(dir + "/err"));
        EXPECT_NE(0, access((dir + "/out").c_str(), F_OK));
    }
}

// Someone with write access to SRC swaps a directory for a link to one
// outside it, over and over, while encrypt reads the tree: nothing from
// outside ever gets into the package.
TEST(PackageEncrypt, ADirectorySwappedForALinkBringsNothingFromOutside) {
    const std::string dir = make_temp_dir(), src = dir + "/src", outside = dir + "/outside";
    ASSERT_EQ(0, run("cp -a " + SAMPLE + " " + src + " && mkdir " + outside + " && ln -s " + outside + " " + src +
                     "/setup/link"));
    write_file(outside + "/outside-only", "not the packager's");
    const std::string loop = target_command(EXCHANGE_LOOP) + " " + src + "/setup/etc " + src + "/setup/link";
    ASSERT_EQ(0, run("(" + loop + " & echo $! >" + dir + "/pid) >/dev/null 2>&1"));
    int leaked = 0;
    for (int i = 0; i < 200 && leaked == 0; i++) {
        const std::string out = dir + "/out" + std::to_string(i);
        encrypt_tool(key_args() + " " + src + " " + out);
        leaked = run("find " + out + " -name outside-only 2>/dev/null | grep -q .") == 0 ? i + 1 : 0;
        run("rm -rf " + out);
    }
    run("kill $(cat " + dir + "/pid)");
    EXPECT_EQ(0, leaked) << "a file from outside SRC was packaged on try " << leaked;
}

// OUT's parent is another user's, who may write it (root running the tool
// into a home directory): that user swaps every partial directory it sees
// for a link to a directory of root's, over and over. Nothing ever appears
// there; a run whose directory was moved under it fails, saying so, and
// leaves none of its output under OUT's name.
TEST(PackageOutput, APartialDirectorySwappedForALinkLeadsNowhere) {
    const std::string dir = make_temp_dir(), pkg = dir + "/pkg", home = dir + "/home", outside = dir + "/outside";
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + SAMPLE + " " + pkg).status);
    ASSERT_EQ(0, run("chmod 0755 \"$(dirname '" + dir + "')\" '" + dir + "' && mkdir '" + home + "' '" + outside +
                     "' && ln -s '" + outside + "' '" + home + "/lnk' && chown -Rh 65534:65534 '" + home + "'"));
    const std::string loop = "setpriv --reuid=65534 --regid=65534 --clear-groups " + target_command(EXCHANGE_LOOP) +
                             " --prefix '" + home + "' .out '" + home + "/lnk'";
    ASSERT_EQ(0, run("(" + loop + " & echo $! >" + dir + "/pid) >/dev/null 2>&1"));
    int moved = 0, runs = 0;
    for (; runs < 300 && moved < 4; runs++) {
        const bool extract = runs % 2 == 0;
        const std::string out = home + "/out" + std::to_string(runs);
        ToolRun r = package_tool(std::string(extract ? "extract " : "encrypt ") + key_args() + " " +
                                 (extract ? pkg : SAMPLE) + " " + out);
        const auto there = snapshot(outside);  // its one entry: the directory itself
        ASSERT_EQ(1u, there.size()) << "run " << runs << " wrote outside OUT's parent: " << there.rbegin()->first;
        struct stat st;
        if (r.status == 0) {
            EXPECT_TRUE(lstat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) << r.out;
            EXPECT_EQ(0, access((out + "/setup/check").c_str(), F_OK)) << "run " << runs;
            continue;
        }
        moved++;
        EXPECT_EQ(1, r.status) << r.err;
        // Replaced as soon as it was made, moved before the rename, or the new
        // OUT replaced right after it.
        EXPECT_TRUE(r.err == "upgrade-package: " + out + ": the directory made beside it was replaced at once; "
                             "nothing was written\n" ||
                    r.err == "upgrade-package: " + out + ": the directory it was written in was moved by another "
                             "process; nothing is left\n" ||
                    r.err == "upgrade-package: " + out + ": replaced by another process as it was made; nothing is "
                             "left\n")
            << r.err;
        // Whatever the other user laid under OUT's name, none of the output.
        EXPECT_NE(0, access((out + "/setup").c_str(), F_OK)) << "run " << runs << " left its output";
    }
    run("kill $(cat " + dir + "/pid)");
    EXPECT_GT(moved, 0) << "the swapper never caught a run in " << runs;
}

// Ctrl-C, a hang-up or a kill while the tool writes: the partial output
// goes (for extract it is plaintext), and the signal ends the tool as it
// would have. What a run killed outright left is reported by the next.
TEST(PackageOutput, AStoppedRunLeavesNothingAndALaterOneTellsOfLeftovers) {
    const std::string dir = make_temp_dir(), plain = dir + "/plain", pkg = dir + "/pkg";
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "'"));
    write_file(plain + "/flash.bin", pattern(size_t{96} << 20));
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " " + plain + " " + pkg).status);
    struct Case {
        const char* verb;
        std::string in;
        int sig;
        bool ignored;  // by whoever started the tool (nohup, a script's background job)
    };
    const Case cases[] = {
        {"extract", pkg, SIGINT, false},  {"extract", pkg, SIGTERM, false}, {"extract", pkg, SIGHUP, false},
        {"encrypt", plain, SIGINT, false}, {"encrypt", plain, SIGTERM, false}, {"encrypt", plain, SIGHUP, false},
        {"extract", pkg, SIGHUP, true},   {"encrypt", plain, SIGINT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + strsignal(c.sig) + (c.ignored ? ", ignored" : ""));
        const std::string where = make_temp_dir();
        // Signalled once its partial directory has taken a file: the run is
        // stopped first, and if it had already given OUT its name (a loaded
        // machine polls slowly), made again. A background job of sh starts
        // with SIGINT ignored: env gives the tool the disposition the row is for.
        const std::string w = "'" + where + "'";
        const std::string sig_name = c.sig == SIGINT ? "INT" : c.sig == SIGTERM ? "TERM" : "HUP";
        // On one CPU: on many, with AES instructions, the run is over before a
        // poll sees its partial directory.
        const std::string one_cpu = "taskset -c \"$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')\" ";
        const std::string start = one_cpu + (c.ignored ? "env --default-signal=INT,TERM,HUP --ignore-signal=" +
                                                             sig_name + " "
                                                       : std::string("env --default-signal=INT,TERM,HUP "));
        ASSERT_EQ(0, run("exec 2>/dev/null; for try in 1 2 3 4 5 6 7 8; do rm -rf " + w + "/out " + w +
                         "/.out.partial-*; " + start + target_command(UPGRADE_PACKAGE) + " " + c.verb + " " + key_args() +
                         " '" + c.in + "' " + w + "/out 2>" + w + "/err & pid=$!; n=0; until ls -A " + w +
                         "/.out.partial-*/ 2>/dev/null | grep -q .; do n=$((n + 1)); [ $n -lt 3000 ] || break; "
                         "sleep 0.005; done; kill -s STOP $pid; until grep -q '^[0-9]* ([^)]*) [TZ]' /proc/$pid/stat "
                         "2>/dev/null || ! kill -0 $pid 2>/dev/null; do sleep 0.001; done; [ -e " + w +
                         "/out ] || break; kill -s CONT $pid; wait $pid; done; "
                         "kill -" + std::to_string(c.sig) + " $pid; kill -s CONT $pid; wait $pid; echo $? >" + w +
                         "/status"));
        // An ignored signal changes nothing: the run ends with OUT made.
        EXPECT_EQ(std::to_string(c.ignored ? 0 : 128 + c.sig) + "\n", read_file(where + "/status"))
            << read_file(where + "/err");
        EXPECT_EQ(c.ignored ? std::vector<std::string>({"err", "out", "status"}) : std::vector<std::string>({"err", "status"}), [&] {
            std::vector<std::string> names;
            for (const auto& entry : snapshot(where))
                if (!entry.first.empty() && entry.first.find('/', 1) == std::string::npos)
                    names.push_back(entry.first.substr(1));
            return names;
        }());
    }
    // A run killed outright left its directory: the next one says so.
    const std::string where = make_temp_dir();
    ASSERT_EQ(0, mkdir((where + "/.out.partial-Ab12Cd").c_str(), 0700));
    ToolRun r = package_tool("extract " + key_args() + " " + pkg + " " + where + "/out");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("upgrade-package: " + where + "/.out.partial-Ab12Cd: left by an earlier run that was stopped; remove it\n",
              r.err);
}

// Root packs and unpacks trees another user (uid 65534) may have written.
// The output is root's: a set-id bit is kept only where the source already
// had the output's owner (and, for setgid, its group), so no set-id program
// of root's comes from another user's file. The signed list says the mode
// the output has; the other user runs what came out and is not root.
TEST(PackageOutput, MakesNoSetIdFileOfRootsFromAnotherUsersFile) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("files of another user need root");
    struct Case {
        const char* rel;
        const char* owner;  // chown's words
        mode_t mode, out_mode;
    };
    const Case cases[] = {
        {"setup/install", "65534:65534", 04755, 0755},  // a control file, copied as it is
        {"setup/bin/camera-app", "65534:65534", 06755, 0755},
        {"setup/etc/camera/stream.conf", "0:65534", 02755, 0755},
        {"setup/release-list", "0:0", 06755, 06755},
    };
    const std::string dir = make_temp_dir(), plain = dir + "/plain", out = dir + "/out", back = dir + "/back";
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "' && chmod -R go-w '" + plain + "' && chmod 755 '" + dir +
                     "' && cp /usr/bin/id '" + plain + "/setup/install'"));
    for (const Case& c : cases) {
        const std::string path = plain + "/" + c.rel;
        ASSERT_EQ(0, run("chown " + std::string(c.owner) + " '" + path + "'"));
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    }
    const std::string key = make_signing_key();
    ToolRun e = encrypt_tool(key_args() + " --sign-key " + key + " " + plain + " " + out);
    ASSERT_EQ(0, e.status) << e.err;
    for (const Case& c : cases) {
        EXPECT_EQ(c.out_mode, mode_of(out + "/" + c.rel)) << c.rel;
        EXPECT_EQ(c.mode != c.out_mode, e.err.find(plain + "/" + c.rel + ": warning: set-id bits dropped") !=
                                           std::string::npos)
            << c.rel << ": " << e.err;
    }
    ToolRun v = package_tool("verify " + key_args() + " --pubkey " + key + ".pub " + out);
    EXPECT_EQ(0, v.status) << v.err << v.out;

    // Unpacked by the other user, as a front end leaves a package: extract
    // run by root gives back no set-id program either.
    ASSERT_EQ(0, run("chown -R 65534:65534 '" + out + "' && chmod 4755 '" + out + "/setup/install'"));
    ToolRun x = package_tool("extract " + key_args() + " " + out + " " + back);
    ASSERT_EQ(0, x.status) << x.err;
    EXPECT_EQ(0755u, mode_of(back + "/setup/install"));
    EXPECT_NE(std::string::npos, x.err.find(out + "/setup/install: warning: set-id bits dropped")) << x.err;
    for (const std::string& made : {out, back}) {
        run("setpriv --reuid=65534 --regid=65534 --clear-groups '" + made + "/setup/install' >'" + dir + "/id'");
        const std::string id = read_file(dir + "/id");
        EXPECT_EQ(0u, id.find("uid=65534")) << made << ": " << id;
        EXPECT_EQ(std::string::npos, id.find("euid=0")) << made << ": " << id;
    }
}

// The package's owner, another user, writes a file of it while root reads
// it with each verb: through a mapping held from before (of the flash
// image, or of a control file that a signed package's list holds), or
// through a descriptor opened while the verb reads the 64 MiB image (the
// verb stopped there, the open begun, the verb let go on; the writer keeps
// it open a while, as a writer does, so that an open that came before the
// verb's lease is refused too). Each is refused, and nothing is signed or
// extracted.
TEST(PackageRead, NoVerbTakesAFileAnotherUserWritesWhileItIsRead) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("another user's package needs root");
    const std::string dir = make_temp_dir(), plain = dir + "/plain", pkg = dir + "/pkg", key = make_signing_key();
    ASSERT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "' && chmod -R go-w '" + plain + "'"));
    write_file(plain + "/flash.bin", pattern(size_t{64} << 20, 5));
    ASSERT_EQ(0, package_tool("encrypt " + key_args() + " --sign-key " + key + " " + plain + " " + pkg).status);
    const std::string list = read_file(pkg + "/" SIGNED_LIST_NAME);
    ASSERT_EQ(0, run("chmod 0755 \"$(dirname '" + dir + "')\" '" + dir + "' && chown -R 65534:65534 '" + pkg + "'"));
    const std::string as_owner = "setpriv --reuid=65534 --regid=65534 --clear-groups ", w = "'" + dir + "'";
    const std::string flash = pkg + "/flash.bin", check = pkg + "/setup/check", out = dir + "/out";
    const std::string genuine_flash = read_file(flash), genuine_check = read_file(check);
    struct stat flash_st, check_st;
    ASSERT_EQ(0, stat(flash.c_str(), &flash_st));
    ASSERT_EQ(0, stat(check.c_str(), &check_st));
    struct Verb {
        const char* name;
        std::string args;
    };
    const Verb verbs[] = {
        {"verify with the package key", "verify " + key_args() + " '" + pkg + "'"},
        {"verify with the public key", "verify --pubkey " + key + ".pub '" + pkg + "'"},
        {"extract", "extract " + key_args() + " '" + pkg + "' '" + out + "'"},
        {"sign", "sign --replace " + key_args() + " --sign-key " + key + " '" + pkg + "'"},
    };
    for (const Verb& v : verbs) {
        const std::string tool = target_command(UPGRADE_PACKAGE) + " " + v.args;
        // A middle byte of the image: its plaintext changes, its padding not.
        for (const std::string& mapped : {flash + " 1000000", check + " 0"}) {
            SCOPED_TRACE(std::string(v.name) + ", mapped: " + mapped);
            ASSERT_EQ(0, run("(" + as_owner + target_command(FLIP_LOOP) + " " + mapped + " >" + w +
                             "/ready & echo $! >" + w + "/pid) 2>/dev/null && for i in $(seq 100); do grep -q ready " +
                             w + "/ready && break; sleep 0.05; done"));
            ToolRun r = package_tool(v.args);
            // verify gives no verdict on what it could not read whole.
            const bool verifies = v.args.compare(0, 7, "verify ") == 0;
            const ToolRun json = verifies ? package_tool("--json " + v.args) : ToolRun{};
            run("kill $(cat " + w + "/pid); wait 2>/dev/null; sleep 0.05");
            write_file(flash, genuine_flash, flash_st.st_mode & 07777);  // the bytes the package was made with
            write_file(check, genuine_check, check_st.st_mode & 07777);
            const std::string file = mapped.substr(0, mapped.find(' '));
            EXPECT_EQ(1, r.status) << r.out << r.err;
            EXPECT_NE(std::string::npos, r.err.find(file + ": open or mapped for writing by a process")) << r.err;
            EXPECT_NE(0, access(out.c_str(), F_OK)) << "extracted";
            if (verifies) {
                EXPECT_NE(std::string::npos,
                          r.out.find("this host failed on 1 of its entries, as reported above; no verdict"))
                    << r.out;
                const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
                EXPECT_TRUE(doc.is_object() && doc["hand_over"].is_null() && doc["as_signed"].is_null() &&
                            doc["no_hand_over"]["reason"] == "host")
                    << json.out;
            }
        }
        {
            SCOPED_TRACE(std::string(v.name) + ", opened for writing while read");
            ASSERT_EQ(0, run("exec 2>/dev/null; " + tool + " >" + w + "/out-text 2>" + w + "/err & pid=$!; until ls -l "
                             "/proc/$pid/fd | grep -q flash.bin; do kill -0 $pid || break; sleep 0.001; done; "
                             "kill -s STOP $pid; " + as_owner + "sh -c 'exec 3>>" + flash + "; sleep 2' & sleep 0.2; "
                             "kill -s CONT $pid; wait $pid; echo $? >" + w + "/status; wait"));
            const std::string err = read_file(dir + "/err");
            EXPECT_EQ("1\n", read_file(dir + "/status")) << err;
            EXPECT_TRUE(err.find(flash + ": changed while it was read") != std::string::npos ||
                        err.find(flash + ": open or mapped for writing by a process") != std::string::npos)
                << err;
            EXPECT_NE(0, access(out.c_str(), F_OK)) << "extracted";
        }
        EXPECT_EQ(list, read_file(pkg + "/" SIGNED_LIST_NAME)) << "signed anew";
        run("rm -rf '" + out + "'");
    }
}
