#ifndef PORTCHECK_LINUX_PROCESS_WALK_H
#define PORTCHECK_LINUX_PROCESS_WALK_H

// One walk of /proc: every process's own descriptor table, once.

#include <cstddef>
#include <cstdint>

#include "linux/descriptor_tables.h"
#include "linux/error_codes.h"
#include "linux/holdings.h"
#include "linux/owned.h"

namespace linux_platform {

struct WalkedProcess {
    uint32_t pid;
    bool tableHidden;  // its /proc/<pid>/fd could not be read
};

// What the walk met besides the holdings: the processes that had not
// ended, in its order; the io_uring descriptors; how many descriptors it
// looked at; whether some process's descriptors could not be read.
struct Walk {
    GrowableArray<WalkedProcess> processes;
    GrowableArray<Ring> rings;
    size_t entriesRead = 0;
    bool sawHiddenTable = false;
};

// Walks /proc (open as proc), giving each process the block sockets of its
// table. False, with failure filled in, when /proc or a table could not be
// read or memory ran short.
bool walkProcesses(int proc, Holdings* holdings, Walk* walk, ReadFailure* failure);

}  // namespace linux_platform

#endif
