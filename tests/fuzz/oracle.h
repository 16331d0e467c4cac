// A failed oracle stops the fuzz target, which the fuzzer records as a crash.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#define ORACLE(cond, what)                                \
    do {                                                  \
        if (!(cond)) {                                    \
            fprintf(stderr, "oracle failed: %s\n", what); \
            abort();                                      \
        }                                                 \
    } while (0)
