// What one verb tells. Every failure of the tool goes through here: a line
// on standard error, and under --json into the verb's one document too,
// which the verb fills as it works and main prints once, whatever happened.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "package.h"

namespace upgrade {

using Json = nlohmann::json;

// The shape of every document: raised when a field changes its meaning or
// goes (the schemas in upgrade-package/schemas/ say what each holds).
const int REPORT_FORMAT = 1;

struct Report {
    bool json = false;
    const char* verb = nullptr;     // null: no document; "": --json with no verb it knows
    const char* package = nullptr;  // as the command line names it, once read
    std::string error;              // the last failure told outside the walk's findings
    Json doc;                       // the verb's document; null until its work made one
    bool walked = false;            // the walk began: its lists below are the document's
    // The walk's findings, by path under the package: what would be
    // decrypted, what would not and why, what holds only on this host.
    Json decrypted = Json::array();
    Json not_decrypted = Json::array();
    Json warnings = Json::array();
};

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

}  // namespace upgrade
