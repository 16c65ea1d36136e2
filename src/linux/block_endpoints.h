#ifndef PORTCHECK_LINUX_BLOCK_ENDPOINTS_H
#define PORTCHECK_LINUX_BLOCK_ENDPOINTS_H

// The endpoints of the blocks as visitBlockEndpoints hands them out: the
// block sockets of the first dump with their holders, in the table's order.

#include <cstddef>
#include <cstdint>

#include "linux/error_codes.h"
#include "linux/socket_list.h"
#include "linux/owned.h"
#include "linux/owner_gathering.h"
#include "platform.h"

namespace linux_platform {

// sockets.items[order[0..count)] are the endpoints that some process
// holds, in the table's order: by local address and port, then remote
// address and port, each as a number in host order (0.0.0.0 first,
// 127.0.0.1 before 127.0.0.2), then by the pid of the first owner. Row i's
// owners are owners.ownerCount[i] from owners.owners[owners.firstOwner[i]],
// which point into gathered.
struct BlockTable {
    SocketList sockets;
    GatheredOwners gathered;
    SocketOwners owners;
    MallocArray<uint32_t> order;
    size_t count = 0;
};

// Whether socket by itself keeps a server's bind of 0.0.0.0 to its port
// from working (BlockEndpoint::stopsWildcardBind).
bool stopsWildcardBind(const SocketRecord& socket);

// Reads the table of blocks; false with failure filled in when it cannot.
// The table gives back what it holds when it goes out of scope.
bool readBlockTable(const PortBlocks& blocks, BlockTable* table, ReadFailure* failure);

}  // namespace linux_platform

#endif
