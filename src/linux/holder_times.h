#ifndef PORTCHECK_LINUX_HOLDER_TIMES_H
#define PORTCHECK_LINUX_HOLDER_TIMES_H

// The start times that order the holders of a shared socket.

#include "linux/error_codes.h"
#include "linux/holdings.h"

namespace linux_platform {

// Times every holder not timed yet of each socket that several processes
// hold, through /proc (open as proc). Sorts holdings->pairs by socket.
// False, with failure filled in, when a read failed.
bool timeSharedHolders(int proc, Holdings* holdings, ReadFailure* failure);

}  // namespace linux_platform

#endif
