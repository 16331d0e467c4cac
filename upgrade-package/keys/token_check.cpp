// What a token's URI names, asked of the module before the engine is: the
// engine answers every failure alike, and takes the first of several keys a
// URI matches. Here each failure is reported as what it is (no module, no
// token, no such token, the PIN, no such key), a URI matching more than one
// key is refused, and the PIN is tried once: a wrong one is never tried
// again, here or by the engine.
#include "keys/token.h"

#ifdef UPGRADE_TOKENS
#include <dlfcn.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "keys/keys.h"
#include "report/report.h"
#include "shown.h"

namespace upgrade {

// A fixed-width field of the token's, without its padding.
static std::string field(const unsigned char* text, size_t width) {
    while (width > 0 && text[width - 1] == ' ') width--;
    return std::string(reinterpret_cast<const char*>(text), width);
}

static const std::string* attribute(const TokenUri& uri, const char* name) {
    for (const auto& [n, value] : uri.attributes)
        if (n == name) return &value;
    return nullptr;
}

static bool token_matches(const TokenUri& uri, CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
    const std::pair<const char*, std::string> fields[] = {
        {"token", field(info.label, sizeof info.label)},
        {"manufacturer", field(info.manufacturerID, sizeof info.manufacturerID)},
        {"model", field(info.model, sizeof info.model)},
        {"serial", field(info.serialNumber, sizeof info.serialNumber)},
        {"slot-id", std::to_string(slot)},
    };
    for (const auto& [name, value] : fields) {
        const std::string* wanted = attribute(uri, name);
        if (wanted != nullptr && *wanted != value) return false;
    }
    return true;
}

// Why the PIN was refused, as far as the token says, and a blank at either
// end of it, which a PIN file's editor may have left (the PIN never shown).
static std::string pin_refused(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, const std::string& pin) {
    CK_TOKEN_INFO info;
    std::string refused = "the token refused the PIN";
    if (p11->C_GetTokenInfo(slot, &info) == CKR_OK) {
        if (info.flags & CKF_USER_PIN_LOCKED) refused += "; it is now locked";
        else if (info.flags & CKF_USER_PIN_FINAL_TRY) refused += "; 1 try is left";
        else if (info.flags & CKF_USER_PIN_COUNT_LOW) refused += "; the token says few tries are left";
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    if (!pin.empty() && (blank(pin.front()) || blank(pin.back())))
        refused += " (the PIN given begins or ends with a blank: one left in its file?)";
    return refused;
}

// The keys of the wanted class the URI's object and id name, in a session
// on `slot`, logged in with `pin` for a private key. The count, or -1 reported.
static long count_keys(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, const CK_TOKEN_INFO& info, const TokenUri& uri,
                       const std::string* pin, bool private_key, const char* shown_uri) {
    if (private_key && (info.flags & CKF_USER_PIN_LOCKED)) return fail_as(CODE_PIN, shown_uri, "the token's PIN is locked");
    CK_SESSION_HANDLE session;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return fail_as(CODE_TOKEN, shown_uri, "the token opens no session");
    long count = -1;
    CK_RV rv = CKR_OK;
    if (private_key && (info.flags & CKF_LOGIN_REQUIRED)) {
        if (pin == nullptr) {
            fail_as(CODE_PIN, shown_uri, "the token needs a PIN: give --sign-pass or the URI's pin-source");
            p11->C_CloseSession(session);
            return -1;
        }
        rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())),
                          pin->size());
        if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    }
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
        fail_as(CODE_PIN, shown_uri, pin_refused(p11, slot, *pin).c_str());
    } else if (rv == CKR_PIN_LOCKED) {
        fail_as(CODE_PIN, shown_uri, "the token's PIN is locked");
    } else if (rv != CKR_OK) {
        fail_as(CODE_TOKEN, shown_uri, ("the token refused the login (PKCS#11 error " + std::to_string(rv) + ")").c_str());
    } else {
        CK_OBJECT_CLASS wanted = private_key ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
        std::vector<CK_ATTRIBUTE> match = {{CKA_CLASS, &wanted, sizeof wanted}};
        const std::string* label = attribute(uri, "object");
        const std::string* id = attribute(uri, "id");
        if (label != nullptr) match.push_back({CKA_LABEL, const_cast<char*>(label->data()), label->size()});
        if (id != nullptr) match.push_back({CKA_ID, const_cast<char*>(id->data()), id->size()});
        if (p11->C_FindObjectsInit(session, match.data(), match.size()) == CKR_OK) {
            CK_OBJECT_HANDLE found[16];
            CK_ULONG n = 0;
            for (count = 0; p11->C_FindObjects(session, found, 16, &n) == CKR_OK && n > 0;)
                count += static_cast<long>(n);
            p11->C_FindObjectsFinal(session);
        }
        if (count < 0) fail_as(CODE_TOKEN, shown_uri, "the token cannot be searched for its keys");
        if (private_key && (info.flags & CKF_LOGIN_REQUIRED)) p11->C_Logout(session);
    }
    p11->C_CloseSession(session);
    return count;
}

// Every matching token's keys, counted. The count, or -1 reported.
static long keys_named(CK_FUNCTION_LIST* p11, const std::string& module, const TokenUri& uri, const std::string* pin,
                       bool private_key, const char* shown_uri) {
    CK_ULONG n = 0;
    if (p11->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return fail_as(CODE_TOKEN, shown_uri, "the module lists no slots");
    std::vector<CK_SLOT_ID> slots(n);
    if (n > 0 && p11->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK)
        return fail_as(CODE_TOKEN, shown_uri, "the module lists no slots");
    slots.resize(n);
    if (slots.empty()) {
        const bool proxy = module.find("p11-kit-proxy") != std::string::npos;
        return fail_as(CODE_TOKEN, shown_uri, proxy ? "no token: p11-kit's proxy has no module registered (p11-kit list-modules)"
                                                    : ("no token in the module " + shown(module.c_str())).c_str());
    }
    // Before any login, which spends a try of the PIN: the tokens that show
    // a public key the URI names (a token shows its public objects to
    // anyone). More than one, and the URI names no one key, a private or a
    // public one.
    std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> matching;
    std::string serials, first_label;
    bool labels_repeat = false;
    long showing = 0;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        // A slot's token not yet initialized (SoftHSM2 keeps a free one) holds nothing.
        if (p11->C_GetTokenInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED) ||
            !token_matches(uri, slot, info))
            continue;
        matching.emplace_back(slot, info);
        if (count_keys(p11, slot, info, uri, nullptr, false, shown_uri) <= 0) continue;
        const std::string label = field(info.label, sizeof info.label);
        labels_repeat |= showing > 0 && label == first_label;
        if (showing++ == 0) first_label = label;
        serials += (serials.empty() ? "serial " : ", serial ") + field(info.serialNumber, sizeof info.serialNumber);
    }
    if (showing > 1)
        return fail_as(CODE_TOKEN, shown_uri, ("the URI matches keys on " + std::to_string(showing) + " tokens (" + serials +
                                               "): name one by " + (labels_repeat ? "serial=" : "token= or serial=") +
                                               "; no PIN was tried")
                                                  .c_str());
    long total = 0;
    for (const auto& [slot, info] : matching) {
        const long count = count_keys(p11, slot, info, uri, pin, private_key, shown_uri);
        if (count < 0) return -1;
        total += count;
    }
    if (matching.empty()) return fail_as(CODE_TOKEN, shown_uri, "no such token in the module");
    return total;
}

using Library = std::unique_ptr<void, int (*)(void*)>;

int check_token(const std::string& module, const TokenUri& uri, const std::string* pin, bool private_key,
                const char* shown_uri) {
    // Not RTLD_GLOBAL: the engine loads it again, on its own terms.
    Library lib(dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL), dlclose);
    const std::string cannot = "cannot load the PKCS#11 module " + shown(module.c_str()) + ": ";
    if (!lib) {
        // The loader's reason, without the path it begins with.
        const char* said = dlerror();
        std::string why = said != nullptr ? said : "";
        if (why.compare(0, module.size() + 2, module + ": ") == 0) why.erase(0, module.size() + 2);
        tell_failure_as(CODE_MODULE, cannot + (why.empty() ? "the loader gives no reason" : why));
        return -1;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib.get(), "C_GetFunctionList"));
    CK_FUNCTION_LIST* p11 = nullptr;
    if (get == nullptr || get(&p11) != CKR_OK || p11 == nullptr) {
        tell_failure_as(CODE_MODULE, cannot + "it has no PKCS#11 functions");
        return -1;
    }
    const CK_RV init = p11->C_Initialize(nullptr);
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return fail_as(CODE_MODULE, shown(module.c_str()).c_str(),
                       ("cannot start the PKCS#11 module (PKCS#11 error " + std::to_string(init) + ")").c_str());
    const long count = keys_named(p11, module, uri, pin, private_key, shown_uri);
    // Finalized for the engine, which initializes it anew.
    if (init == CKR_OK) p11->C_Finalize(nullptr);
    const char* kind = private_key ? "private key" : "public key";
    if (count == 0) return fail_as(CODE_TOKEN, shown_uri, (std::string("no such ") + kind + " in the token").c_str());
    if (count > 1)
        return fail_as(CODE_TOKEN, shown_uri, ("the URI matches " + std::to_string(count) + " " + kind +
                                               "s; name one by its object= or id=")
                                                  .c_str());
    return count < 0 ? -1 : 0;
}

}  // namespace upgrade

#endif
