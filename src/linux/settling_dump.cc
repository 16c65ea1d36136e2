// A socket that was open at the dump but that no process held during the
// search has most often just been closed: a busy server accepts and closes
// connections on its own port all the time. A second dump of the blocks
// tells: a socket that no longer shows with its inode (gone, or orphaned
// into FIN_WAIT or TIME_WAIT, which have none) is held by nobody now, as if
// the first dump had been made a moment later. So is an MPTCP subflow whose
// connection's socket its program has closed: the subflow keeps that
// socket's inode while its peer keeps its end, but no MPTCP socket has that
// inode any more, which a dump of the MPTCP sockets shows. One still open
// otherwise has a holder that could not be found or seen; so has every one
// when a dump fails, or when the kernel does not say which sockets are
// subflows.

#include "linux/settling_dump.h"

#include <algorithm>

#include "linux/owned.h"
#include "linux/socket_dump.h"

namespace linux_platform {

namespace {

// The inodes of the MPTCP sockets open now, sorted; false when the kernel
// cannot tell.
bool readMptcpInodes(GrowableArray<uint32_t>* inodes) {
    ReadFailure ignored{0, 0, nullptr};
    if (!dumpMptcpInodes(inodes, &ignored)) return false;
    std::sort(inodes->begin(), inodes->end());
    return true;
}

// Which sought sockets the rows of current show open, subflows shown
// closed with their connection's socket.
bool markOpenSockets(const SocketList& current, const SoughtSockets& sought,
                     const uint32_t* holderCounts, bool* open) {
    MallocArray<bool> subflow = allocateZeroed<bool>(sought.count);
    if (!subflow) return false;
    bool anySubflow = false;
    uint32_t socket;
    for (size_t i = 0; i < current.count; ++i) {
        const SocketRecord& record = current.items[i];
        if (record.inode == 0 || !findSocket(sought, record.inode, &socket)) continue;
        // A socket is a subflow only when every row of it says so.
        subflow[socket] = open[socket] ? subflow[socket] && record.mptcpSubflow
                                       : record.mptcpSubflow;
        open[socket] = true;
        anySubflow = anySubflow || (record.mptcpSubflow && holderCounts[socket] == 0);
    }
    GrowableArray<uint32_t> mptcpInodes;
    if (!anySubflow || !readMptcpInodes(&mptcpInodes)) return true;
    for (size_t i = 0; i < current.count; ++i) {
        const SocketRecord& record = current.items[i];
        if (record.inode != 0 && findSocket(sought, record.inode, &socket) && subflow[socket] &&
            !std::binary_search(mptcpInodes.begin(), mptcpInodes.end(), record.inode)) {
            open[socket] = false;
        }
    }
    return true;
}

}  // namespace

void settleUnheldSockets(const PortBlocks& blocks, const SoughtSockets& sought,
                         const uint32_t* holderCounts, bool* released) {
    bool anyUnheld = false;
    for (size_t s = 0; s < sought.count && !anyUnheld; ++s) anyUnheld = holderCounts[s] == 0;
    if (!anyUnheld) return;
    MallocArray<bool> open = allocateZeroed<bool>(sought.count);
    if (!open) return;
    SocketList current;
    ReadFailure ignored{0, 0, nullptr};
    bool settled = dumpBlockSockets(blocks, &current, &ignored, true) &&
                   markOpenSockets(current, sought, holderCounts, open.get());
    freeSockets(&current);
    for (size_t s = 0; settled && s < sought.count; ++s) {
        released[s] = holderCounts[s] == 0 && !open[s];
    }
}

}  // namespace linux_platform
