/*
 * Runs decrypt_file on files laid out in the fixture's directory and checks its result, what it
 * printed, the bytes left on disk and, where it matters, whether done() holds for the path.
 * Success must be silent and leave plaintext in place of the ciphertext; a refusal must leave the
 * contents alone and say why.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "decrypt.h"
#include "package_format.h"
#include "support.h"

using namespace testsupport;
using upgrade::decrypt_file;

using DecryptFile = DecryptTest;

TEST_F(DecryptFile, LeavesThePlaintextAtItsLength) {
    struct Case {
        const char* name;
        size_t plain_len;
    };
    // Padding adds 1 to 16 bytes, so 0 and 15 bytes encrypt to 16, while 16 and 17 encrypt to 32.
    // The chunk cases put the same edge at the end of a chunk.
    const Case cases[] = {
        {"empty plaintext: one block of full padding", 0},
        {"one byte short of a block", 15},
        {"one block", 16},
        {"one block and a byte", 17},
        {"ciphertext of exactly one chunk", DECRYPT_CHUNK - 1},
        {"ciphertext of a chunk and one block", DECRYPT_CHUNK},
        {"several chunks and a partial block", 3 * DECRYPT_CHUNK + 5},
    };
    for (const Case& c : cases) {
        // The case's name is also the file's name, so each case has a file of its own within the
        // one run.
        const std::string path = dir + "/" + c.name, plain = pattern(c.plain_len, 7);
        write_file(path, encrypt(plain));
        Outcome o = captured([&] { return decrypt_file(&run, c.name); });
        EXPECT_EQ(0, o.result) << c.name;
        EXPECT_EQ("", o.out + o.err) << c.name;
        EXPECT_TRUE(read_file(path) == plain) << c.name;
        EXPECT_TRUE(done(path)) << c.name;
    }
}

TEST_F(DecryptFile, RefusesBadCiphertextAndLeavesTheFileAsItWas) {
    const std::string two_chunks = encrypt(pattern(2 * DECRYPT_CHUNK + 100, 3));
    std::string corrupt_end = two_chunks;
    // With CBC chaining, a bit flipped in the last but one block flips the same bit in the last
    // plaintext block. 100 bytes past whole chunks leave 12 of padding, so the final 0x0c turns
    // into 0x8c, which is no padding length.
    corrupt_end[corrupt_end.size() - 17] ^= 0x80;  // last plaintext byte becomes >= 0x80
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // of the library, on standard error
    };
    const Case cases[] = {
        {"another key", encrypt(pattern(5000, 4), other_key()), "bad decrypt"},
        {"another key, one block", encrypt("x", other_key()), "bad decrypt"},
        {"corrupt last block", corrupt_end, "bad decrypt"},
        {"length not a multiple of 16", two_chunks + "12345", "wrong final block length"},
        {"shorter than a block", "0123456789", "wrong final block length"},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/payload";
        write_file(path, c.bytes);
        Outcome o = captured([&] { return decrypt_file(&run, "payload"); });
        EXPECT_EQ(-1, o.result) << c.name;
        EXPECT_EQ("", o.out) << c.name;
        // Only the reason is searched for, as the library's error text carries more around it.
        EXPECT_NE(std::string::npos, o.err.find(c.reason)) << c.name << ": " << o.err;
        EXPECT_TRUE(read_file(path) == c.bytes) << c.name << ": file changed";
        EXPECT_FALSE(done(path)) << c.name;
    }
}

TEST_F(DecryptFile, ReportsFilesItCannotMapOnStandardOutput) {
    const std::string empty = dir + "/empty", missing = dir + "/missing";
    write_file(empty, "");
    Outcome o = captured([&] { return decrypt_file(&run, "empty"); });
    EXPECT_EQ(-1, o.result);
    // mmap refuses a length of zero with EINVAL, so an empty file fails at mapping, after it was
    // opened.
    EXPECT_EQ("Mmap file fail " + empty + " " + sys_error(EINVAL) + "\n", o.out);
    EXPECT_EQ("", read_file(empty));

    o = captured([&] { return decrypt_file(&run, "missing"); });
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("Open file fail " + missing + " " + sys_error(ENOENT) + "\n", o.out);
}

// The package is untrusted: whatever a name in it points at stays as it is.
TEST_F(DecryptFile, NeverFollowsALinkNorOpensASpecialFile) {
    const std::string target = dir + "/outside", link = dir + "/flash.bin", fifo = dir + "/fifo";
    // Real ciphertext, so that following the link would decrypt the target and show up as a
    // change.
    const std::string cipher = encrypt("device file");
    write_file(target, cipher);
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

    Outcome o = captured([&] { return decrypt_file(&run, "flash.bin"); });
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("Open file fail " + link + " " + sys_error(ELOOP) + "\n", o.out);
    EXPECT_TRUE(read_file(target) == cipher);

    // No one has the FIFO open for writing, so an ordinary blocking open for reading would hang
    // the test here.
    o = captured([&] { return decrypt_file(&run, "fifo"); });
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("Not a regular file: " + fifo + "\n", o.out);
}

TEST_F(DecryptFile, DecryptsAFileOnceWhateverItsNames) {
    const std::string first = dir + "/first", second = dir + "/second";
    write_file(first, encrypt("one file, two names"));
    ASSERT_EQ(0, link(first.c_str(), second.c_str()));
    EXPECT_EQ(0, decrypt_file(&run, "first"));
    // Both names lead to one inode, which by now holds 19 bytes of plaintext. Decrypting it again
    // would fail, as 19 is no multiple of 16.
    Outcome o = captured([&] { return decrypt_file(&run, "second"); });
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("", o.out + o.err);
    EXPECT_EQ("one file, two names", read_file(second));
    EXPECT_TRUE(done(second));
}
