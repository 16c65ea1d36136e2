#ifndef PORTCHECK_TESTS_FUZZ_CHECK_H
#define PORTCHECK_TESTS_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// A property that failed ends the run, so that libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                        \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                                \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

#endif
