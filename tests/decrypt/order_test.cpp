// The three readers of a package file's ciphertext (the device's mapping, an
// unsigned file; the device's own copy, a signed file; the host tool's
// stream, either) supply only their I/O to one order of checks: on the same
// hostile bytes they must reach the same verdict.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "file_digest.h"
#include "verbs/verbs.h"
#include "package_format.h"
#include "report/report.h"
#include "sandbox.h"
#include "support.h"

using namespace testsupport;
using upgrade::Fault;

namespace {

// What a reader decided: the faults the run reported, in order; none when
// the file decrypted.
std::vector<Fault> reported;

void record(upgrade::DecryptRun*, Fault f, const char*, const char*, int) { reported.push_back(f); }

class Order : public SignedDecryptTest {
protected:
    // One reader on `bytes` at payload: the device's steps or verify's, as a
    // device with three CPUs and a slice as small as a block; with `listed`,
    // a signed package whose list has that ciphertext's digest. The faults
    // reported, and the file the reader left: the device's copy where it
    // made one.
    std::vector<Fault> read(bool device, const std::string& bytes, const std::string* listed, std::string* plain) {
        write_file(dir + "/payload", bytes);
        upgrade::RunSteps steps = device ? upgrade::DEVICE_STEPS : upgrade::VERIFY_STEPS;
        steps.fault = record;
        upgrade::Report report;
        upgrade::ToolRun tool = {.report = &report};
        upgrade::SignedList list;
        upgrade::MadeTree made = {-1, {}};
        run.steps = &steps;
        run.tool = device ? nullptr : &tool;
        run.threads = 3;
        run.slice_min = AES_BLOCK_LEN;
        run.signed_list = nullptr;
        run.made = nullptr;
        run.done.clear();
        if (listed != nullptr) {
            upgrade::SignedFile& e = list["payload"];
            e = {};
            e.kind = upgrade::ENTRY_FILE;
            e.mode = 0644;
            e.len = bytes.size();
            EXPECT_EQ(0, upgrade::file_digest_of(reinterpret_cast<const uint8_t*>(listed->data()), listed->size(),
                                                 e.digest));
            run.signed_list = &list;
            if (device) {
                EXPECT_EQ(0, upgrade::make_tree(root_fd, dir.c_str(), &made));
                run.made = &made;
            }
        }
        reported.clear();
        captured([&] { return upgrade::decrypt_file(&run, "payload"); });
        ERR_clear_error();
        const bool copied = run.made != nullptr && reported.empty();
        *plain = read_file(dir + "/" + (copied ? std::string(made.name) + "/" : "") + "payload");
        if (run.made != nullptr) upgrade::drop_tree(root_fd, &made);
        return reported;
    }
};

}  // namespace

TEST_F(Order, EveryReaderReachesTheSameVerdict) {
    const std::string plain = pattern(3 * DECRYPT_CHUNK + 100, 7), ct = encrypt(plain);
    const std::string other = encrypt(plain, other_key());
    std::string corrupt_end = ct, changed = ct;
    corrupt_end[ct.size() - 17] ^= static_cast<char>(0x80);  // the padding's last byte
    changed[ct.size() / 2] ^= 1;
    const std::string ragged = ct + "abcde", tiny = "abcde", nothing, empty_plain = encrypt(nothing);
    const std::string tiny_other = encrypt("x", other_key());
    using upgrade::FAULT_LENGTH, upgrade::FAULT_NOT_AS_SIGNED, upgrade::FAULT_PADDING;
    const std::vector<Fault> none;
    struct Case {
        const char* name;
        const std::string& bytes;
        const std::string* listed;  // null: the unsigned package alone
        std::vector<Fault> verdict;
        const std::string* decrypted;  // what the device leaves, when it decrypts
    };
    const Case cases[] = {
        {"genuine, unsigned", ct, nullptr, none, &plain},
        {"genuine, signed", ct, &ct, none, &plain},
        {"the padding alone, signed", empty_plain, &empty_plain, none, &nothing},
        {"another key, unsigned", other, nullptr, {FAULT_PADDING}, nullptr},
        {"another key, signed so", other, &other, {FAULT_PADDING}, nullptr},
        {"another key, the genuine file signed", other, &ct, {FAULT_NOT_AS_SIGNED}, nullptr},
        {"one block of another key, signed so", tiny_other, &tiny_other, {FAULT_PADDING}, nullptr},
        {"a corrupt end, unsigned", corrupt_end, nullptr, {FAULT_PADDING}, nullptr},
        {"a corrupt end, signed so", corrupt_end, &corrupt_end, {FAULT_PADDING}, nullptr},
        {"a corrupt end, the genuine file signed", corrupt_end, &ct, {FAULT_NOT_AS_SIGNED}, nullptr},
        // Unsigned, nothing tells a changed block from a genuine one.
        {"a block changed, unsigned", changed, nullptr, none, nullptr},
        {"a block changed, the genuine file signed", changed, &ct, {FAULT_NOT_AS_SIGNED}, nullptr},
        {"not whole blocks, unsigned", ragged, nullptr, {FAULT_LENGTH}, nullptr},
        {"not whole blocks, signed so", ragged, &ragged, {FAULT_LENGTH}, nullptr},
        {"shorter than a block, signed so", tiny, &tiny, {FAULT_LENGTH}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string on_device, on_host;
        EXPECT_EQ(c.verdict, read(true, c.bytes, c.listed, &on_device)) << "the device";
        EXPECT_EQ(c.verdict, read(false, c.bytes, c.listed, &on_host)) << "the host tool";
        EXPECT_TRUE(on_host == c.bytes) << "the host tool changed the file";
        if (c.decrypted != nullptr) {
            EXPECT_TRUE(on_device == *c.decrypted) << "wrong plaintext";
        } else if (!c.verdict.empty() && c.listed == nullptr) {
            EXPECT_TRUE(on_device == c.bytes) << "a file refused in place was changed";
        }
    }
}
