// IPv6-only listeners and the connections they accepted. The kernel sends
// IPV6_V6ONLY with listening and bound sockets only; a connection carries no
// flag, and one accepted from an IPv6-only listener is IPv6-only like it.
// Which listener accepted a connection the dump does not say, so it is
// shown through the processes that hold both.

#include "linux/ipv6_connections.h"

#include <cstdlib>
#include <cstring>

namespace linux_platform {

namespace {

bool isWildcard(const uint32_t address[4]) {
    return (address[0] | address[1] | address[2] | address[3]) == 0;
}

// Whether listener row l listens where connection row c is: on its address,
// or on ::, and its port.
bool listensFor(const SocketRecord& l, const SocketRecord& c) {
    return l.localPort == c.localPort &&
           (isWildcard(l.localAddr6) ||
            std::memcmp(l.localAddr6, c.localAddr6, sizeof l.localAddr6) == 0);
}

bool holdsRow(const SocketOwners& owners, size_t row, const EndpointOwner& holder) {
    for (uint32_t k = 0; k < owners.ownerCount[row]; ++k) {
        const EndpointOwner& other = owners.owners[owners.firstOwner[row] + k];
        if (other.pid == holder.pid && other.startTime == holder.startTime) return true;
    }
    return false;
}

// The third condition: every holder of connection row c holds one of the
// listener rows that listen for it.
bool heldOnlyByListenersHolders(const SocketList& rows, const SocketOwners& owners,
                                const uint32_t* listeners, size_t listenerCount, size_t c) {
    if (owners.ownerCount[c] == 0) return false;
    for (uint32_t k = 0; k < owners.ownerCount[c]; ++k) {
        const EndpointOwner& holder = owners.owners[owners.firstOwner[c] + k];
        if (holder.pid == 0 || holder.name == nullptr || holder.name[0] == '\0') return false;
        bool holdsListener = false;
        for (size_t l = 0; l < listenerCount && !holdsListener; ++l) {
            holdsListener = listensFor(rows.records[listeners[l]], rows.records[c]) &&
                            holdsRow(owners, listeners[l], holder);
        }
        if (!holdsListener) return false;
    }
    return true;
}

}  // namespace

void passOverIpv6OnlyRows(const SocketList& rows, const SocketOwners& owners, bool* passedOver) {
    uint64_t dualStackPorts[65536 / 64] = {};
    size_t listenerCount = 0;
    for (size_t i = 0; i < rows.count; ++i) {
        const SocketRecord& row = rows.records[i];
        if (row.standing == kDualStack) dualStackPorts[row.localPort / 64] |= 1ull << (row.localPort % 64);
        if (row.standing == kV6OnlyListener) {
            passedOver[i] = true;
            ++listenerCount;
        }
    }
    if (listenerCount == 0) return;
    uint32_t* listeners = static_cast<uint32_t*>(std::malloc(listenerCount * sizeof(uint32_t)));
    if (listeners == nullptr) return;
    listenerCount = 0;
    for (size_t i = 0; i < rows.count; ++i) {
        if (rows.records[i].standing == kV6OnlyListener) listeners[listenerCount++] = static_cast<uint32_t>(i);
    }
    for (size_t i = 0; i < rows.count; ++i) {
        const SocketRecord& row = rows.records[i];
        if (row.standing != kV6OnlyUnknown) continue;
        if ((dualStackPorts[row.localPort / 64] >> (row.localPort % 64) & 1) != 0) continue;
        bool listened = false;
        for (size_t l = 0; l < listenerCount && !listened; ++l) {
            listened = listensFor(rows.records[listeners[l]], row);
        }
        if (listened && heldOnlyByListenersHolders(rows, owners, listeners, listenerCount, i)) {
            passedOver[i] = true;
        }
    }
    std::free(listeners);
}

}  // namespace linux_platform
