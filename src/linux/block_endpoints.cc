// visitBlockEndpoints: one dump that asks the kernel for the block ports
// only; when a socket is there, one walk of /proc for its holders; then the
// endpoints in the table's order.

#include "linux/block_endpoints.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdlib>

#include "linux/ipv6_connections.h"
#include "linux/socket_dump.h"

namespace linux_platform {

namespace {

// A row's place in the table as one 128-bit number: local address and port,
// then remote address and port, then the first owner's pid (48 + 48 + 32
// bits), the addresses in host order.
struct OrderKey {
    uint64_t high;
    uint64_t low;
    uint32_t row;
};

bool operator<(const OrderKey& a, const OrderKey& b) {
    if (a.high != b.high) return a.high < b.high;
    return a.low != b.low ? a.low < b.low : a.row < b.row;
}

OrderKey orderKeyOf(const SocketRecord& s, uint32_t pid, uint32_t row) {
    uint64_t local = static_cast<uint64_t>(ntohl(s.localAddr)) << 16 | s.localPort;
    uint64_t remote = static_cast<uint64_t>(ntohl(s.remoteAddr)) << 16 | s.remotePort;
    return {local << 16 | remote >> 32, remote << 32 | pid, row};
}

// The rows that some process holds, less the IPv6 rows that hold no IPv4
// port, sorted into the table's order. A holder that cannot be found sorts
// after every pid.
bool orderRows(BlockTable* table) {
    const SocketList& sockets = table->sockets;
    OrderKey* keys = static_cast<OrderKey*>(std::malloc((sockets.count + 1) * sizeof(OrderKey)));
    bool* passedOver = static_cast<bool*>(std::calloc(sockets.count + 1, sizeof(bool)));
    table->order = static_cast<uint32_t*>(std::malloc((sockets.count + 1) * sizeof(uint32_t)));
    if (keys == nullptr || passedOver == nullptr || table->order == nullptr) {
        std::free(keys);
        std::free(passedOver);
        return false;
    }
    passOverIpv6OnlyRows(sockets, table->owners, passedOver);
    size_t count = 0;
    for (size_t i = 0; i < sockets.count; ++i) {
        if (table->owners.ownerCount[i] == 0 || passedOver[i]) continue;
        uint32_t pid = table->owners.owners[table->owners.firstOwner[i]].pid;
        keys[count++] = orderKeyOf(sockets.records[i], pid == 0 ? 0xFFFFFFFFu : pid,
                                   static_cast<uint32_t>(i));
    }
    std::sort(keys, keys + count);
    for (size_t i = 0; i < count; ++i) table->order[i] = keys[i].row;
    table->count = count;
    std::free(keys);
    std::free(passedOver);
    return true;
}

}  // namespace

// By the kernel's rule for sharing a port (inet_csk_bind_conflict), a bind
// of 0.0.0.0:P with SO_REUSEADDR, as a server makes it, fails beside a
// socket on an overlapping address (the wildcard overlaps every address)
// that listens or did not set SO_REUSEADDR. A listener stops it whatever its
// address; so does, as far as the dump can tell, a socket bound to the
// wildcard (0.0.0.0, or [::] with V6ONLY off): whether it set SO_REUSEADDR
// is not in the dump. A socket on a specific address that does not listen
// stops it only without SO_REUSEADDR, which no dump says, so it is not
// taken to: a failed probe there is refused. A dual-stack connection from a
// plain IPv6 address (shown here as 0.0.0.0) is, to the kernel's IPv4 bind,
// on the specific address 127.0.0.6.
bool stopsWildcardBind(const SocketRecord& socket) {
    if (socket.state == TCP_LISTEN) return true;
    return socket.localAddr == 0 && socket.standing != kV6OnlyUnknown;
}

bool readBlockTable(const PortBlocks& blocks, BlockTable* table, ReadFailure* failure) {
    if (!dumpBlockSockets(blocks, &table->sockets, failure)) return false;
    if (!findSocketOwners(table->sockets, blocks, &table->owners, failure)) return false;
    if (!orderRows(table)) {
        failWithCode(failure, kNotEnoughMemory, "order the rows");
        return false;
    }
    return true;
}

void freeBlockTable(BlockTable* table) {
    freeSockets(&table->sockets);
    freeSocketOwners(&table->owners);
    std::free(table->order);
    table->order = nullptr;
    table->count = 0;
}

}  // namespace linux_platform

using namespace linux_platform;

bool visitBlockEndpoints(const PortBlocks& blocks, EndpointVisitor visit, void* context,
                         uint16_t* stopCode, PlatformFailure* failure) {
    BlockTable table;
    ReadFailure why{0, 0, nullptr};
    bool read = readBlockTable(blocks, &table, &why);
    if (!read) *failure = PlatformFailure{"GetTcpTable2", why.code};
    *stopCode = 0;
    for (size_t i = 0; read && *stopCode == 0 && i < table.count; ++i) {
        uint32_t row = table.order[i];
        const SocketRecord& socket = table.sockets.records[row];
        BlockEndpoint endpoint{socket.localPort,
                               table.owners.owners + table.owners.firstOwner[row],
                               table.owners.ownerCount[row], stopsWildcardBind(socket)};
        *stopCode = visit(endpoint, context);
    }
    freeBlockTable(&table);
    return read;
}
