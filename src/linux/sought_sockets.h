#ifndef PORTCHECK_LINUX_SOUGHT_SOCKETS_H
#define PORTCHECK_LINUX_SOUGHT_SOCKETS_H

// The sockets of a dump whose holders are sought: its rows' distinct
// inodes, each numbered, so that a socket link read in /proc leads to the
// rows it holds.

#include <cstddef>
#include <cstdint>

#include "linux/owned.h"
#include "linux/socket_list.h"

namespace linux_platform {

constexpr uint32_t kNoSocket = 0xFFFFFFFFu;

// Several rows may share one socket (the subflows of an MPTCP connection
// are all its socket's). Inode 0 is no socket: nothing holds such a row.
struct SoughtSockets {
    MallocArray<uint32_t> inodes;          // socket s has inodes[s], in rising order
    size_t count = 0;                      // sockets
    MallocArray<uint32_t> rowSockets;      // per row: its socket, or kNoSocket
    MallocArray<bool> v6OnlyListener;      // per socket: only IPv6-only listener rows
    // Some socket is more than an IPv6-only listener, whose holders matter
    // only beside connections on its port: else no holder is looked for.
    bool anyToSeek = false;
};

// Numbers the sockets of rows; false when memory ran short.
bool indexSoughtSockets(const SocketList& rows, SoughtSockets* sought);

// The socket number of inode; false when the blocks have no such socket.
bool findSocket(const SoughtSockets& sought, uint32_t inode, uint32_t* socket);

}  // namespace linux_platform

#endif
