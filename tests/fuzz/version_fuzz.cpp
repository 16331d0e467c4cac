// The version parser on any bytes: what it accepts is dotted decimal
// numbers in their one spelling, written back exactly from the numbers it
// gave, and compares as equal to itself and to itself with ".0" added.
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
    std::vector<uint32_t> numbers;
    if (text.find('\0') != std::string::npos || parse_version(text.c_str(), &numbers) != 0) return 0;
    ORACLE(!numbers.empty() && numbers.size() <= 16, "accepted a version of no or too many numbers");
    std::string back;
    for (uint32_t n : numbers) back += (back.empty() ? "" : ".") + std::to_string(n);
    ORACLE(back == text, "an accepted version is not the one spelling of its numbers");
    ORACLE(compare_versions(numbers, numbers) == 0, "a version is not equal to itself");
    std::vector<uint32_t> longer = numbers, higher = numbers;
    longer.push_back(0);
    higher.back()++;
    ORACLE(compare_versions(numbers, longer) == 0 && compare_versions(longer, numbers) == 0,
           "a missing number does not count as 0");
    if (higher.back() != 0)
        ORACLE(compare_versions(numbers, higher) < 0 && compare_versions(higher, numbers) > 0, "a higher last number "
                                                                                               "is not later");
    return 0;
}
