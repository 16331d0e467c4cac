/*
 * Decides how many threads share a file's ciphertext, where each one's slice begins, and runs
 * them. The count is fixed first, the starts follow from it, and run_slices calls the work once
 * per slice.
 */
#include "slices.h"

#include <pthread.h>
#include <sched.h>

#include "package_format.h"

namespace upgrade {

unsigned usable_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int cpus = CPU_COUNT(&set);
    return cpus < 1 ? 1 : static_cast<unsigned>(cpus) < THREADS_MAX ? static_cast<unsigned>(cpus) : THREADS_MAX;
}

// With a 1 MiB minimum and 8 threads, 3.5 MiB gives 3 slices; an empty file still gets one.
unsigned slice_count(const DecryptRun* run, uint64_t n) {
    const uint64_t by_size = run->slice_min > 0 ? n / run->slice_min : n;
    unsigned count = run->threads < THREADS_MAX ? run->threads : THREADS_MAX;
    if (by_size < count) count = static_cast<unsigned>(by_size);
    if (count > LANES) count = LANES;
    return count < 1 ? 1 : count;
}

// Multiplying before dividing spreads the lanes evenly: with 48 lanes and 4 slices, slice 1 starts
// at lane 12.
uint64_t slice_start(uint64_t n, unsigned i, unsigned count) {
    return i >= count ? n : lane_start(n, i * LANES / count);
}

namespace {

struct Job {
    void (*work)(void* arg, unsigned i);
    void* arg;
    unsigned i;
};

void* run_job(void* p) {
    const Job* job = static_cast<const Job*>(p);
    job->work(job->arg, job->i);
    return nullptr;
}

}  // namespace

// Count must not exceed THREADS_MAX, which slice_count ensures: the loops stop there and later
// slices would go undone.
void run_slices(unsigned count, void (*work)(void* arg, unsigned i), void* arg) {
    if (count <= 1) {  // most files: no thread, nothing to set up
        work(arg, 0);
        return;
    }
    // The threads read these from this stack frame, so every started one is joined before
    // returning.
    Job jobs[THREADS_MAX];
    pthread_t threads[THREADS_MAX];
    bool started[THREADS_MAX] = {};
    pthread_attr_t attr;
    const bool attr_ok = pthread_attr_init(&attr) == 0;
    if (attr_ok) pthread_attr_setstacksize(&attr, SLICE_STACK);
    for (unsigned i = 1; i < count && i < THREADS_MAX; i++) {
        jobs[i] = {work, arg, i};
        started[i] = pthread_create(&threads[i], attr_ok ? &attr : nullptr, run_job, &jobs[i]) == 0;
    }
    if (attr_ok) pthread_attr_destroy(&attr);
    work(arg, 0);
    for (unsigned i = 1; i < count && i < THREADS_MAX; i++) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            work(arg, i);
    }
}

}  // namespace upgrade
