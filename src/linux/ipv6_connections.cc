// IPv6-only listeners and the connections they accepted. The kernel sends
// IPV6_V6ONLY with listening and bound sockets only; a connection carries no
// flag, and one accepted from an IPv6-only listener is IPv6-only like it.
// Which listener accepted a connection the dump does not say, so it is
// shown through the processes that hold both.

#include "linux/ipv6_connections.h"

#include <algorithm>
#include <bitset>
#include <cstring>

#include "linux/owned.h"

namespace linux_platform {

namespace {

// One holder of one IPv6-only listener, by where the listener listens: the
// holders of the listeners of a port and address lie side by side once
// sorted, so that whether a process holds one is a binary search, whatever
// the number of listeners and connections.
struct ListenerHold {
    uint16_t port;
    uint32_t address[4];  // all zero for ::
    uint32_t pid;
    uint64_t startTime;
};

bool operator<(const ListenerHold& a, const ListenerHold& b) {
    if (a.port != b.port) return a.port < b.port;
    int order = std::memcmp(a.address, b.address, sizeof a.address);
    if (order != 0) return order < 0;
    return a.pid != b.pid ? a.pid < b.pid : a.startTime < b.startTime;
}

// Whether holder holds a listener on port at address, or on :: at port.
bool holdsListenerFor(const ListenerHold* holds, size_t count, const SocketRecord& connection,
                      const EndpointOwner& holder) {
    ListenerHold key{connection.localPort, {0, 0, 0, 0}, holder.pid, holder.startTime};
    if (std::binary_search(holds, holds + count, key)) return true;
    std::memcpy(key.address, connection.localAddr6, sizeof key.address);
    return std::binary_search(holds, holds + count, key);
}

// The third condition: connection row c has holders, all found and named,
// and each holds one of the listeners that listen for it.
bool heldOnlyByListenersHolders(const SocketList& rows, const SocketOwners& owners,
                                const ListenerHold* holds, size_t count, size_t c) {
    if (owners.ownerCount[c] == 0) return false;
    for (uint32_t k = 0; k < owners.ownerCount[c]; ++k) {
        const EndpointOwner& holder = owners.owners[owners.firstOwner[c] + k];
        if (holder.pid == 0 || holder.name == nullptr || holder.name[0] == '\0') return false;
        if (!holdsListenerFor(holds, count, rows.items[c], holder)) return false;
    }
    return true;
}

}  // namespace

void passOverIpv6OnlyRows(const SocketList& rows, const SocketOwners& owners, bool* passedOver) {
    std::bitset<65536> dualStackPorts;
    size_t holdCount = 0;
    for (size_t i = 0; i < rows.count; ++i) {
        const SocketRecord& row = rows.items[i];
        if (row.standing == kDualStack) dualStackPorts[row.localPort] = true;
        if (row.standing == kV6OnlyListener) {
            passedOver[i] = true;
            holdCount += owners.ownerCount[i];
        }
    }
    if (holdCount == 0) return;
    MallocArray<ListenerHold> holds = allocateZeroed<ListenerHold>(holdCount);
    if (!holds) return;
    holdCount = 0;
    for (size_t i = 0; i < rows.count; ++i) {
        const SocketRecord& row = rows.items[i];
        if (row.standing != kV6OnlyListener) continue;
        for (uint32_t k = 0; k < owners.ownerCount[i]; ++k) {
            const EndpointOwner& holder = owners.owners[owners.firstOwner[i] + k];
            ListenerHold hold{row.localPort, {0, 0, 0, 0}, holder.pid, holder.startTime};
            std::memcpy(hold.address, row.localAddr6, sizeof hold.address);
            holds[holdCount++] = hold;
        }
    }
    std::sort(holds.get(), holds.get() + holdCount);
    for (size_t i = 0; i < rows.count; ++i) {
        const SocketRecord& row = rows.items[i];
        if (row.standing != kV6OnlyUnknown) continue;
        if (dualStackPorts[row.localPort]) continue;
        if (heldOnlyByListenersHolders(rows, owners, holds.get(), holdCount, i)) {
            passedOver[i] = true;
        }
    }
}

}  // namespace linux_platform
