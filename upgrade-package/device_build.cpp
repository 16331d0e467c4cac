// verify --device and key-id --device: what a device build of upgrade-decrypt
// trusts, from the ELF note its build wrote (cmake/device_note.cmake), read
// with libelf for every family the devices are (ARM, MIPS, either
// endianness, 32 or 64 bits).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>
#include <sstream>
#include <string>

#include "hex.h"
#include "package.h"

#ifdef UPGRADE_DEVICE_NOTES
#include <gelf.h>
#include <libelf.h>
#endif

namespace upgrade {

// Turns a device build into a DeviceBuild in two steps: find_note copies the note's bytes out of
// the ELF file, then parse_note splits them into fields and a key ring and cross-checks the two.
// key_fingerprint stands apart and reduces a package key and IV to a SHA-256 in hex, the form
// whose length parse_note expects in the package-key field. Without UPGRADE_DEVICE_NOTES, the
// reader is a stub that fails for every path.
static const char NOTE_SECTION[] = ".note.upgrade";
static const char NOTE_NAME[] = "upgrade";  // with its 0, as the note holds it
static const unsigned NOTE_TYPE = 1;
static const char NOTE_FORMAT[] = "format 1";

// Hashes a fixed label followed by the key and then the IV in hex, so changing the label or the
// order changes every fingerprint. Returns an empty string when the digest fails.
std::string key_fingerprint(const EncryptKey& key) {
    char hex[2 * (PACKAGE_KEY_LEN + PACKAGE_IV_LEN) + 1];
    hex_encode(key.key, PACKAGE_KEY_LEN, hex);
    hex_encode(key.iv, PACKAGE_IV_LEN, hex + 2 * PACKAGE_KEY_LEN);
    const std::string text = std::string("upgrade-decrypt package key ") + hex;
    OPENSSL_cleanse(hex, sizeof hex);
    uint8_t digest[DIGEST_LEN];
    const bool done = EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr) == 1;
    // The joined text holds the key in hex too, so it is wiped like the buffer, but only after the
    // digest has read it.
    OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
    return done ? hex_string(digest, DIGEST_LEN) : "";
}

#ifdef UPGRADE_DEVICE_NOTES

// The note's text: its fields a line each, then the ring in PEM.
static int parse_note(const char* path, const std::string& text, DeviceBuild* out) {
    const size_t pem = text.find("-----BEGIN");
    std::istringstream lines(text.substr(0, pem));
    std::string line;
    if (!std::getline(lines, line) || line != NOTE_FORMAT)
        return fail(path, ("a device note of another format (" + line.substr(0, 32) +
                           "); this upgrade-package reads " + NOTE_FORMAT)
                              .c_str());
    std::vector<std::string> ids;
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        // Splits at the first blank only: "signing-key ab12" gives "signing-key" and "ab12". A
        // line without a blank is all field with an empty value, and unknown fields are skipped.
        const std::string field = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (field == "package-key") out->key_fingerprint = value;
        else if (field == "compatible") out->compatible = value;
        else if (field == "min-version") out->min_version = value;
        else if (field == "signing-key") ids.push_back(value);
    }
    if (pem != std::string::npos && read_key_ring(text.data() + pem, text.size() - pem, &out->ring) != 0)
        return fail(path, "its device note's signing keys cannot be read");
    // The ids must match the ring in number and order, since they are compared index by index; no
    // ids with an empty ring also passes.
    bool held = out->key_fingerprint.size() == 2 * DIGEST_LEN && ids.size() == out->ring.size();
    for (size_t i = 0; held && i < ids.size(); i++) held = ids[i] == hex_string(out->ring[i].id, DIGEST_LEN);
    return held ? 0 : fail(path, "its device note does not hold together");
}

using ElfFile = std::unique_ptr<Elf, decltype(&elf_end)>;

// The desc of the note named "upgrade" in the section .note.upgrade; false
// when there is none.
static bool find_note(Elf* elf, std::string* text) {
    size_t names;
    if (elf_getshdrstrndx(elf, &names) != 0) return false;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr shdr;
        const char* name = gelf_getshdr(scn, &shdr) != nullptr ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
        if (shdr.sh_type != SHT_NOTE || name == nullptr || strcmp(name, NOTE_SECTION) != 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        GElf_Nhdr note;
        size_t name_at, desc_at;
        // gelf_getnote returns the offset of the next note, and 0 ends the loop.
        for (size_t at = 0; data != nullptr && (at = gelf_getnote(data, at, &note, &name_at, &desc_at)) != 0;) {
            const char* bytes = static_cast<const char*>(data->d_buf);
            if (note.n_type == NOTE_TYPE && note.n_namesz == sizeof NOTE_NAME &&
                memcmp(bytes + name_at, NOTE_NAME, sizeof NOTE_NAME) == 0) {
                // Copied by length, since the text must outlive the Elf handle that owns the data.
                text->assign(bytes + desc_at, note.n_descsz);
                return true;
            }
        }
    }
    return false;
}

int read_device_build(const char* path, DeviceBuild* out) {
    // libelf requires this call before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE) return fail(path, "libelf cannot read ELF files here");
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(path, "cannot read the device build", errno);
    std::string text;
    bool is_elf, found;
    {
        // The inner block ends the Elf handle before its descriptor is closed.
        ElfFile elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
        is_elf = elf && elf_kind(elf.get()) == ELF_K_ELF;
        found = is_elf && find_note(elf.get(), &text);
    }
    close(fd);
    if (!is_elf) return fail(path, "not an ELF program; --device takes a build of upgrade-decrypt");
    if (!found) return fail(path, "no device note: not a build of upgrade-decrypt, or one older than this tool");
    return parse_note(path, text, out);
}

#else

int read_device_build(const char* path, DeviceBuild*) {
    return fail(path, "this upgrade-package is built without libelf, which reads a device build");
}

#endif

}  // namespace upgrade
