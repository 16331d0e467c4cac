#include <string.h>

#include "signed_list.h"

namespace upgrade {

// One spelling per number (no sign, no leading zero, no blank), so that two
// versions that read alike compare alike, and none overflows.
static const char* parse_number(const char* at, uint32_t* n) {
    const char* start = at;
    *n = 0;
    while (*at >= '0' && *at <= '9') *n = *n * 10 + static_cast<uint32_t>(*at++ - '0');
    const size_t digits = static_cast<size_t>(at - start);
    return digits == 0 || digits > 9 || (digits > 1 && *start == '0') ? nullptr : at;
}

static bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The pre-release part after the '-': identifiers of letters, digits and
// '-', split by dots; one of digits alone is a number, in its one spelling.
static int parse_pre_release(const char* at, std::vector<std::string>* pre) {
    for (;; at++) {
        const char* start = at;
        while (is_identifier_char(*at)) at++;
        const std::string id(start, static_cast<size_t>(at - start));
        if (id.empty() || pre->size() == 8) return -1;
        if (id.find_first_not_of("0123456789") == std::string::npos) {
            uint32_t n;
            if (parse_number(id.c_str(), &n) != id.c_str() + id.size()) return -1;
        }
        pre->push_back(id);
        if (*at == '\0') return 0;
        if (*at != '.') return -1;
    }
}

int parse_version(const char* text, Version* out) {
    out->numbers.clear();
    out->pre.clear();
    for (const char* at = text;; at++) {
        uint32_t n;
        at = parse_number(at, &n);
        if (at == nullptr || out->numbers.size() == 16) return -1;
        out->numbers.push_back(n);
        if (*at == '\0') return 0;
        if (*at == '-') return parse_pre_release(at + 1, &out->pre);
        if (*at != '.') return -1;
    }
}

// Numbers below names; numbers by value, names byte by byte.
static int compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_number = a.find_first_not_of("0123456789") == std::string::npos;
    const bool b_number = b.find_first_not_of("0123456789") == std::string::npos;
    if (a_number != b_number) return a_number ? -1 : 1;
    if (a_number && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // one spelling each
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_versions(const Version& a, const Version& b) {
    for (size_t i = 0; i < a.numbers.size() || i < b.numbers.size(); i++) {
        const uint32_t x = i < a.numbers.size() ? a.numbers[i] : 0, y = i < b.numbers.size() ? b.numbers[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); i++)
        if (const int c = compare_identifiers(a.pre[i], b.pre[i])) return c;
    return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace upgrade
