#ifndef PORTCHECK_LINUX_THREAD_TABLES_H
#define PORTCHECK_LINUX_THREAD_TABLES_H

// The threads' own descriptor tables of the processes walked.

#include <cstdint>

#include "linux/error_codes.h"
#include "linux/holdings.h"
#include "linux/process_walk.h"

namespace linux_platform {

// Looks through the threads' own tables of the processes walked for the
// block sockets. shownSelf is the pid /proc (open as proc) gives this
// process. False, with failure filled in, when a read failed.
bool searchThreadTables(int proc, uint32_t shownSelf, const Walk& walk, Holdings* holdings,
                        ReadFailure* failure);

}  // namespace linux_platform

#endif
