#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>

#include <initializer_list>
#include <string>

#include "device.h"
#include "device_decrypt.h"
#include "hex.h"
#include "messages.h"
#include "shown.h"

namespace upgrade {

// A front end may wait for the program to end before it reads its pipe.
// Past what the pipe holds every write would wait for a reader who waits for
// the program: the upgrade would hang with the services stopped. So the
// failure messages of one run stop at half of the smallest pipe the program
// writes to (64 KiB, unless the launcher or the kernel's limit for its user
// made it smaller), leaving room for the scripts' output, and one line at the
// end says how many were held back. Outputs that are no pipe get half of the
// usual 64 KiB.
static const size_t USUAL_BUDGET = size_t{32} << 10;
static size_t told;
static unsigned long untold;

static size_t message_budget() {
    static size_t budget = 0;
    if (budget != 0) return budget;
    budget = USUAL_BUDGET;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        const int pipe_size = fcntl(fd, F_GETPIPE_SZ);
        if (pipe_size > 0 && static_cast<size_t>(pipe_size) / 2 < budget) budget = static_cast<size_t>(pipe_size) / 2;
    }
    return budget;
}

static void tell(FILE* stream, const char* text, size_t len) {
    if (untold > 0 || told + len > message_budget()) {
        untold++;
        return;
    }
    told += len;
    fwrite(text, 1, len, stream);
}

static void say_list(FILE* stream, const char* format, va_list args) {
    // The longest: a path that does not fit and a name, each byte shown as
    // up to four. Not on the stack: the deepest tree leaves little of it, and
    // messages are reported on the thread that walks.
    static char line[8 * TREE_PATH_MAX];
    // The callers' va_start is just above them; clang-tidy 14's analyzer
    // loses track of it.
    int len = vsnprintf(line, sizeof line, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    if (len < 0) return;
    tell(stream, line, static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1);
}

void say(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    say_list(stream, format, args);
    va_end(args);
}

int say_failure(DecryptRun* run, const char* format, ...) {
    run->faults++;
    va_list args;
    va_start(args, format);
    say_list(stdout, format, args);
    va_end(args);
    return -1;
}

static int tell_crypto_error(const char* text, size_t len, void*) {
    tell(stderr, text, len);
    return 1;
}

void say_crypto_errors() {
    ERR_print_errors_cb(tell_crypto_error, nullptr);
}

// The library's reason names no file: a signed device, whose last line
// counts the files not decrypted, names each one.
static void name_not_decrypted(const DecryptRun* run, const char* path) {
    if (run != nullptr && run->signed_list != nullptr) say(stdout, "Not decrypted: %s\n", shown(path).c_str());
}

int crypto_failure(DecryptRun* run, const char* path) {
    run->faults++;
    if (run->signed_list != nullptr) run->end_faults++;
    say_crypto_errors();
    name_not_decrypted(run, path);
    return -1;
}

// A name from the package is shown: a newline in it would forge a line of
// what the front end reads.
void tell_fault_on_device(DecryptRun* run, Fault fault, const char* path_raw, const char* name_raw, int err) {
    const std::string shown_path = shown(path_raw), shown_name = name_raw != nullptr ? shown(name_raw) : "";
    const char* path = shown_path.c_str();
    switch (fault) {
    case FAULT_DIR_OPEN: say(stderr, "Can't open %s\n", path); break;
    case FAULT_PATH_LONG: say(stdout, "Path too long: %s/%s\n", path, shown_name.c_str()); break;
    case FAULT_STAT: say(stdout, "Unable to stat file: %s\n", path); break;
    case FAULT_OPEN:
    case FAULT_LINK: say(stdout, "Open file fail %s (%d:%s)\n", path, err, strerror(err)); break;
    case FAULT_SPECIAL: say(stdout, "Not a regular file: %s\n", path); break;
    case FAULT_SPARSE: say(stdout, "Sparse file not decrypted: %s\n", path); break;
    case FAULT_EMPTY:
    case FAULT_TOO_LARGE: say(stdout, "Mmap file fail %s (%d:%s)\n", path, err, strerror(err)); break;
    case FAULT_SHORT_FLASH: say(stdout, "Flash image shorter than its trailer: %s\n", path); break;
    case FAULT_LENGTH:
    case FAULT_PADDING:  // the library's own reason
        say_crypto_errors();
        name_not_decrypted(run, path_raw);
        break;
    case FAULT_CHANGED: say(stdout, "File changed while decrypted: %s\n", path); break;
    case FAULT_UNLISTED: say(stdout, "Not in the signed list: %s\n", path); break;
    case FAULT_NOT_AS_SIGNED:
    case FAULT_TRAILER_RULE:
    case FAULT_SIGNED_MODE:
    case FAULT_SECOND_NAME: say(stdout, "Not as signed: %s\n", path); break;
    case FAULT_SIGNED_ABSENT: say(stdout, "Signed but absent: %s\n", path); break;
    case FAULT_WRITABLE: say(stdout, "Signed writable by others: %s\n", path); break;
    case FAULT_TAKE: say(stdout, "Cannot take over: %s (%d:%s)\n", path, err, strerror(err)); break;
    case FAULT_MAKE: say(stdout, "Cannot make the device's copy: %s (%d:%s)\n", path, err, strerror(err)); break;
    }
}

void tell_list_fault_on_device(ListFault fault, const char* path, int err) {
    switch (fault) {
    case LIST_MISSING: say(stdout, "No package signature: %s\n", path); break;
    case LIST_UNREADABLE: say(stdout, "Package signature unreadable: %s (%d:%s)\n", path, err, strerror(err)); break;
    case LIST_MALFORMED: say(stdout, "Package signature malformed: %s\n", path); break;
    case LIST_FORGED: say(stdout, "Package signature does not verify: %s\n", path); break;
    case LIST_BAD_KEY: say(stdout, "Package signing key unusable\n"); break;
    case LIST_OLD_VERSION: say(stdout, "Package signature of an older format: %s\n", path); break;
    case LIST_CHANGED: say(stdout, "Package signature changed: %s\n", path); break;
    case LIST_UNKNOWN_KEY:  // reported with the key's id
    case LIST_NEWER_FORMAT: break;  // reported with its format
    }
}

void tell_newer_list_on_device(const char* path, unsigned long format) {
    say(stdout, "Package signature of a newer format (%lu) than this device reads (%d): %s\n", format,
        SIGNED_LIST_FORMAT, path);
}

void tell_untrusted_key_on_device(const char* path, const uint8_t id[KEY_ID_LEN], size_t trusted) {
    char text[2 * KEY_ID_LEN + 1];
    hex_encode(id, KEY_ID_LEN, text);
    say(stdout, "Package signing key not trusted: %s (found %s, wanted one of %zu keys)\n", path, text, trusted);
}

// The list's words are printable and have no blank: they print as they are.
void tell_target_on_device(TargetFault fault, const char* path, const ListTarget& target, const char* compatible,
                           const char* min_version) {
    const char* found_name = target.compatible.empty() ? "none" : target.compatible.c_str();
    const char* found_version = target.version.empty() ? "none" : target.version.c_str();
    switch (fault) {
    case TARGET_FITS: break;
    case TARGET_OTHER_DEVICE:
        say(stdout, "Package for another device: %s (found %s, wanted %s)\n", path, found_name, compatible);
        break;
    case TARGET_TOO_OLD:
        say(stdout, "Package version too old: %s (found %s, wanted %s or later)\n", path, found_version, min_version);
        break;
    case TARGET_BAD_VERSION:
        say(stdout, "Package version malformed: %s (found %s, wanted dotted decimal numbers)\n", path, found_version);
        break;
    }
}

void say_untold() {
    if (untold > 0) printf("%lu more failure messages not shown\n", untold);
}

}  // namespace upgrade
