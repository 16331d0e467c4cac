#include "signed_list.h"

namespace upgrade {

// One spelling per number (no sign, no leading zero, no blank), so that two
// versions that read alike compare alike, and none overflows.
int parse_version(const char* text, std::vector<uint32_t>* numbers) {
    numbers->clear();
    for (const char* at = text;; at++) {
        const char* start = at;
        uint32_t n = 0;
        while (*at >= '0' && *at <= '9') n = n * 10 + static_cast<uint32_t>(*at++ - '0');
        const size_t digits = static_cast<size_t>(at - start);
        if (digits == 0 || digits > 9 || (digits > 1 && *start == '0') || numbers->size() == 16) return -1;
        numbers->push_back(n);
        if (*at == '\0') return 0;
        if (*at != '.') return -1;
    }
}

int compare_versions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    for (size_t i = 0; i < a.size() || i < b.size(); i++) {
        const uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace upgrade
