// Figures for in-place decryption on tmpfs: decrypt_file against the cipher's
// limit, the floor of the design (first touch of a shared mapping), the same
// work through pread/pwrite, the whole program (upgrade-decrypt -d) and
// openssl enc -d into a second file, and decrypt_file as a device built with
// a signing key runs it (each chunk read into the thread's own buffer,
// hashed and decrypted there, and written into the device's own copy); the
// setup tree walk against a loop that only opens, maps and touches the same
// files. decrypt_file and the program each on one CPU and on all: a large
// file is decrypted by a thread per CPU. Last, a signed list checked with a
// ring of one key and of eight (key_ring.cpp).
//
//   bench DIR [RUNS [PROGRAM]]   DIR on a tmpfs of at least 3 GiB; with
//                                PROGRAM, DIR is the RAM disk it decrypts
//
// Each figure is the median of RUNS runs; each ratio compares two figures of
// the same run of this program.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cipher.h"
#include "device_decrypt.h"
#include "file_digest.h"
#include "hex.h"
#include "package_format.h"
#include "slices.h"

using namespace upgrade;

void key_ring_table(int runs);  // key_ring.cpp

namespace {

PackageKey key;
const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));
uint8_t scratch[DECRYPT_CHUNK + AES_BLOCK_LEN];

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double timed(const std::function<void()>& f) {
    double t = now();
    f();
    return now() - t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void die(const char* what) {
    perror(what);
    exit(1);
}

std::vector<uint8_t> ciphertext(size_t plain_len) {
    std::vector<uint8_t> plain(plain_len), out(plain_len + AES_BLOCK_LEN);
    for (size_t i = 0; i < plain_len; i += 8) memcpy(&plain[i], &i, std::min<size_t>(8, plain_len - i));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    cbc_begin(ctx.get(), key.key, key.iv, 1, 1);
    size_t len = 0;
    int part;
    for (size_t at = 0; at < plain_len; at += DECRYPT_CHUNK) {
        size_t n = std::min(DECRYPT_CHUNK, plain_len - at);
        EVP_EncryptUpdate(ctx.get(), &out[len], &part, &plain[at], static_cast<int>(n));
        len += static_cast<size_t>(part);
    }
    EVP_EncryptFinal_ex(ctx.get(), &out[len], &part);
    out.resize(len + static_cast<size_t>(part));
    return out;
}

// The data, then `trailer` bytes that are not ciphertext.
void write_file(const std::string& path, const uint8_t* data, size_t len, size_t trailer = 0) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0) die(path.c_str());
    for (size_t at = 0; at < len;) {
        ssize_t n = write(fd, data + at, std::min(len - at, DECRYPT_CHUNK));
        if (n <= 0) die("write");
        at += static_cast<size_t>(n);
    }
    const std::string tail(trailer, 'T');
    if (write(fd, tail.data(), trailer) != static_cast<ssize_t>(trailer)) die("write");
    close(fd);
}

// The cipher alone: the same chunks, memory to memory.
void cipher_only(const std::vector<uint8_t>& ct) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    cbc_begin(ctx.get(), key.key, key.iv, 0, 1);
    int got;
    for (size_t at = 0; at < ct.size(); at += DECRYPT_CHUNK)
        EVP_DecryptUpdate(ctx.get(), scratch, &got, &ct[at], static_cast<int>(std::min(DECRYPT_CHUNK, ct.size() - at)));
    if (EVP_DecryptFinal_ex(ctx.get(), scratch, &got) != 1) die("cipher");
}

// First touch, for reading and writing, of every page of a fresh shared mapping.
void touch_mapping(const std::string& path, size_t len) {
    int fd = open(path.c_str(), O_RDWR);
    auto* map = static_cast<volatile uint8_t*>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) die("mmap");
    for (size_t at = 0; at < len; at += PAGE) map[at] = static_cast<uint8_t>(map[at] + 1);
    munmap(const_cast<uint8_t*>(map), len);
    close(fd);
}

// The same in-place traffic through the buffer with pread and pwrite.
void through_buffer(const std::string& path, size_t len) {
    int fd = open(path.c_str(), O_RDWR);
    for (size_t at = 0; at < len; at += DECRYPT_CHUNK) {
        size_t n = std::min(DECRYPT_CHUNK, len - at);
        if (pread(fd, scratch, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
            pwrite(fd, scratch, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            die("pread/pwrite");
    }
    close(fd);
}

std::string hex(const uint8_t* b, size_t n) {
    std::string text(2 * n + 1, '\0');
    hex_encode(b, n, &text[0]);
    text.pop_back();
    return text;
}

// The device's steps on the package at `root`, a fresh run each time, with
// `threads` threads for a large file; with `list`, as a device built with a
// signing key, which writes its own copy of each file into a tree of its own
// and frees the front end's pages as it reads them. The tree goes after.
int device_run(const std::string& root, const std::function<int(DecryptRun*)>& work, unsigned threads,
               SignedList* list = nullptr) {
    DecryptRun run = {};
    run.root = root.c_str();
    run.signed_list = list;
    run.key = &key;
    run.steps = &DEVICE_STEPS;
    run.threads = threads;
    run.slice_min = SLICE_MIN;
    MadeTree made = {-1, {}};
    run.root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (list != nullptr) {
        if (make_tree(run.root_fd, run.root, &made) != 0) die("make_tree");
        run.made = &made;
    }
    const int result = work(&run);
    if (list != nullptr) drop_tree(run.root_fd, &made);
    close(run.root_fd);
    return result;
}

int decrypt_image(DecryptRun* run) {
    return decrypt_file(run, "image.bin");
}

void flash_image(const std::string& dir, size_t mib, int runs, const std::string& program) {
    const size_t len = mib << 20;
    const std::vector<uint8_t> ct = ciphertext(len);
    // The program's own run takes DIR/flash.bin; the other rows a name with no
    // trailer rule.
    const std::string file = dir + "/image.bin", copy = dir + "/image.plain", flash = dir + "/" FLASH_IMAGE_NAME;
    const std::string openssl = "openssl enc -d -aes-256-cbc -K " + hex(key.key, PACKAGE_KEY_LEN) +
                                " -iv " + hex(key.iv, PACKAGE_IV_LEN) + " -in " + file + " -out " + copy;
    // The signed list's entry, as the packager makes it.
    SignedList list;
    SignedFile& entry = list["image.bin"];
    entry.kind = ENTRY_FILE;
    entry.mode = 0644;  // write_file's
    entry.len = ct.size();
    if (file_digest_of(ct.data(), ct.size(), entry.digest) != 0) die("digest");
    // Each figure on one CPU (one thread; the program held to CPU 0 by
    // taskset) and on all this process may use.
    std::vector<double> dec[2], sig[2], whole[2], cip, touch, pio, ossl;
    const unsigned threads[2] = {1, usable_threads()};
    for (int r = 0; r < runs; r++) {
        for (int all = 0; all < 2; all++) {
            write_file(file, ct.data(), ct.size());
            dec[all].push_back(timed([&] {
                if (device_run(dir, decrypt_image, threads[all]) != 0) die("decrypt_file");
            }));
            write_file(file, ct.data(), ct.size());
            sig[all].push_back(timed([&] {
                if (device_run(dir, decrypt_image, threads[all], &list) != 0) die("decrypt_file, signed");
            }));
            if (program.empty()) continue;
            // As the program finds it without the verifier: with the trailer.
            write_file(flash, ct.data(), ct.size(), FLASH_TRAILER_LEN);
            const std::string run = (all ? "" : "taskset -c 0 ") + program + " -d 2>/dev/null";
            whole[all].push_back(timed([&] { if (system(run.c_str()) != 0) die("upgrade-decrypt"); }));
            struct stat st;
            if (stat(flash.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != len) die("upgrade-decrypt's result");
            unlink(flash.c_str());
        }
        cip.push_back(timed([&] { cipher_only(ct); }));
        write_file(file, ct.data(), ct.size());
        touch.push_back(timed([&] { touch_mapping(file, ct.size()); }));
        write_file(file, ct.data(), ct.size());
        pio.push_back(timed([&] { through_buffer(file, ct.size()); }));
        write_file(file, ct.data(), ct.size());
        ossl.push_back(timed([&] { if (system(openssl.c_str()) != 0) die("openssl enc -d"); }));
        unlink(copy.c_str());
    }
    unlink(file.c_str());
    const double mb = static_cast<double>(ct.size()) / 1e6;
    const double c = median(cip), floor = median(touch) + c, pfloor = median(pio) + c, o = median(ossl);
    double d[2], s[2], w[2];
    for (int all = 0; all < 2; all++) {
        d[all] = median(dec[all]);
        s[all] = median(sig[all]);
        w[all] = whole[all].empty() ? 0 : median(whole[all]);
    }
    auto rate = [mb](double t) { return t > 0 ? mb / t : 0.0; };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    printf("| %5zu MiB | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f "
           "| %5.2f | %5.2f | %5.2f | %5.2f | %5.2f | %5.2f |\n",
           mib, rate(d[0]), rate(d[1]), rate(s[0]), rate(s[1]), rate(w[0]), rate(w[1]), mb / c, mb / floor,
           mb / pfloor, mb / o, ratio(d[0], floor), ratio(d[0], d[1]), ratio(w[0], w[1]), ratio(o, w[1]),
           ratio(s[0], d[0]), ratio(s[1], d[1]));
}

// The tree as an unprivileged front end unpacks it: every entry another
// user's, so that a signed run takes each one.
static const uid_t FRONT_END = 65534;

void setup_tree(const std::string& dir, int files, int dirs, size_t size, int runs) {
    const std::vector<uint8_t> ct = ciphertext(size);
    const std::string root = dir + "/setup";
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(files));
    for (int i = 0; i < files; i++)
        paths.push_back(root + "/d" + std::to_string(i % dirs) + "/f" + std::to_string(i));
    auto lay_out = [&] {
        if (system(("rm -rf " + root).c_str()) != 0 || mkdir(root.c_str(), 0755) != 0) die("setup tree");
        for (int d = 0; d < dirs; d++) mkdir((root + "/d" + std::to_string(d)).c_str(), 0755);
        for (const auto& p : paths) write_file(p, ct.data(), ct.size());
        if (system(("chown -R " + std::to_string(FRONT_END) + " " + root).c_str()) != 0) die("chown");
    };
    // Its signed list, as the packager makes it.
    SignedList list;
    list[SETUP_DIR_NAME] = SignedFile{ENTRY_DIR, 0755, 0, {}, false, false};
    for (int d = 0; d < dirs; d++)
        list[SETUP_DIR_NAME "/d" + std::to_string(d)] = SignedFile{ENTRY_DIR, 0755, 0, {}, false, false};
    SignedFile file{ENTRY_FILE, 0644, ct.size(), {}, false, false};
    if (file_digest_of(ct.data(), ct.size(), file.digest) != 0) die("digest");
    for (const auto& p : paths) list[p.substr(dir.size() + 1)] = file;
    std::vector<double> walk, floor, sig;
    for (int r = 0; r < runs; r++) {
        // Signed and not in turns, so that neither always runs on a RAM disk
        // the other has just worn.
        for (int turn = 0; turn < 2; turn++) {
            lay_out();
            if ((r + turn) % 2 == 0) {
                walk.push_back(timed([&] { device_run(dir, decrypt_tree, usable_threads()); }));
                continue;
            }
            for (auto& [rel, entry] : list) entry.met = entry.verified = false;
            sig.push_back(timed([&] { device_run(dir, decrypt_tree, usable_threads(), &list); }));
            for (const auto& [rel, entry] : list)
                if (!entry.verified) die(("signed walk: " + rel).c_str());
        }
        lay_out();
        floor.push_back(timed([&] { for (const auto& p : paths) touch_mapping(p, ct.size()); }));
    }
    system(("rm -rf " + root).c_str());
    const double w = median(walk), f = median(floor), s = median(sig);
    printf("| %d files of %zu KiB in %d directories | %8.0f | %8.0f | %8.0f | %5.2f | %5.2f |\n", files,
           size >> 10, dirs, files / w, files / s, files / f, w / f, s / w);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench DIR [RUNS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int runs = argc > 2 ? static_cast<int>(strtol(argv[2], nullptr, 10)) : 5;
    const std::string program = argc > 3 ? argv[3] : "";
    if (runs < 1) {
        fprintf(stderr, "bench: RUNS must be a positive number\n");
        return 2;
    }
    if (build_package_key(&key) != 0) die("key");
    crypto_begin();
    printf("Flash image, MB/s (median of %d runs) on 1 CPU and on all %u; ratios of times\n\n", runs,
           usable_threads());
    printf("| image | decrypt_file 1 | decrypt_file all | signed 1 | signed all | program 1 | program all | cipher "
           "| mmap floor | pread floor | openssl enc -d | decrypt_file 1 vs floor | decrypt_file 1 vs all "
           "| program 1 vs all | program all's speed-up on openssl | signed vs unsigned, 1 | signed vs unsigned, all |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t mib : {64, 256, 1024}) flash_image(dir, mib, runs, program);
    printf("\nSetup tree, files/s (median of %d runs)\n\n", runs);
    printf("| tree | decrypt_tree | signed | floor loop | time vs floor | signed vs unsigned |\n"
           "|---|---|---|---|---|---|\n");
    setup_tree(dir, 10000, 100, 4096, runs);
    printf("\nSigned list checked, as a signed device does once: the ring read, the list's signature verified by\n"
           "the ring's last key, the list read (median of %d runs)\n\n", runs);
    key_ring_table(runs);
    crypto_end();
    return 0;
}
