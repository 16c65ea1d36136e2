#ifndef PORTCHECK_LINUX_DESCRIPTOR_TABLES_H
#define PORTCHECK_LINUX_DESCRIPTOR_TABLES_H

// Reading a descriptor table, a process's (/proc/<pid>/fd) or a thread's
// (/proc/<pid>/task/<tid>/fd): each socket link of the blocks becomes a
// holding, and the io_uring descriptors are noted where they are asked for.

#include <cstddef>
#include <cstdint>

#include "linux/error_codes.h"
#include "linux/holdings.h"
#include "linux/owned.h"
#include "linux/procfs.h"

namespace linux_platform {

// The entries of a descriptor folder, read a buffer at a time.
using FdEntries = DirentBuffer<32 * 1024>;

// An io_uring descriptor of a process: its registered files may hold
// sockets that no descriptor table shows.
struct Ring {
    uint32_t pid;
    uint32_t fd;
};

// What one descriptor was found to be.
enum DescriptorSeen { kNoDescriptor, kDescriptorRead, kDescriptorHidden };

// Reads the link of descriptor fdName in the open folder fds and gives
// process the block socket it is; with rings, notes the io_uring it is.
DescriptorSeen claimDescriptor(int fds, const char* fdName, ProcessInWalk* process,
                               Holdings* holdings, GrowableArray<Ring>* rings,
                               ReadFailure* failure);

// Reads every descriptor of the open folder fds as claimDescriptor does,
// adding the number of entries looked at to *entriesRead. False when the
// table is not ours to read.
bool claimTable(int fds, ProcessInWalk* process, Holdings* holdings, GrowableArray<Ring>* rings,
                FdEntries& entries, size_t* entriesRead, ReadFailure* failure);

}  // namespace linux_platform

#endif
