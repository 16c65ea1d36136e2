#ifndef PORTCHECK_LINUX_OWNER_IDENTITY_H
#define PORTCHECK_LINUX_OWNER_IDENTITY_H

// Which process each owner pid of the last table read was: its start time.
// The table read sets it, the process list asks it, so that a pid whose
// process ended after the table was read and was given to another process
// is never named by that other process.

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace linux_platform {

// Replaces what is remembered with the owners of a table: owners[i] with
// start time starts[i] (0 and kUnknownOwnerPid are no owners). A pid seen
// with two start times is remembered as unknown. Short of memory, every pid
// asked about later is taken as unknown.
void rememberOwners(const DWORD* owners, const uint64_t* starts, size_t count);

// False when pid was no owner in the last table read (nothing to check);
// otherwise true with *start its start time then (kStartUnknown when it
// cannot be told).
bool ownerStartTime(uint32_t pid, uint64_t* start);

}  // namespace linux_platform

#endif
