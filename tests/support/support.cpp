/*
 * Gives the tests shell commands, files, temporary directories, keys, and ciphertext made through
 * EVP. encrypt() and decrypt() share one cipher routine that differs only in a direction flag.
 * Temporary directories are made below a single root, created on first use and deleted by a static
 * object's destructor. Failures to read, write or encrypt throw, while decrypt() reports a bad
 * ciphertext by returning false.
 */
#include "support.h"

#include <fcntl.h>
#include <string.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "hex.h"

namespace testsupport {

std::string sys_error(int err) {
    return "(" + std::to_string(err) + ":" + strerror(err) + ")";
}

static std::vector<uint8_t> unhex(const std::string& text) {
    // Two digits make one byte, so 64 digits give a 32-byte key.
    std::vector<uint8_t> out(text.size() / 2);
    if (upgrade::hex_decode(text.data(), out.size(), out.data()) != 0)
        throw std::runtime_error("not hexadecimal: the test key file");
    return out;
}

const Key& build_key() {
    // Read on the first call and kept, so the returned reference stays valid. The file holds the
    // key first and the IV second, parted by white space.
    static const Key key = [] {
        std::istringstream in(read_file(TEST_KEY_FILE));
        std::string k, iv;
        in >> k >> iv;
        return Key{unhex(k), unhex(iv)};
    }();
    return key;
}

const Key& other_key() {
    static const Key key{std::vector<uint8_t>(32, 0x5a), std::vector<uint8_t>(16, 0xa5)};
    return key;
}

// AES-256-CBC with PKCS#7 padding through EVP, one way or the other: set up
// here, not with the program's own set-up, so that a fault in that one shows.
static bool evp_cbc(const std::string& in, std::string* out, const Key& key, int encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes, so the output needs up to one block more than the input: 20
    // bytes of plaintext become 32, and 16 become 32 too.
    std::string buf(in.size() + 16, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(&buf[0]);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data(), encrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + len, &fin) != 1)
        return false;
    // Cuts the unused room off again. The caller's string is assigned only from here on, so a
    // failed call leaves it as it was.
    buf.resize(static_cast<size_t>(len + fin));
    *out = buf;
    return true;
}

std::string encrypt(const std::string& plain, const Key& key) {
    std::string out;
    if (!evp_cbc(plain, &out, key, 1)) throw std::runtime_error("EVP encryption failed");
    return out;
}

std::string hex(const uint8_t* bytes, size_t len) {
    // hex_encode gets room for one character beyond the digits, which is dropped again below.
    std::string text(2 * len + 1, '\0');
    upgrade::hex_encode(bytes, len, &text[0]);
    text.pop_back();
    return text;
}

std::string hex_sha256(const std::string& bytes) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return hex(digest, len);
}

bool decrypt(const std::string& cipher, std::string* plain, const Key& key) {
    return evp_cbc(cipher, plain, key, 0);
}

std::string pattern(size_t len, unsigned seed) {
    std::string s(len, '\0');
    // The 1 keeps seed 0 from starting at zero, a state that the shifts and XORs below would never
    // leave.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out.write(data.data(), static_cast<std::streamsize>(data.size())))
            throw std::runtime_error("cannot write " + path);
    }
    // Set explicitly, because the umask limits the mode of a newly created file, and only after
    // the stream is closed, so the data is already written out.
    chmod(path.c_str(), mode);
}

// All temporary directories of a test program live under one, removed at exit.
struct TempRoot {
    std::string path;
    TempRoot() {
        const char* tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/upgrade-test.XXXXXX";
        if (mkdtemp(&path[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    }
    ~TempRoot() { remove_tree(path); }
};

static const std::string& temp_root() {
    static const TempRoot root;
    return root.path;
}

std::string make_temp_dir() {
    std::string templ = temp_root() + "/XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

void remove_tree(const std::string& dir) {
    if (!dir.empty()) run("rm -rf '" + dir + "'");
}

// nftw hands its callback no data of the caller's, so the map and the prefix length reach record()
// through these statics. Only one snapshot can be taken at a time.
static std::map<std::string, std::string>* snap;
static size_t snap_root_len;

static int record(const char* path, const struct stat* st, int, struct FTW*) {
    // st_mode holds the file type along with the permission bits, so a change in either makes two
    // snapshots differ.
    std::string what = std::to_string(st->st_mode) + " ";
    if (S_ISREG(st->st_mode)) {
        what += read_file(path);
    } else if (S_ISLNK(st->st_mode)) {
        char target[4096];
        ssize_t n = readlink(path, target, sizeof target);
        what += std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    (*snap)[path + snap_root_len] = what;
    return 0;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> result;
    snap = &result;
    snap_root_len = dir.size();
    // FTW_PHYS reports links themselves and does not follow them, so a link loop cannot trap the
    // walk. The directory itself is recorded too, under an empty path.
    nftw(dir.c_str(), record, 16, FTW_PHYS);
    return result;
}

int run(const std::string& command) {
    int status = system(command.c_str());
    // Gives -1 when system() itself failed or the shell was ended by a signal; a command the shell
    // cannot find still counts as an exit, with status 127.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
