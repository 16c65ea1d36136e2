#ifndef PORTCHECK_TESTS_PROGRAM_UNDER_TEST_H
#define PORTCHECK_TESTS_PROGRAM_UNDER_TEST_H

// The portcheck the machine tests run: the one this build made
// (PORTCHECK_BINARY, a compile definition), or the program the environment
// variable of the same name points to, such as the static binary of the
// release tarball.

#include <cstdlib>

#ifndef PORTCHECK_BINARY
#error "PORTCHECK_BINARY names the portcheck program this build made"
#endif

inline const char* portcheckBinary() {
    const char* named = std::getenv("PORTCHECK_BINARY");
    return named != nullptr && named[0] != '\0' ? named : PORTCHECK_BINARY;
}

#endif
