// Descriptor links: "socket:[inode]" for a socket, "anon_inode:[io_uring]"
// for a ring.

#include "linux/descriptor_tables.h"

#include <unistd.h>

#include <cstring>

#include "linux/proc_text.h"

namespace linux_platform {

DescriptorSeen claimDescriptor(int fds, const char* fdName, ProcessInWalk* process,
                               Holdings* holdings, GrowableArray<Ring>* rings,
                               ReadFailure* failure) {
    char link[32];
    ssize_t length = readlinkat(fds, fdName, link, sizeof link);
    if (length < 0) {
        // The folder of a process that we may not trace opens, and then
        // every link in it is refused alike. A descriptor closed meanwhile
        // is no socket.
        ProcAnswer answer = procAnswerOf(errno);
        if (answer == kProcReadFailed) failWithErrno(failure, errno, "read a fd link");
        return answer == kProcessHidden ? kDescriptorHidden : kNoDescriptor;
    }
    uint32_t inode;
    if (parseSocketLink(link, static_cast<size_t>(length), &inode)) {
        addHoldingOfInode(holdings, process, inode, failure);
        return kDescriptorRead;
    }
    static const char kRing[] = "anon_inode:[io_uring]";
    uint32_t fd;
    if (rings != nullptr && static_cast<size_t>(length) == sizeof kRing - 1 &&
        std::memcmp(link, kRing, sizeof kRing - 1) == 0 && parsePid(fdName, &fd) &&
        !rings->append(Ring{process->pid, fd}, 16)) {
        failWithCode(failure, kNotEnoughMemory, "keep an io_uring");
    }
    return kDescriptorRead;
}

bool claimTable(int fds, ProcessInWalk* process, Holdings* holdings, GrowableArray<Ring>* rings,
                FdEntries& entries, size_t* entriesRead, ReadFailure* failure) {
    bool hidden = false;
    int failed = forEachEntry(fds, entries, [&](const char* fdName) {
        if (fdName[0] == '.' || hidden || failure->code != 0) return;
        ++*entriesRead;
        hidden = claimDescriptor(fds, fdName, process, holdings, rings, failure) ==
                 kDescriptorHidden;
    });
    if (failed != 0) failWithErrno(failure, failed, "read a fd folder");
    return !hidden;
}

}  // namespace linux_platform
