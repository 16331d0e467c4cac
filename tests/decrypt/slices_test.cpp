// A file decrypted by several threads, each on its own slice: the cuts where
// they can go wrong, a signed file's lanes, and a bus error in a slice that
// is not the first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "capture.h"
#include "file_digest.h"
#include "package_format.h"
#include "sandbox.h"
#include "slices.h"
#include "support.h"

using namespace testsupport;
using upgrade::decrypt_file;

namespace {

const size_t BLOCK = AES_BLOCK_LEN;

// The list's digest as its format says, taken here with OpenSSL's one-shot
// calls: lane k of B blocks starts at block B * k / 48.
std::string lanes_digest(const std::string& ct) {
    const uint64_t blocks = ct.size() / BLOCK;
    std::string lanes;
    for (uint64_t k = 0; k < 48; k++) {
        const size_t at = blocks * k / 48 * BLOCK, end = k == 47 ? ct.size() : blocks * (k + 1) / 48 * BLOCK;
        uint8_t d[32];
        unsigned int len = 0;
        EVP_Digest(ct.data() + at, end - at, d, &len, EVP_sha256(), nullptr);
        lanes.append(reinterpret_cast<char*>(d), len);
    }
    uint8_t d[32];
    unsigned int len = 0;
    EVP_Digest(lanes.data(), lanes.size(), d, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(d), len);
}

// The threads of this process.
size_t tasks() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

class Slices : public DecryptTest {
protected:
    // The run as a device with `threads` CPUs, a slice as small as a block;
    // with `digest`, as a device built with a signing key and `rel` listed,
    // which decrypts into a tree of its own.
    void as_device(unsigned threads, const std::string& rel = "", const std::string& digest = "",
                   size_t len = 0) {
        drop_made();
        run.threads = threads;
        run.slice_min = BLOCK;
        run.signed_list = nullptr;
        run.made = nullptr;
        run.done.clear();
        if (digest.empty()) return;
        list.clear();
        upgrade::SignedFile& e = list[rel];
        e = {};
        e.kind = upgrade::ENTRY_FILE;
        e.mode = 0644;
        e.len = len;
        memcpy(e.digest, digest.data(), upgrade::FILE_DIGEST_LEN);
        run.signed_list = &list;
        root_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(0, upgrade::make_tree(root_fd, dir.c_str(), &made));
        run.made = &made;
    }
    void drop_made() {
        if (root_fd < 0) return;
        upgrade::drop_tree(root_fd, &made);
        close(root_fd);
        root_fd = -1;
    }
    void TearDown() override { drop_made(); }
    // Where the run left the plaintext of `rel`: in place, or in its own tree.
    std::string result(const std::string& rel) const {
        return dir + "/" + (run.made != nullptr ? std::string(made.name) + "/" : "") + rel;
    }
    upgrade::SignedList list;
    upgrade::MadeTree made = {-1, {}};
    int root_fd = -1;
};

}  // namespace

TEST_F(Slices, CutsAnyLengthAsOneThreadDecryptsIt) {
    struct Case {
        const char* name;
        size_t plain_len;
        unsigned threads;
    };
    const Case cases[] = {
        {"one block, three threads: more threads than blocks", 5, 3},
        {"two blocks, four threads", 20, 4},
        {"four blocks, four threads: slices of one block", 63, 4},
        {"three blocks, three threads: a boundary on the last block", 47, 3},
        {"five blocks, four threads: one block past a boundary", 79, 4},
        {"97 blocks, five threads: 48 lanes do not divide", 97 * BLOCK - 1, 5},
        {"exactly 48 blocks, sixteen threads", 48 * BLOCK - 1, 16},
        {"three chunks and a partial block, two threads", 3 * DECRYPT_CHUNK + 5, 2},
        {"three chunks and a block, three threads", 3 * DECRYPT_CHUNK, 3},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/payload", plain = pattern(c.plain_len, 9), ct = encrypt(plain);
        for (bool signed_run : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (signed_run ? ", signed" : ""));
            write_file(path, ct);
            as_device(c.threads, "payload", signed_run ? lanes_digest(ct) : "", ct.size());
            Outcome o = captured([&] { return decrypt_file(&run, "payload"); });
            EXPECT_EQ(0, o.result);
            EXPECT_EQ("", o.out + o.err);
            EXPECT_TRUE(read_file(result("payload")) == plain);
        }
    }
}

// A bad file is left as it was, or on a signed device, where it was read
// through before the fault showed, freed: its pages read as zeros. No
// plaintext of it stays anywhere.
TEST_F(Slices, LeaveABadFileAsItWasOrFreed) {
    const std::string plain = pattern(3 * DECRYPT_CHUNK + 100, 5), ct = encrypt(plain);
    const std::string other = encrypt(plain, other_key());
    std::string corrupt_end = ct, changed_late = ct;
    corrupt_end[ct.size() - 17] ^= 0x80;
    changed_late[ct.size() * 3 / 4] ^= 1;  // in the last of four slices
    struct Case {
        const char* name;
        std::string bytes;
        std::string listed;  // the ciphertext the list signed; "" unsigned
        const char* line;    // on standard output, "" for the library's reason on standard error
        bool freed;          // read through: the front end's copy freed
    };
    const Case cases[] = {
        {"a corrupt last block", corrupt_end, "", "", false},
        {"another key", other, "", "", false},
        {"a corrupt last block, signed", corrupt_end, ct, "Not as signed: ", false},
        {"another key, signed", other, ct, "Not as signed: ", false},
        // Signed as it is, by a packager who used another package key: the
        // library's reason, as unsigned mode tells it, and the file named.
        {"another key, signed so", other, other, "Not decrypted: ", false},
        // Every slice decrypted, then the digest differs.
        {"a byte changed in the last slice, signed", changed_late, ct, "Not as signed: ", true},
    };
    const std::string path = dir + "/payload";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        as_device(4, "payload", c.listed.empty() ? "" : lanes_digest(c.listed), c.bytes.size());
        Outcome o = captured([&] { return decrypt_file(&run, "payload"); });
        EXPECT_EQ(-1, o.result);
        EXPECT_EQ(*c.line != '\0' ? std::string(c.line) + path + "\n" : "", o.out);
        if (*c.line == '\0' || strcmp(c.line, "Not decrypted: ") == 0) {
            EXPECT_NE(std::string::npos, o.err.find("bad decrypt")) << o.err;
        }
        EXPECT_TRUE(read_file(path) == (c.freed ? std::string(c.bytes.size(), '\0') : c.bytes));
        if (run.made != nullptr) {
            EXPECT_NE(0, access(result("payload").c_str(), F_OK)) << "a copy was left";
        }
    }
}

// A process that may write the file changes the block before the second
// slice before the run and puts it back once decryption has begun: the
// second slice began with the changed block, the first hashed the genuine
// one. The file hashes as signed, but is refused, and no copy of it stays.
TEST_F(Slices, ASliceMustBeginWithTheBlockThatWasHashed) {
    const std::string ct = encrypt(pattern((size_t{64} << 20) - 1, 4)), path = dir + "/payload";
    write_file(path, ct);
    const size_t before = upgrade::slice_start(ct.size(), 1, 2) - BLOCK;
    std::string changed = ct.substr(before, BLOCK);
    for (char& b : changed) b = static_cast<char>(b ^ 0x5a);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(static_cast<ssize_t>(BLOCK), pwrite(fd, changed.data(), BLOCK, static_cast<off_t>(before)));
    std::atomic<bool> put_back{false};
    std::thread writer([&] {
        char first[BLOCK];
        while (pread(fd, first, BLOCK, 0) == static_cast<ssize_t>(BLOCK) && memcmp(first, ct.data(), BLOCK) == 0) {
        }
        put_back = pwrite(fd, ct.data() + before, BLOCK, static_cast<off_t>(before)) == static_cast<ssize_t>(BLOCK);
    });
    as_device(2, "payload", lanes_digest(ct), ct.size());
    Outcome o = captured([&] { return decrypt_file(&run, "payload"); });
    writer.join();
    close(fd);
    ASSERT_TRUE(put_back);
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("File changed while decrypted: " + path + "\n", o.out);
    EXPECT_NE(0, access(result("payload").c_str(), F_OK)) << "a copy was left";
}

TEST_F(Slices, TheListsDigestIsTheLanesAsTheFormatSays) {
    for (size_t len : {size_t{0}, size_t{15}, size_t{47 * BLOCK}, size_t{1000 * BLOCK + 7}, size_t{3} << 20}) {
        const std::string bytes = pattern(len, 2);
        uint8_t got[upgrade::FILE_DIGEST_LEN];
        ASSERT_EQ(0, upgrade::file_digest_of(reinterpret_cast<const uint8_t*>(bytes.data()), len, got));
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(lanes_digest(bytes).data()), 32), hex(got, 32)) << len;
    }
}

// A file shortened while a later slice decrypts it: the bus error (or, on a
// signed device, which reads it, the short read) is that slice's thread's,
// and the file fails as a whole, no thread left behind. In place, what is
// left of it is encrypted again: the first slice, and the second up to the
// cut, which falls where the second slice's next chunk begins.
TEST_F(Slices, ABusErrorInALaterSliceFailsTheFile) {
    if (under_emulator())
        GTEST_SKIP() << "qemu-user does not hand a bus error in a guest mapping to the guest "
                        "(the board suite shortens a file on ARM)";
    // Slices of 128 MiB: the cutter, woken once the second slice has begun,
    // has that slice's whole time to cut it, even with the suite's other
    // tests on both cores.
    const size_t len = size_t{256} << 20;
    const std::string ct = encrypt(pattern(len - 1, 6)), path = dir + "/payload";
    const size_t second = upgrade::slice_start(ct.size(), 1, 2);
    for (bool signed_run : {false, true}) {
        SCOPED_TRACE(signed_run ? "signed" : "unsigned");
        write_file(path, ct);
        as_device(2, "payload", signed_run ? lanes_digest(ct) : "", ct.size());
        std::atomic<bool> stop{false};
        // Waits for the second slice's first block to change, then cuts the
        // file 16 MiB into that slice: the first slice lies wholly before the cut.
        std::thread cutter([&] {
            int fd = open(path.c_str(), O_RDONLY);
            char block[BLOCK];
            while (!stop && pread(fd, block, BLOCK, static_cast<off_t>(second)) == static_cast<ssize_t>(BLOCK) &&
                   memcmp(block, ct.data() + second, BLOCK) == 0) {
            }
            if (!stop) {
                EXPECT_EQ(0, truncate(path.c_str(), static_cast<off_t>(second + (16 << 20))));
            }
            close(fd);
            while (!stop) usleep(1000);  // counted with the threads before and after
        });
        const size_t threads = tasks();
        Outcome o = captured([&] { return decrypt_file(&run, "payload"); });
        const size_t after = tasks();
        stop = true;
        cutter.join();
        EXPECT_EQ(threads, after) << "a slice's thread outlived its file";
        EXPECT_EQ(-1, o.result);
        EXPECT_EQ("File changed while decrypted: " + path + "\n", o.out);
        if (signed_run) {
            EXPECT_NE(0, access(result("payload").c_str(), F_OK)) << "a copy was left";
        } else {
            EXPECT_TRUE(read_file(path) == ct.substr(0, second + (16 << 20))) << "what is left is not the ciphertext";
        }
    }
}
