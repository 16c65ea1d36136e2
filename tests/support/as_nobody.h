#ifndef PORTCHECK_TESTS_AS_NOBODY_H
#define PORTCHECK_TESTS_AS_NOBODY_H

// Runs as user nobody (group nogroup, no supplementary groups), so that a
// test can see the machine as an unprivileged user does.

#include <string>

#include "child_process.h"

// Empty when this machine can have such a run: the test runs as root and
// nobody and nogroup exist; otherwise why not.
std::string whyNotAsNobody();

// Switches the calling process (a forked child of a test) to nobody for
// good; false when that fails.
bool becomeNobody();

// The options that start a program as nobody.
SpawnOptions nobodyOptions();

#endif
