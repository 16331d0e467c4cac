#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "files/files.h"
#include "hex.h"
#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"
#include "verbs/verbs.h"

namespace upgrade {

// A signature made elsewhere (a key service, a token on another machine, a
// release step run by other people): sign writes the exact bytes it will
// cover, and later attaches what came back, once it verifies over those
// bytes and the package is still what they say.

int write_to_be_signed(const SignedList& list, const SignOptions& opts, Report* report) {
    const TrustedKey& signer = (*opts.ring)[0];
    const std::string text = signed_list_text(list, list_head(signer.id, opts.pack.compatible, opts.pack.version));
    // Room for the longest signature, so that what comes back always fits.
    std::string whole = text;
    if (add_signature(&whole, std::vector<uint8_t>(ECDSA_P256_SIG_MAX), opts.to_be_signed) != 0) return -1;
    uint8_t digest[LIST_DIGEST_LEN];
    unsigned len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        return fail_as(CODE_HOST, opts.to_be_signed, "cannot take its SHA-256");
    std::string dir = opts.to_be_signed, base = opts.to_be_signed;
    const int dir_fd = open(dirname(&dir[0]), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail_as(CODE_OUTPUT, opts.to_be_signed, "cannot create", errno);
    const char* name = basename(&base[0]);
    int result = write_whole(dir_fd, name, opts.to_be_signed, text, false);
    // As sha256sum prints it: sha256sum -c checks the file later. FILE is
    // left only with its digest shown: a run that lost it is run again.
    if (result == 0 && report->json) {
        report->doc.update(list_said(signer.id, opts.pack.compatible, opts.pack.version));
        report->doc["to_be_signed"] = opts.to_be_signed;
        report->doc["sha256"] = hex_string(digest, sizeof digest);
    } else if (result == 0) {
        printf("%s  %s\n", hex_string(digest, sizeof digest).c_str(), opts.to_be_signed);
        if (fflush(stdout) != 0 || ferror(stdout)) {
            unlinkat(dir_fd, name, 0);
            result = fail_as(CODE_OUTPUT, opts.to_be_signed, "its SHA-256 could not be written to standard output; removed");
        }
    }
    close(dir_fd);
    return result;
}

// What the command line says the package is, FILE must say too: FILE may
// have been rewritten between the two steps.
static int held_to_words(const SignOptions& opts) {
    const ListTarget& t = opts.signed_target;
    const auto differs = [](const std::string& said, const std::string& found) {
        return !said.empty() && said != found;
    };
    if (!differs(opts.pack.compatible, t.compatible) && !differs(opts.pack.version, t.version)) return 0;
    return fail_as(CODE_SIGNATURE, opts.to_be_signed, ("says compatible " + (t.compatible.empty() ? "none" : t.compatible) +
                                                        " and version " + (t.version.empty() ? "none" : t.version) +
                                                        ", not what the command line says")
                                                           .c_str());
}

void tell_attached(const SignOptions& opts, Report* report) {
    const ListTarget& t = opts.signed_target;
    uint8_t digest[LIST_DIGEST_LEN];
    const std::string tbs = opts.attached.substr(0, opts.attached.rfind("signature "));
    if (EVP_Digest(tbs.data(), tbs.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) return;
    if (report->json) {
        report->doc.update(list_said(t.key_id, t.compatible, t.version));
        report->doc["to_be_signed"] = opts.to_be_signed;
        report->doc["sha256"] = hex_string(digest, sizeof digest);
        report->doc["signature"] = opts.raw_signature ? "raw_rs" : "der";
        return;
    }
    printf("attached: %s, %s signature, %s  %s\n", list_words(t.key_id, t.compatible, t.version).c_str(),
           opts.raw_signature ? "raw r||s" : "DER", hex_string(digest, sizeof digest).c_str(),
           shown(opts.to_be_signed).c_str());
}

// PKCS#11's C_Sign gives an ECDSA signature as r and s, 32 bytes each, big
// endian, and several key services offer that form: the list holds DER.
static int raw_to_der(const uint8_t raw[2 * 32], std::vector<uint8_t>* der) {
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    bool set = sig && r != nullptr && s != nullptr;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
    if (set) {
        BN_free(sig->r);
        BN_free(sig->s);
        sig->r = r;
        sig->s = s;
    }
#else
    set = set && ECDSA_SIG_set0(sig.get(), r, s) == 1;
#endif
    if (!set) {
        BN_free(r);
        BN_free(s);
        return -1;
    }
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return -1;
    der->resize(static_cast<size_t>(len));
    uint8_t* out = der->data();
    return i2d_ECDSA_SIG(sig.get(), &out) == len ? 0 : -1;
}

int read_detached(SignOptions* opts) {
    std::string tbs(SIGNED_LIST_MAX + 1, '\0');
    uint8_t sig[ECDSA_P256_SIG_MAX + 1];
    size_t tbs_len = 0, sig_len = 0;
    if (read_small_file_now(opts->to_be_signed, &tbs[0], tbs.size(), "cannot read the bytes to be signed",
                            &tbs_len) != 0 ||
        read_small_file_now(opts->signature, reinterpret_cast<char*>(sig), sizeof sig, "cannot read the signature",
                            &sig_len) != 0)
        return -1;
    // DER as openssl writes it, else r and s as a token gives them.
    std::vector<uint8_t> der(sig, sig + sig_len);
    opts->raw_signature = !is_der_signature(sig, sig_len);
    if (opts->raw_signature && (sig_len != 64 || raw_to_der(sig, &der) != 0))
        return fail_as(CODE_SIGNATURE, opts->signature, "neither a DER-encoded ECDSA P-256 signature (as openssl dgst -sha256 -sign "
                                                        "writes one) nor r and s of 32 bytes each (as a token's C_Sign gives them)");
    if (tbs_len + 2 * ECDSA_P256_SIG_MAX + sizeof "signature \n" > SIGNED_LIST_MAX)
        return fail_as(CODE_SIGNATURE, opts->to_be_signed, "too large for bytes to be signed");
    tbs.resize(tbs_len);
    std::string whole = tbs;
    add_signature(&whole, der, opts->to_be_signed);
    ListFault why;
    if (parse_signed_list(whole.data(), whole.size(), *opts->ring, &opts->signed_list, &opts->signed_target, &why) ==
        0) {
        opts->attached = whole;
        return held_to_words(*opts);
    }
    switch (why) {
    case LIST_FORGED:
        return fail_as(CODE_SIGNATURE, opts->signature, ("a wrong signature: it does not verify over " + shown(opts->to_be_signed) +
                                                         " with the key that file names")
                                                            .c_str());
    case LIST_UNKNOWN_KEY:
        return fail_as(CODE_SIGNATURE, opts->to_be_signed, ("made for key " + hex_string(opts->signed_target.key_id, KEY_ID_LEN) +
                                                            ", which " + shown(opts->pubkey) + " does not hold")
                                                               .c_str());
    default: return fail_as(CODE_SIGNATURE, opts->to_be_signed, "not bytes to be signed as sign --to-be-signed writes them");
    }
}

int still_as_signed(const SignedList& list, const SignOptions& opts, const char* pkg) {
    const ListTarget& t = opts.signed_target;
    const std::string now = signed_list_text(list, list_head(t.key_id, t.compatible, t.version));
    if (opts.attached.compare(0, now.size(), now) == 0 && opts.attached.compare(now.size(), 10, "signature ") == 0)
        return 0;
    // The first entry that differs, in the list's order, names the change.
    std::string first;
    for (const auto& [rel, file] : opts.signed_list) {
        const auto found = list.find(rel);
        if (found == list.end() || signed_line(rel, found->second) != signed_line(rel, file)) {
            first = rel;
            break;
        }
    }
    for (const auto& [rel, file] : list)
        if (opts.signed_list.count(rel) == 0 && (first.empty() || rel < first)) first = rel;
    const std::string what = first.empty() ? std::string("it") : shown(first.c_str());
    return fail_as(CODE_STALE, pkg, ("a stale package: " + what + " changed since " + shown(opts.to_be_signed) +
                                     " was written; nothing written, make the bytes to be signed again")
                                        .c_str());
}

}  // namespace upgrade
