#include <openssl/err.h>
#include <stdarg.h>
#include <stdio.h>

#include "decrypt.h"
#include "device.h"
#include "messages.h"

namespace upgrade {

// A front end may wait for the program to end before it reads its pipe. A
// pipe holds 64 KiB; past that every write would wait for a reader who waits
// for the program: the upgrade would hang with the services stopped. So the
// failure messages of one run stop at half of that, leaving room for the
// scripts' output, and one line at the end says how many were held back.
static const size_t MESSAGE_BUDGET = size_t{32} << 10;
static size_t told;
static unsigned long untold;

static void tell(FILE* stream, const char* text, size_t len) {
    if (untold > 0 || told + len > MESSAGE_BUDGET) {
        untold++;
        return;
    }
    told += len;
    fwrite(text, 1, len, stream);
}

void say(FILE* stream, const char* format, ...) {
    char line[2 * TREE_PATH_MAX];  // the longest: a path that does not fit, and a name
    va_list args;
    va_start(args, format);
    // va_start is just above; clang-tidy 14's analyzer loses track of it.
    int len = vsnprintf(line, sizeof line, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (len < 0) return;
    tell(stream, line, static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1);
}

static int tell_crypto_error(const char* text, size_t len, void*) {
    tell(stderr, text, len);
    return 1;
}

void say_crypto_errors() {
    ERR_print_errors_cb(tell_crypto_error, nullptr);
}

void say_untold() {
    if (untold > 0) printf("%lu more failure messages not shown\n", untold);
}

}  // namespace upgrade
