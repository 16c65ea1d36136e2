// GetTcpTable2: the socket dump with each socket's owner, in the order
// the caller asks for, sized as the two-query protocol expects.

#include <algorithm>
#include <cstdlib>

#include "linux/owner_identity.h"
#include "linux/parsers.h"
#include "linux/socket_dump.h"
#include "linux/socket_owners.h"

namespace linux_platform {

ULONG tableSizeWithHeadroom(size_t rows) {
    // A quarter more rows, and never fewer than 16 spare.
    size_t room = rows + std::max<size_t>(rows / 4, 16);
    size_t bytes = sizeof(DWORD) + room * sizeof(MIB_TCPROW2);
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
}

namespace {

// A row's place in the table as one 128-bit number: local address and port,
// then remote address and port, then owner pid, the addresses and ports in
// host order (48 + 48 + 32 bits). Comparing two of these is two integer
// compares, where comparing the rows themselves swaps bytes on every call.
struct OrderKey {
    uint64_t high;
    uint64_t low;
    uint32_t index;  // the row it was made from
};

OrderKey orderKey(DWORD localAddr, DWORD localPort, DWORD remoteAddr, DWORD remotePort, DWORD pid,
                  uint32_t index) {
    uint64_t local = static_cast<uint64_t>(ntohl(localAddr)) << 16 |
                     ntohs(static_cast<uint16_t>(localPort));
    uint64_t remote = static_cast<uint64_t>(ntohl(remoteAddr)) << 16 |
                      ntohs(static_cast<uint16_t>(remotePort));
    return {local << 16 | remote >> 32, remote << 32 | pid, index};
}

bool operator<(const OrderKey& a, const OrderKey& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

OrderKey orderKeyOf(const MIB_TCPROW2& row) {
    return orderKey(row.dwLocalAddr, row.dwLocalPort, row.dwRemoteAddr, row.dwRemotePort,
                    row.dwOwningPid, 0);
}

// The first query with a small buffer only learns the size, yet the dump is
// the expensive half of the work. It is kept for the query that follows with
// the size the first one reported, however long that takes to come (the
// caller may be stopped in between: Ctrl-Z, a debugger, a frozen cgroup);
// the caller then gets the table as it was at the first query, and a table
// that grew in between cannot make the second one fail. A first query that
// the buffer was large enough for keeps its dump as well, for a second one
// of the same size: the caller's protocol asks again whatever the first
// query answered. A query answered from a kept dump keeps nothing.
struct PendingDump {
    SocketList sockets;
    ULONG reportedSize = 0;  // reused only by a query that brings this size
    bool held = false;
    bool releasedAtExit = false;
};

PendingDump pending;

bool pendingFits(ULONG size) {
    return pending.held && size == pending.reportedSize;
}

void dropPending() {
    freeSockets(&pending.sockets);
    pending.held = false;
}

void keepForNextQuery(const SocketList& sockets, ULONG size) {
    pending.sockets = sockets;
    pending.reportedSize = size;
    pending.held = true;
    // A caller that never asks again leaves the kept dump to the exit.
    if (!pending.releasedAtExit) pending.releasedAtExit = std::atexit(dropPending) == 0;
}

}  // namespace

void sortRows(MIB_TCPROW2* rows, size_t count) {
    std::sort(rows, rows + count, [](const MIB_TCPROW2& a, const MIB_TCPROW2& b) {
        return orderKeyOf(a) < orderKeyOf(b);
    });
}

}  // namespace linux_platform

using namespace linux_platform;

ULONG GetTcpTable2(MIB_TCPTABLE2* tcpTable, ULONG* sizePointer, BOOL order) {
    if (sizePointer == nullptr) return ERROR_INVALID_PARAMETER;

    SocketList sockets;
    const bool kept = tcpTable != nullptr && pendingFits(*sizePointer);
    if (kept) {
        sockets = pending.sockets;
        pending.sockets = SocketList();
        pending.held = false;
    } else {
        dropPending();
        ULONG answer = dumpSockets(&sockets, kEveryState);
        if (answer != NO_ERROR) {
            freeSockets(&sockets);
            return answer;
        }
    }

    size_t capacity = 0;
    if (tcpTable != nullptr && *sizePointer >= sizeof(DWORD)) {
        capacity = (*sizePointer - sizeof(DWORD)) / sizeof(MIB_TCPROW2);
    }
    if (tcpTable == nullptr || sockets.count > capacity) {
        *sizePointer = tableSizeWithHeadroom(sockets.count);
        keepForNextQuery(sockets, *sizePointer);
        return ERROR_INSUFFICIENT_BUFFER;
    }

    // With the owners known, each row is written once, straight to its place
    // in the caller's table.
    MIB_TCPROW2* rows = tcpTable->table;
    DWORD* owners = static_cast<DWORD*>(std::malloc((sockets.count + 1) * sizeof(DWORD)));
    uint64_t* starts = static_cast<uint64_t*>(std::malloc((sockets.count + 1) * sizeof(uint64_t)));
    OrderKey* keys =
        order ? static_cast<OrderKey*>(std::malloc((sockets.count + 1) * sizeof(OrderKey))) : nullptr;
    ULONG answer = ERROR_NOT_ENOUGH_MEMORY;
    if (owners != nullptr && starts != nullptr && (keys != nullptr || !order)) {
        answer = findOwners(sockets, owners, starts);
    }
    if (answer == NO_ERROR) {
        releaseClosedSockets(sockets, owners);
        rememberOwners(owners, starts, sockets.count);
    }
    if (answer == NO_ERROR) {
        if (order) {
            for (size_t i = 0; i < sockets.count; ++i) {
                const SocketRecord& s = sockets.records[i];
                keys[i] = orderKey(s.localAddr, s.localPort, s.remoteAddr, s.remotePort, owners[i],
                                   static_cast<uint32_t>(i));
            }
            std::sort(keys, keys + sockets.count);
        }
        for (size_t i = 0; i < sockets.count; ++i) {
            size_t from = order ? keys[i].index : i;
            const SocketRecord& s = sockets.records[from];
            rows[i] = MIB_TCPROW2{s.state,      s.localAddr,  s.localPort, s.remoteAddr,
                                  s.remotePort, owners[from], TcpConnectionOffloadStateInHost};
        }
        tcpTable->dwNumEntries = static_cast<DWORD>(sockets.count);
    }
    std::free(keys);
    std::free(starts);
    std::free(owners);
    if (answer == NO_ERROR && !kept) {
        keepForNextQuery(sockets, *sizePointer);
    } else {
        freeSockets(&sockets);
    }
    return answer;
}
