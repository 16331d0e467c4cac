// Keys that never leave a hardware token or HSM, reached through PKCS#11 by
// libp11's engine for libcrypto (Debian: libengine-pkcs11-openssl), named
// by RFC 7512 URIs. A tool built without it (token.h) says so when given a
// URI.
#define OPENSSL_SUPPRESS_DEPRECATED  // the engine interface is what libp11 serves
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>

#include <memory>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "keys/token.h"
#include "report/report.h"
#include "shown.h"

#ifdef UPGRADE_TOKENS
#include <openssl/engine.h>
#include <openssl/ui.h>
#endif

#ifndef DEFAULT_PKCS11_MODULE
#define DEFAULT_PKCS11_MODULE "p11-kit-proxy.so"
#endif

namespace upgrade {

static const char SCHEME[] = "pkcs11:";

bool is_token_uri(const char* key) {
    return strncmp(key, SCHEME, sizeof SCHEME - 1) == 0;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A URI's %XX escapes undone. 0, or -1 for a broken escape or a NUL.
static int percent_decode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        const int hi = i + 2 < in.size() ? hex_value(in[i + 1]) : -1, lo = hi >= 0 ? hex_value(in[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) return -1;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return 0;
}

// One attribute of the URI: its name with %XX undone and in lower case, as
// libp11 and the RFC compare it, and its raw text.
struct UriAttribute {
    std::string name, raw;
};

// The attributes of `part`, split at `sep`. 0, or -1 for a broken escape.
static int split_attributes(const std::string& part, char sep, std::vector<UriAttribute>* out) {
    for (size_t at = 0; at < part.size();) {
        size_t end = part.find(sep, at);
        if (end == std::string::npos) end = part.size();
        const std::string raw = part.substr(at, end - at);
        std::string name;
        if (percent_decode(raw.substr(0, raw.find('=')), &name) != 0) return -1;
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out->push_back({name, raw});
        at = end + 1;
    }
    return 0;
}

// A PIN is never shown: it is the secret itself. Nor is any other value but
// the token's and the object's: what else a URI holds is not this tool's to
// print.
static bool refused_unshown(const std::vector<UriAttribute>& path, const std::vector<UriAttribute>& query) {
    for (const auto* part : {&path, &query}) {
        for (size_t i = 0; i < part->size(); i++) {
            if ((*part)[i].name == "pin-value") {
                tell_failure_as(CODE_PIN, "a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source");
                return true;
            }
            for (size_t j = 0; j < i; j++)
                if ((*part)[j].name == (*part)[i].name) {
                    tell_failure_as(CODE_TOKEN, "the token's URI names " + shown((*part)[i].name.c_str()) +
                                    " twice; give each attribute once");
                    return true;
                }
        }
    }
    return false;
}

std::string uri_for_messages(const char* key) {
    if (!is_token_uri(key)) return key;
    const std::string text = key;
    std::vector<UriAttribute> path;
    std::string shown_uri = SCHEME;
    if (split_attributes(text.substr(sizeof SCHEME - 1, text.find('?') - (sizeof SCHEME - 1)), ';', &path) == 0)
        for (const UriAttribute& a : path)
            if (a.name == "token" || a.name == "serial" || a.name == "object" || a.name == "id")
                shown_uri += (shown_uri.size() > sizeof SCHEME - 1 ? ";" : "") + a.raw;
    return shown_uri;
}

int parse_token_uri(const char* uri, TokenUri* out) {
    const std::string text = uri;
    const size_t query = text.find('?');
    out->path = text.substr(0, query);
    out->module.clear();
    out->pin_source.clear();
    out->attributes.clear();
    std::vector<UriAttribute> path, attrs;
    if (text.find("pin-value") != std::string::npos) {
        tell_failure_as(CODE_PIN, "a PIN in the URI shows in every user's ps; give --sign-pass or the URI's pin-source");
        return -1;
    }
    // A name that does not decode may be the PIN's: refused unshown too.
    if (split_attributes(out->path.substr(sizeof SCHEME - 1), ';', &path) != 0 ||
        (query != std::string::npos && split_attributes(text.substr(query + 1), '&', &attrs) != 0)) {
        tell_failure_as(CODE_TOKEN, "the token's URI has a broken %XX escape in an attribute's name");
        return -1;
    }
    if (refused_unshown(path, attrs)) return -1;
    const std::string shown_uri = uri_for_messages(uri);
    // What the engine honours, and so what the token is asked for.
    static const char* const TAKEN[] = {"token", "manufacturer", "model", "serial", "object", "id", "type"};
    for (const UriAttribute& a : path) {
        bool taken = false;
        for (const char* name : TAKEN) taken = taken || a.name == name;
        const size_t eq = a.raw.find('=');
        std::string value;
        if (!taken)
            return fail_as(CODE_TOKEN, shown_uri.c_str(), ("the URI's attribute " + shown(a.name.c_str()) +
                                                           " is not taken here (token, manufacturer, model, serial, object, id and "
                                                           "type are)")
                                                              .c_str());
        if (eq == std::string::npos || percent_decode(a.raw.substr(eq + 1), &value) != 0)
            return fail_as(CODE_TOKEN, shown_uri.c_str(), ("the URI's attribute " + shown(a.name.c_str()) + " has no value").c_str());
        out->attributes.push_back({a.name, value});
    }
    for (const UriAttribute& a : attrs) {
        const size_t eq = a.raw.find('=');
        std::string value;
        if (eq == std::string::npos || percent_decode(a.raw.substr(eq + 1), &value) != 0 || value.empty())
            return fail_as(CODE_TOKEN, shown_uri.c_str(),
                           ("the URI's query attribute " + shown(a.name.c_str()) + " has no value").c_str());
        if (a.name == "module-path") {
            out->module = value;
        } else if (a.name == "pin-source") {
            // RFC 7512: a file: URI or a path.
            out->pin_source = value.compare(0, 5, "file:") == 0 ? value.substr(5) : value;
        } else {
            return fail_as(CODE_TOKEN, shown_uri.c_str(), ("the URI's query attribute " + shown(a.name.c_str()) +
                                                           " is not taken here (module-path and pin-source are)")
                                                              .c_str());
        }
    }
    return 0;
}

#ifdef UPGRADE_TOKENS

// The engine, loaded once for the process and released after every key of
// it: libp11 keeps the module's session for their signatures. Not from an
// exit handler: by then the module's own destructors may have run.
static ENGINE* engine;

void release_tokens() {
    if (engine == nullptr) return;
    ENGINE_finish(engine);
    ENGINE_free(engine);
    engine = nullptr;
}

static int open_engine(const char* uri, const std::string& module, const std::string* pin) {
    ENGINE_load_builtin_engines();
    engine = ENGINE_by_id("pkcs11");
    if (engine == nullptr) {
        ERR_clear_error();
        return fail_as(CODE_TOKEN, uri_for_messages(uri).c_str(), "no PKCS#11 engine for libcrypto (Debian: libengine-pkcs11-openssl)");
    }
    // QUIET: libp11 otherwise prints its own lines; ours is the one line.
    const bool set = ENGINE_ctrl_cmd_string(engine, "QUIET", nullptr, 0) == 1 &&
                     ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", module.c_str(), 0) == 1 &&
                     (pin == nullptr || ENGINE_ctrl_cmd_string(engine, "PIN", pin->c_str(), 0) == 1) &&
                     ENGINE_init(engine) == 1;
    ERR_clear_error();
    if (!set) {
        ENGINE_free(engine);
        engine = nullptr;
        return fail_as(CODE_MODULE, uri_for_messages(uri).c_str(), ("cannot load the PKCS#11 module " + shown(module.c_str())).c_str());
    }
    return 0;
}

PrivateKey read_token_key(const char* uri, const std::string* pin, const char* module, bool public_half) {
    PrivateKey key(nullptr, EVP_PKEY_free);
    TokenUri parsed;
    if (parse_token_uri(uri, &parsed) != 0) return key;
    // The URI's module first, then the option, the environment, p11-kit.
    std::string given = parsed.module, use;
    const char* env = getenv("PKCS11_MODULE_PATH");
    if (given.empty()) given = module != nullptr ? module : env != nullptr && *env ? env : DEFAULT_PKCS11_MODULE;
    if (module_path(given, &use) != 0) return key;
    std::string from_source;
    if (pin == nullptr && !parsed.pin_source.empty()) {
        if (read_passphrase(("file:" + parsed.pin_source).c_str(), &from_source) != 0) return key;
        pin = &from_source;
    }
    std::string asked;
    if (pin == nullptr && !public_half && isatty(STDIN_FILENO)) {
        if (ask_secret(("PIN for " + shown(uri_for_messages(uri).c_str()) + ": ").c_str(), &asked) != 0) return key;
        pin = &asked;
    }
    const std::string shown_uri = uri_for_messages(uri);
    const int opened =
        check_token(use, parsed, pin, !public_half, shown_uri.c_str()) == 0 ? open_engine(uri, use, pin) : -1;
    OPENSSL_cleanse(&from_source[0], from_source.size());
    OPENSSL_cleanse(&asked[0], asked.size());
    if (opened != 0) return key;
    // The PIN was asked for above, if at all: libp11's own prompt is never
    // shown, whatever the terminal.
    std::unique_ptr<UI_METHOD, decltype(&UI_destroy_method)> no_prompt(UI_create_method("no PIN prompt"),
                                                                      UI_destroy_method);
    if (no_prompt) UI_method_set_reader(no_prompt.get(), [](UI*, UI_STRING*) { return -1; });
    key.reset(public_half ? ENGINE_load_public_key(engine, parsed.path.c_str(), no_prompt.get(), nullptr)
                          : ENGINE_load_private_key(engine, parsed.path.c_str(), no_prompt.get(), nullptr));
    ERR_clear_error();
    if (!key)
        fail_as(CODE_TOKEN, uri_for_messages(uri).c_str(), public_half ? "no such key in the token"
                                             : "cannot use the token's key: no such key, a wrong PIN, or a PIN is needed "
                                               "(--sign-pass or the URI's pin-source)");
    return key;
}

#else

void release_tokens() {}

PrivateKey read_token_key(const char* uri, const std::string*, const char*, bool) {
    // The URI read first: one with a PIN in it is refused, unshown.
    TokenUri parsed;
    if (parse_token_uri(uri, &parsed) == 0)
        fail_as(CODE_TOKEN, uri_for_messages(uri).c_str(), "this upgrade-package is built without token support (that needs "
                                                           "libcrypto 3 with engines and p11-kit's PKCS#11 header); use such a "
                                                           "build, or sign elsewhere with --to-be-signed");
    return PrivateKey(nullptr, EVP_PKEY_free);
}

#endif

}  // namespace upgrade
