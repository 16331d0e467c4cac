// verify --device and key-id --device: what a device build of upgrade-decrypt
// trusts, from the ELF note its build wrote (cmake/device_note.cmake), read
// with libelf for every family the devices are (ARM, MIPS, either
// endianness, 32 or 64 bits).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>
#include <sstream>
#include <string>

#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"

#ifdef UPGRADE_DEVICE_NOTES
#include <gelf.h>
#include <libelf.h>
#endif

namespace upgrade {

static const char NOTE_SECTION[] = ".note.upgrade";
static const char NOTE_NAME[] = "upgrade";  // with its 0, as the note holds it
static const unsigned NOTE_TYPE = 1;
static const unsigned NOTE_FORMAT_NUMBER = 1;
static const char NOTE_FORMAT[] = "format 1";

std::string key_fingerprint(const EncryptKey& key) {
    char hex[2 * (PACKAGE_KEY_LEN + PACKAGE_IV_LEN) + 1];
    hex_encode(key.key, PACKAGE_KEY_LEN, hex);
    hex_encode(key.iv, PACKAGE_IV_LEN, hex + 2 * PACKAGE_KEY_LEN);
    const std::string text = std::string("upgrade-decrypt package key ") + hex;
    OPENSSL_cleanse(hex, sizeof hex);
    uint8_t digest[SHA256_LEN];
    const bool done = EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
    return done ? hex_string(digest, SHA256_LEN) : "";
}

#ifdef UPGRADE_DEVICE_NOTES

// The note's text: its fields a line each ("name value"; a value holds no
// blank and no line end), then the ring in PEM from the first line that
// begins one.
static int parse_note(const char* path, const std::string& text, DeviceBuild* out) {
    size_t pem = 0;
    while (pem < text.size() && text.compare(pem, 10, "-----BEGIN") != 0) {
        const size_t end = text.find('\n', pem);
        pem = end == std::string::npos ? end : end + 1;
    }
    if (pem >= text.size()) pem = std::string::npos;
    std::istringstream lines(text.substr(0, pem));
    std::string line;
    if (!std::getline(lines, line) || line != NOTE_FORMAT)
        return fail_as(CODE_DEVICE, path, ("a device note of another format (" + line.substr(0, 32) +
                                           "); this upgrade-package reads " + NOTE_FORMAT)
                                              .c_str());
    out->note_format = NOTE_FORMAT_NUMBER;
    std::vector<std::string> ids;
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        const std::string field = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (field == "package-key") out->key_fingerprint = value;
        else if (field == "compatible") out->compatible = value;
        else if (field == "min-version") out->min_version = value;
        else if (field == "signing-key") ids.push_back(value);
    }
    if (pem != std::string::npos && read_key_ring(text.data() + pem, text.size() - pem, &out->ring) != 0)
        return fail_as(CODE_DEVICE, path, "its device note's signing keys cannot be read");
    bool held = out->key_fingerprint.size() == 2 * SHA256_LEN && ids.size() == out->ring.size();
    for (size_t i = 0; held && i < ids.size(); i++) held = ids[i] == hex_string(out->ring[i].id, KEY_ID_LEN);
    return held ? 0 : fail_as(CODE_DEVICE, path, "its device note does not hold together");
}

using ElfFile = std::unique_ptr<Elf, decltype(&elf_end)>;

// The desc of the note named "upgrade", of its type, among the notes in data.
static bool note_in(Elf_Data* data, std::string* text) {
    GElf_Nhdr note;
    size_t name_at, desc_at;
    for (size_t at = 0; data != nullptr && (at = gelf_getnote(data, at, &note, &name_at, &desc_at)) != 0;) {
        const char* bytes = static_cast<const char*>(data->d_buf);
        if (note.n_type == NOTE_TYPE && note.n_namesz == sizeof NOTE_NAME &&
            memcmp(bytes + name_at, NOTE_NAME, sizeof NOTE_NAME) == 0) {
            text->assign(bytes + desc_at, note.n_descsz);
            return true;
        }
    }
    return false;
}

// The note, as readelf -n finds it: in the section .note.upgrade, else in a
// PT_NOTE segment, where it stays when an SDK strips the section headers.
static bool find_note(Elf* elf, std::string* text) {
    size_t names;
    if (elf_getshdrstrndx(elf, &names) == 0) {
        for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
            GElf_Shdr shdr;
            const char* name = gelf_getshdr(scn, &shdr) != nullptr ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
            if (shdr.sh_type == SHT_NOTE && name != nullptr && strcmp(name, NOTE_SECTION) == 0 &&
                note_in(elf_getdata(scn, nullptr), text))
                return true;
        }
    }
    size_t segments;
    if (elf_getphdrnum(elf, &segments) != 0) return false;
    for (size_t i = 0; i < segments; i++) {
        GElf_Phdr phdr;
        if (gelf_getphdr(elf, static_cast<int>(i), &phdr) != nullptr && phdr.p_type == PT_NOTE &&
            note_in(elf_getdata_rawchunk(elf, static_cast<off_t>(phdr.p_offset), phdr.p_filesz, ELF_T_NHDR), text))
            return true;
    }
    return false;
}

// Larger than any build of upgrade-decrypt, or announcing more sections or
// segments than one has: refused before libelf sets up what it announces.
static const off_t BUILD_MAX = off_t{64} << 20;
static const unsigned SECTIONS_MAX = 1024, SEGMENTS_MAX = 64;

static unsigned header_u16(const unsigned char* h, size_t at, bool big) {
    return big ? h[at] << 8 | h[at + 1] : h[at + 1] << 8 | h[at];
}

// The machine the ELF header names, its class and byte order, as info
// prints them.
static std::string family_of(const unsigned char* h) {
    const bool big = h[EI_DATA] == ELFDATA2MSB;
    const unsigned machine = header_u16(h, 18, big);
    const char* name = machine == EM_ARM       ? "ARM"
                       : machine == EM_AARCH64 ? "AArch64"
                       : machine == EM_MIPS    ? "MIPS"
                       : machine == EM_X86_64  ? "x86-64"
                       : machine == EM_386     ? "x86"
                                               : nullptr;
    return (name != nullptr ? std::string(name) : "machine " + std::to_string(machine)) +
           (h[EI_CLASS] == ELFCLASS64 ? ", 64-bit" : ", 32-bit") + (big ? ", big-endian" : ", little-endian");
}

// "" when the file may be a device build, with the family its ELF header
// names in *family; else why not. The ELF header's counts, at their places for its class and byte order; 0 sections with a
// section table, or PN_XNUM segments, is extended numbering: tens of
// thousands.
static std::string check_header(int fd, std::string* family) {
    struct stat st;
    unsigned char h[64] = {};
    if (fstat(fd, &st) != 0 || st.st_size > BUILD_MAX) return "larger than any build of upgrade-decrypt";
    if (pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || memcmp(h, ELFMAG, SELFMAG) != 0) return "";
    *family = family_of(h);
    const bool wide = h[EI_CLASS] == ELFCLASS64, big = h[EI_DATA] == ELFDATA2MSB;
    const unsigned segments = header_u16(h, wide ? 56 : 44, big), sections = header_u16(h, wide ? 60 : 48, big);
    const bool table = wide ? memcmp(h + 40, "\0\0\0\0\0\0\0\0", 8) != 0 : memcmp(h + 32, "\0\0\0\0", 4) != 0;
    if (sections > SECTIONS_MAX || (sections == 0 && table) || segments > SEGMENTS_MAX)
        return "announces more sections or segments than any build of upgrade-decrypt has";
    return "";
}

int read_device_build(const char* path, DeviceBuild* out) {
    if (elf_version(EV_CURRENT) == EV_NONE) return fail_as(CODE_DEVICE, path, "libelf cannot read ELF files here");
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail_as(CODE_DEVICE, path, "cannot read the device build", errno);
    const std::string large = check_header(fd, &out->family);
    if (!large.empty()) {
        close(fd);
        return fail_as(CODE_DEVICE, path, (large + "; --device takes a build of upgrade-decrypt").c_str());
    }
    std::string text;
    bool is_elf, found;
    {
        ElfFile elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
        is_elf = elf && elf_kind(elf.get()) == ELF_K_ELF;
        found = is_elf && find_note(elf.get(), &text);
    }
    close(fd);
    if (!is_elf) return fail_as(CODE_DEVICE, path, "not an ELF program; --device takes a build of upgrade-decrypt");
    if (!found) return fail_as(CODE_DEVICE, path, "no device note: not a build of upgrade-decrypt, or one older than this tool");
    return parse_note(path, text, out);
}

#else

int read_device_build(const char* path, DeviceBuild*) {
    return fail_as(CODE_DEVICE, path, "this upgrade-package is built without libelf, which reads a device build");
}

#endif

}  // namespace upgrade
