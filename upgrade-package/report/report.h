// What one verb reports. Every failure of the tool goes through here: a line
// on standard error, and under --json into the verb's one document too,
// which the verb fills as it works and main prints once, whatever happened.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tool.h"

namespace upgrade {

using Json = nlohmann::json;

// The shape of every document: raised when a field changes its meaning or
// goes (the schemas in upgrade-package/schemas/ say what each holds).
const int REPORT_FORMAT = 1;

// The stable codes of the tool's failures outside the walk's findings, the
// document's `code`: a pipeline branches on them, not on the words. A code
// never changes its meaning once released; common.schema.json lists them.
inline constexpr const char CODE_USAGE[] = "usage";            // the command line
inline constexpr const char CODE_PATH[] = "path";              // a path it names: missing, of a wrong kind, in the way
inline constexpr const char CODE_KEY[] = "key";                // a package key file, a signing or public key, a ring
inline constexpr const char CODE_PASSPHRASE[] = "passphrase";  // --sign-pass's source, or a key it does not open
inline constexpr const char CODE_TOKEN[] = "token";            // no such token or key in it, or more than one
inline constexpr const char CODE_PIN[] = "pin";                // the token's PIN: wrong, locked, or not to be had
inline constexpr const char CODE_MODULE[] = "module";          // a PKCS#11 module refused or not loaded
inline constexpr const char CODE_DEVICE[] = "device";          // --device's build: unreadable, or none
inline constexpr const char CODE_SIGNATURE[] = "signature";    // a detached signature, or the bytes it covers
inline constexpr const char CODE_STALE[] = "stale";            // the package changed since its bytes were signed
inline constexpr const char CODE_LIST[] = "list";              // a package's signed list that cannot be read
inline constexpr const char CODE_PACKAGE[] = "package";        // the package: its shape, or the walk's findings
inline constexpr const char CODE_OUTPUT[] = "output";          // OUT, FILE or package.sig not made or written
inline constexpr const char CODE_HOST[] = "host";              // this host: a read, the crypto library, memory

struct Report {
    bool json = false;
    const char* verb = nullptr;     // null: no document; "": --json with no verb it knows
    const char* package = nullptr;  // as the command line names it, once read
    std::string error;              // the last failure reported outside the walk's findings
    const char* code = nullptr;     // its code
    // The code of a failure reported without one of its own: what the verb
    // is doing (report_stage).
    const char* stage = CODE_USAGE;
    Json doc;                       // the verb's document; null until its work made one
    bool walked = false;            // the walk began: its lists below are the document's
    // The walk's findings, by path under the package: what would be
    // decrypted, what would not and why, what holds only on this host.
    Json decrypted = Json::array();
    Json not_decrypted = Json::array();
    Json warnings = Json::array();
};

// A compatible name or a version as a document holds it: null when none is said.
Json list_word(const std::string& word);
// What a signed list says of itself, as the document's signing_key,
// compatible and version (null for a word it does not say).
Json list_said(const uint8_t key_id[KEY_ID_LEN], const std::string& compatible, const std::string& version);

// The report this process's failures go to: the verb's, from the moment its
// command line is read. One verb runs per process, and a failure is reported
// from deep in key files, token modules and the walk alike: all of them
// reach the one report through this, not through a parameter of each.
void report_to(Report* report);
// The document, once, with its format, verb, status and error: the verb's,
// or for a verb stopped before its work made one, what stopped it, every
// other field null. Nothing without --json.
void print_report(const Report& report, int status);

// A fault of the package in plain words, and its stable code.
struct FaultText {
    const char* code;
    const char* words;
    bool with_errno;  // the system's reason follows the words
};
FaultText fault_text(Fault fault);
// What a signed list says of itself, as sign, attach and verify print it:
// "key ID, compatible NAME, version V" (none for a word it does not say).
std::string list_words(const uint8_t key_id[KEY_ID_LEN], const std::string& compatible, const std::string& version);
// The path a fault names: `path`, or with FAULT_PATH_LONG the entry `name` in it.
std::string fault_path(const char* path, const char* name);
FaultText run_fault_text(DecryptRun* run, Fault fault, int err);
// That want of permission (EACCES, EPERM), and its words, counted.
bool is_denied(int err);
FaultText unread_text(DecryptRun* run);

// What the verb does from now on, the code of a failure reported without
// one of its own: reading the command line, its paths, its keys, the package.
void report_stage(const char* code);
// "upgrade-package: <path>: <reason>[: <errno text>]", the path shown, with
// the stage's code, or `code`. -1.
int fail(const char* path, const char* reason, int err = 0);
int fail_as(const char* code, const char* path, const char* reason, int err = 0);
// "upgrade-package: <path>: warning: <text>": reported, and no failure.
void warn(const char* path, const char* text);
// "upgrade-package: <text>", on standard error, and the verb's report's
// error (report.cpp).
void tell_failure(const std::string& text);
void tell_failure_as(const char* code, const std::string& text);
// What the walk finds, reported to the verb's report: the package's faults (a
// fault that was the tool's own want of permission as such, counted in
// unread: run_fault_text); the tool's own failure on a file of the run
// (reading, writing), counted as a fault of the run (-1); a file done,
// `cipher_len` bytes of ciphertext.
void tell_fault(DecryptRun* run, Fault fault, const char* path, const char* name, int err);
// A finding of `path` with its stable code and words (a list refused, too).
void tell_not_decrypted(DecryptRun* run, const std::string& path, const FaultText& text, int err);
// A finding that fails nothing, with its stable code: a line on standard
// error, or an entry of the document's warnings.
void tell_warning(DecryptRun* run, const std::string& path, const FaultText& text);
int run_fail(DecryptRun* run, const char* path, const char* reason, int err = 0);
void tell_done(DecryptRun* run, const char* path, size_t cipher_len);
// The tool's step for a file with holes: reported as a warning, read on.
int read_holes(DecryptRun* run, const char* path);

}  // namespace upgrade
