#include <ftw.h>
#include <stdio.h>
#include <time.h>

#include <cstdint>
#include <mutex>

#include "files/files.h"

namespace upgrade {

// A line on standard error, drawn again at most five times a second from
// whichever thread has just read a chunk: bytes done of the whole, rate,
// time left. A few lines of our own: Debian packages no C or C++ library
// for a progress line that would be worth its dependency.

static bool shown_line;
static uint64_t total;
static double started;
// A lock, not atomics: 64-bit atomics need libatomic on 32-bit MIPS, and a
// chunk of 1 MiB is far more work than taking it.
static std::mutex lock;
static uint64_t done;
static double last_draw;

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static void draw(uint64_t bytes, double t) {
    const double mib = 1024.0 * 1024.0, elapsed = t - started;
    const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
    char left[32] = "";
    if (rate > 0 && bytes < total)
        snprintf(left, sizeof left, ", %.0f s left", static_cast<double>(total - bytes) / rate);
    fprintf(stderr, "\r%.1f MiB of %.1f MiB, %.1f MiB/s%s\033[K", static_cast<double>(bytes) / mib,
            static_cast<double>(total) / mib, rate / mib, left);
    fflush(stderr);
}

static uint64_t sum;

static int add_size(const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F && S_ISREG(st->st_mode)) sum += static_cast<uint64_t>(st->st_size);
    return 0;
}

void progress_begin(bool on, const char* input) {
    shown_line = on;
    if (!on) return;
    sum = 0;
    nftw(input, add_size, 16, FTW_PHYS);
    total = sum;
    done = 0;
    started = now();
    last_draw = started;
    draw(0, started);
}

void progress_add(uint64_t n) {
    if (!shown_line) return;
    std::lock_guard<std::mutex> hold(lock);
    done += n;
    const double t = now();
    if (t - last_draw < 0.2) return;
    last_draw = t;
    draw(done, t);
}

// Before a message, and at the end: the line is wiped, and drawn again by
// the next chunk.
void progress_clear() {
    if (!shown_line) return;
    std::lock_guard<std::mutex> hold(lock);
    fputs("\r\033[K", stderr);
}

void progress_end() {
    progress_clear();
    shown_line = false;
}

}  // namespace upgrade
