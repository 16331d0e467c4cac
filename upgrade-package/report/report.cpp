#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>

#include <algorithm>
#include <vector>

#include "files/files.h"
#include "hex.h"
#include "report/report.h"
#include "shown.h"
#include "verbs/verbs.h"

namespace upgrade {

static Report* current;

void report_to(Report* report) {
    current = report;
}

void report_stage(const char* code) {
    if (current != nullptr) current->stage = code;
}

void tell_failure_as(const char* code, const std::string& text) {
    if (current != nullptr) {
        current->error = text;
        current->code = code;
    }
    progress_clear();
    fprintf(stderr, "upgrade-package: %s\n", text.c_str());
}

void tell_failure(const std::string& text) {
    tell_failure_as(current != nullptr ? current->stage : CODE_USAGE, text);
}

void warn(const char* path, const char* text) {
    progress_clear();
    fprintf(stderr, "upgrade-package: %s: warning: %s\n", shown(path).c_str(), text);
}

int fail_as(const char* code, const char* path, const char* reason, int err) {
    std::string text = shown(path) + ": " + reason;
    if (err != 0) text += std::string(": ") + strerror(err);
    tell_failure_as(code, text);
    return -1;
}

int fail(const char* path, const char* reason, int err) {
    return fail_as(current != nullptr ? current->stage : CODE_USAGE, path, reason, err);
}

static std::string under_root(const DecryptRun* run, const std::string& path) {
    const size_t root = strlen(run->root);
    return path.compare(0, root, run->root) == 0 && path.size() > root ? path.substr(root + 1) : path;
}

static Json entry(const DecryptRun* run, const std::string& path) {
    const std::string rel = under_root(run, path);
    return {{"path", rel}, {"path_escaped", escaped_name(rel)}};
}

// What the walk finds of one path: under --json into the document, else a
// line on standard error.
static void tell_finding(DecryptRun* run, Json* list, const std::string& path, const char* code, const char* words,
                         int err) {
    Report* report = run->tool->report;
    if (!report->json) {
        fail(path.c_str(), words, err);
        return;
    }
    Json found = entry(run, path);
    found["reason"] = code;
    found["message"] = err != 0 ? std::string(words) + ": " + strerror(err) : std::string(words);
    list->push_back(found);
}

void tell_not_decrypted(DecryptRun* run, const std::string& path, const FaultText& text, int err) {
    tell_finding(run, &run->tool->report->not_decrypted, path, text.code, text.words, text.with_errno ? err : 0);
}

void tell_warning(DecryptRun* run, const std::string& path, const FaultText& text) {
    tell_finding(run, &run->tool->report->warnings, path, text.code, text.words, 0);
}

void tell_fault(DecryptRun* run, Fault fault, const char* path, const char* name, int err) {
    ERR_clear_error();  // the library's own reason is never shown
    const FaultText text = run_fault_text(run, fault, err);
    if (fault == FAULT_SPARSE)
        tell_warning(run, path, text);
    else
        tell_not_decrypted(run, fault_path(path, name), text, err);
}

// The tool's own failure on a file of the run (reading it, writing its
// plaintext): a file the run did not do, though no fault of the package's.
int run_fail(DecryptRun* run, const char* path, const char* reason, int err) {
    run->faults++;
    run->tool->host_faults++;
    tell_not_decrypted(run, path, {"host", reason, true}, err);
    return -1;
}

void tell_done(DecryptRun* run, const char* path, size_t cipher_len) {
    Report* report = run->tool->report;
    if (!report->json) return;
    Json done = entry(run, path);
    done["bytes"] = cipher_len;
    report->decrypted.push_back(done);
}

int read_holes(DecryptRun* run, const char* path) {
    run->steps->fault(run, FAULT_SPARSE, path, nullptr, 0);
    return 0;
}

// Each verb's fields, beyond format, verb, status and error: every
// document of a verb has all of them, null where the verb stopped before it
// knew; `named` is the first path of its command line.
struct Shape {
    const char* verb;
    const char* named;
    std::vector<const char*> fields;
};
static const Shape SHAPES[] = {
    {"encrypt", "source", {"source", "package", "trailer", "signed", "signing_key", "compatible", "version"}},
    {"verify", "package",
     {"package", "device", "signed", "package_key", "signing_key", "compatible", "version", "decrypted", "not_decrypted",
      "warnings", "files", "bytes", "faults", "as_signed", "hand_over", "no_hand_over", "flash_trailer"}},
    {"extract", "package", {"package", "output", "files", "trailer", "not_decrypted", "warnings"}},
    {"sign", "package",
     {"package", "step", "signing_key", "compatible", "version", "to_be_signed", "sha256", "signature",
      "not_decrypted", "warnings"}},
    {"key-id", nullptr, {"keys"}},
    {"info", "package",
     {"package", "device", "key_file", "family", "note_format", "package_key", "signed", "list_format",
      "signing_key", "signing_keys", "compatible", "version", "min_version", "flash_trailer", "entries"}},
};

// One package gives one document on any file system: the lists by path,
// bytewise, whatever order the directories gave.
static void sort_by_path(Json* list) {
    if (!list->is_array()) return;
    std::stable_sort(list->begin(), list->end(), [](const Json& a, const Json& b) {
        return a["path"].get_ref<const std::string&>() < b["path"].get_ref<const std::string&>();
    });
}

Json list_word(const std::string& word) {
    return word.empty() ? Json() : Json(word);
}

Json list_said(const uint8_t key_id[KEY_ID_LEN], const std::string& compatible, const std::string& version) {
    return {{"signing_key", hex_string(key_id, KEY_ID_LEN)},
            {"compatible", list_word(compatible)},
            {"version", list_word(version)}};
}

void print_report(const Report& report, int status) {
    if (!report.json || report.verb == nullptr) return;
    Json doc = Json::object();
    for (const Shape& shape : SHAPES) {
        if (strcmp(shape.verb, report.verb) != 0) continue;
        for (const char* field : shape.fields) doc[field] = nullptr;
        if (report.package != nullptr && shape.named != nullptr) doc[shape.named] = report.package;
    }
    if (report.walked) {
        const std::pair<const char*, const Json*> lists[] = {
            {"decrypted", &report.decrypted}, {"not_decrypted", &report.not_decrypted}, {"warnings", &report.warnings}};
        for (const auto& [name, list] : lists)
            if (doc.contains(name)) doc[name] = *list;
    }
    if (report.doc.is_object()) doc.update(report.doc);
    doc["format"] = REPORT_FORMAT;
    doc["verb"] = *report.verb != '\0' ? Json(report.verb) : Json(nullptr);  // "": no verb was given
    doc["status"] = status;
    // What a release gate reads: verify's status 0 without the package key
    // is the signed list's verdict alone, and hand_over is null then.
    doc["passed"] = status == 0 && (strcmp(report.verb, "verify") != 0 || doc["hand_over"] == true);
    doc["error"] = report.error.empty() ? Json(nullptr) : Json(report.error);
    // A failure with no words of its own is the walk's: its findings say why.
    doc["code"] = report.code != nullptr ? Json(report.code) : status != 0 ? Json(CODE_PACKAGE) : Json(nullptr);
    for (const char* list : {"decrypted", "not_decrypted", "warnings"})
        if (doc.contains(list)) sort_by_path(&doc[list]);
    // A name's bytes that are not UTF-8 are shown as U+FFFD.
    printf("%s\n", doc.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

}  // namespace upgrade
