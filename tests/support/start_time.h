#ifndef PORTCHECK_TESTS_SUPPORT_START_TIME_H
#define PORTCHECK_TESTS_SUPPORT_START_TIME_H

// A process's start time as the Linux adapter reads it, for the tests that
// name an owner by pid and start time. Header-only: it calls the adapter,
// which only the test programs that link portcheck_platform have.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "linux/procfs.h"

// The start time of process pid from its /proc/<pid>/stat; 0 when it has
// ended or its stat cannot be read.
inline uint64_t startTimeOf(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    uint64_t start = 0;
    linux_platform::ReadFailure failure{0, 0, nullptr};
    if (!linux_platform::readStartTime(dir, "stat", &start, &failure)) start = 0;
    close(dir);
    return start;
}

#endif
