// The block sockets by inode: a sorted array, made once, and a binary
// search for every socket link the searches read.

#include "linux/sought_sockets.h"

#include <algorithm>

namespace linux_platform {

bool indexSoughtSockets(const SocketList& rows, SoughtSockets* sought) {
    sought->inodes = allocateZeroed<uint32_t>(rows.count);
    sought->rowSockets = allocateZeroed<uint32_t>(rows.count);
    if (!sought->inodes || !sought->rowSockets) return false;
    uint32_t* inodes = sought->inodes.get();
    size_t count = 0;
    for (size_t i = 0; i < rows.count; ++i) {
        if (rows.items[i].inode != 0) inodes[count++] = rows.items[i].inode;
    }
    std::sort(inodes, inodes + count);
    sought->count = static_cast<size_t>(std::unique(inodes, inodes + count) - inodes);
    sought->v6OnlyListener = allocateZeroed<bool>(sought->count);
    if (!sought->v6OnlyListener) return false;
    std::fill(sought->v6OnlyListener.get(), sought->v6OnlyListener.get() + sought->count, true);
    for (size_t i = 0; i < rows.count; ++i) {
        const SocketRecord& row = rows.items[i];
        uint32_t socket = kNoSocket;
        if (row.inode != 0) findSocket(*sought, row.inode, &socket);
        sought->rowSockets[i] = socket;
        if (socket != kNoSocket && row.standing != kV6OnlyListener) {
            sought->v6OnlyListener[socket] = false;
            sought->anyToSeek = true;
        }
    }
    return true;
}

bool findSocket(const SoughtSockets& sought, uint32_t inode, uint32_t* socket) {
    const uint32_t* first = sought.inodes.get();
    const uint32_t* last = first + sought.count;
    const uint32_t* at = std::lower_bound(first, last, inode);
    if (at == last || *at != inode) return false;
    *socket = static_cast<uint32_t>(at - first);
    return true;
}

}  // namespace linux_platform
