// The holdings found, with each holder's name kept once.

#include "linux/holdings.h"

#include <cstring>

#include "linux/process_names.h"
#include "linux/procfs.h"

namespace linux_platform {

namespace {

// Room for a Linux file name (255 bytes) and its NUL.
constexpr size_t kLinuxNameSize = 256;

// Names process, through its own folder, as a holder, and times it when
// that folder is open. A process that ended meanwhile has no name; one
// whose executable link could not be read fails the search.
bool registerProcess(Holdings* holdings, ProcessInWalk* process, ReadFailure* failure) {
    HoldingProcess found{process->pid, kStartUnknown, false, holdings->names.count};
    char name[kLinuxNameSize] = "";
    int failed;
    if (process->dir >= 0) {
        found.timed = true;
        if (!readStartTime(process->dir, "stat", &found.startTime, failure)) {
            found.startTime = kStartUnknown;
        }
        failed = nameProcess(process->dir, process->pid, name, sizeof name);
    } else {
        failed = nameProcessThroughFds(process->fds, process->pid, name, sizeof name);
    }
    if (failed != 0) {
        failWithErrno(failure, failed, "read an executable link");
        return false;
    }
    size_t length = std::strlen(name) + 1;
    bool kept = true;
    for (size_t i = 0; i < length && kept; ++i) kept = holdings->names.append(name[i], 1024);
    kept = kept && holdings->processes.append(found, 16);
    if (!kept) {
        failWithCode(failure, kNotEnoughMemory, "keep a holder");
        return false;
    }
    process->found = static_cast<uint32_t>(holdings->processes.count - 1);
    return true;
}

}  // namespace

bool startHoldings(const SoughtSockets& sought, Holdings* holdings) {
    holdings->sought = &sought;
    holdings->holderCounts = allocateZeroed<uint32_t>(sought.count);
    return static_cast<bool>(holdings->holderCounts);
}

void addHolding(Holdings* holdings, ProcessInWalk* process, uint32_t socket,
                ReadFailure* failure) {
    if (process->found == kNotFoundYet && !registerProcess(holdings, process, failure)) return;
    if (!holdings->pairs.append(Holding{socket, process->found}, 64)) {
        failWithCode(failure, kNotEnoughMemory, "keep a holding");
        return;
    }
    ++holdings->holderCounts[socket];
}

void addHoldingOfInode(Holdings* holdings, ProcessInWalk* process, uint32_t inode,
                       ReadFailure* failure) {
    uint32_t socket;
    if (findSocket(*holdings->sought, inode, &socket)) {
        addHolding(holdings, process, socket, failure);
    }
}

}  // namespace linux_platform
