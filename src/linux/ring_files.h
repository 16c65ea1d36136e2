#ifndef PORTCHECK_LINUX_RING_FILES_H
#define PORTCHECK_LINUX_RING_FILES_H

// The sockets kept only among the registered files of io_uring rings.

#include "linux/descriptor_tables.h"
#include "linux/error_codes.h"
#include "linux/holdings.h"
#include "linux/owned.h"

namespace linux_platform {

// Looks through the registered files of rings (seen in the walk of /proc,
// open as proc) for the block sockets. tablesOutOfSight: some process's
// descriptors could not be read, or /proc hides other users' processes.
// False, with failure filled in, when a read failed or memory ran short.
bool searchRings(int proc, const GrowableArray<Ring>& rings, bool tablesOutOfSight,
                 Holdings* holdings, ReadFailure* failure);

}  // namespace linux_platform

#endif
