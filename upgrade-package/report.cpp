#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>

#include "report.h"

namespace upgrade {

static Report* current;

void report_to(Report* report) {
    current = report;
}

void tell_failure(const std::string& text) {
    if (current != nullptr) current->error = text;
    progress_clear();
    fprintf(stderr, "upgrade-package: %s\n", text.c_str());
}

void warn(const char* path, const char* text) {
    progress_clear();
    fprintf(stderr, "upgrade-package: %s: warning: %s\n", shown(path).c_str(), text);
}

int fail(const char* path, const char* reason, int err) {
    std::string text = shown(path) + ": " + reason;
    if (err != 0) text += std::string(": ") + strerror(err);
    tell_failure(text);
    return -1;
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

void tell_fault(DecryptRun* run, Fault fault, const char* path, const char* name, int err) {
    ERR_clear_error();  // the library's own reason is never shown
    const FaultText text = run_fault_text(run, fault, err);
    if (fault == FAULT_SPARSE)
        tell_finding(run, &run->tool->report->warnings, path, text.code, text.words, 0);
    else
        tell_not_decrypted(run, fault_path(path, name), text, err);
}

// The tool's own failure on a file of the run (reading it, writing its
// plaintext): a file the run did not do, though no fault of the package's.
int run_fail(DecryptRun* run, const char* path, const char* reason, int err) {
    run->faults++;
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

void print_report(const Report& report, int status) {
    if (!report.json) return;
    Json doc = report.doc;
    if (doc.is_null())
        doc = {
            {"package", report.package != nullptr ? Json(report.package) : Json(nullptr)},
            {"error", report.error},
            {"status", status},
            {"hand_over", nullptr},
        };
    // A name's bytes that are not UTF-8 are shown as U+FFFD.
    printf("%s\n", doc.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

}  // namespace upgrade
