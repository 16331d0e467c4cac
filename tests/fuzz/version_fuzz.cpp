// The version parser on any bytes: what it accepts is dotted decimal
// numbers in their one spelling, and a pre-release part after a '-',
// written back exactly from what it gave; it compares as equal to itself
// and to itself with ".0" added, below the same numbers without its
// pre-release part, and below a higher last number.
#include <cstdint>
#include <string>
#include <vector>

#include "oracle.h"
#include "signed_list.h"

using namespace upgrade;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Version v;
    if (text.find('\0') != std::string::npos || parse_version(text.c_str(), &v) != 0) return 0;
    ORACLE(!v.numbers.empty() && v.numbers.size() <= 16 && v.pre.size() <= 8,
           "accepted a version of no or too many numbers or identifiers");
    std::string back;
    for (uint32_t n : v.numbers) back += (back.empty() ? "" : ".") + std::to_string(n);
    for (size_t i = 0; i < v.pre.size(); i++) back += (i == 0 ? "-" : ".") + v.pre[i];
    ORACLE(back == text, "an accepted version is not the one spelling of what it holds");
    ORACLE(compare_versions(v, v) == 0, "a version is not equal to itself");
    Version longer = v, higher = v, release = v;
    longer.numbers.push_back(0);
    higher.numbers.back()++;
    release.pre.clear();
    ORACLE(compare_versions(v, longer) == 0 && compare_versions(longer, v) == 0,
           "a missing number does not count as 0");
    if (higher.numbers.back() != 0)
        ORACLE(compare_versions(v, higher) < 0 && compare_versions(higher, v) > 0, "a higher last number is not later");
    if (!v.pre.empty())
        ORACLE(compare_versions(v, release) < 0 && compare_versions(release, v) > 0,
               "a pre-release is not below its release");
    return 0;
}
