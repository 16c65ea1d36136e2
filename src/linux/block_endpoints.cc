// visitBlockEndpoints: a dump that asks the kernel for the block ports
// only; when a socket is there that some process may hold, a search of
// /proc for its holders, and for the sockets no holder was found for, a
// second dump of the blocks (with an MPTCP dump when an unheld socket is a
// subflow) that tells which were closed meanwhile; then the endpoints in
// the table's order. Up to three dumps in all.

#include "linux/block_endpoints.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <tuple>

#include "linux/holder_times.h"
#include "linux/holdings.h"
#include "linux/ipv6_connections.h"
#include "linux/owner_gathering.h"
#include "linux/proc_view.h"
#include "linux/process_walk.h"
#include "linux/procfs.h"
#include "linux/ring_files.h"
#include "linux/settling_dump.h"
#include "linux/socket_dump.h"
#include "linux/sought_sockets.h"
#include "linux/thread_tables.h"

namespace linux_platform {

namespace {

// A row's place in the table: local address and port, then remote address
// and port, then the first owner's pid, the addresses as numbers in host
// order; the row itself keeps the sort stable.
struct RowPlace {
    uint32_t localAddress;
    uint16_t localPort;
    uint32_t remoteAddress;
    uint16_t remotePort;
    uint32_t firstPid;
    uint32_t row;
};

bool comesBefore(const RowPlace& a, const RowPlace& b) {
    return std::tie(a.localAddress, a.localPort, a.remoteAddress, a.remotePort, a.firstPid, a.row) <
           std::tie(b.localAddress, b.localPort, b.remoteAddress, b.remotePort, b.firstPid, b.row);
}

RowPlace placeOf(const SocketRecord& s, uint32_t firstPid, uint32_t row) {
    return {ntohl(s.localAddr), s.localPort, ntohl(s.remoteAddr), s.remotePort, firstPid, row};
}

// The rows that some process holds, less the IPv6 rows that hold no IPv4
// port, sorted into the table's order. A holder that cannot be found sorts
// after every pid.
bool orderRows(BlockTable* table) {
    const SocketList& sockets = table->sockets;
    MallocArray<RowPlace> places = allocateZeroed<RowPlace>(sockets.count);
    MallocArray<bool> passedOver = allocateZeroed<bool>(sockets.count);
    table->order = allocateZeroed<uint32_t>(sockets.count);
    if (!places || !passedOver || !table->order) return false;
    passOverIpv6OnlyRows(sockets, table->owners, passedOver.get());
    size_t count = 0;
    for (size_t i = 0; i < sockets.count; ++i) {
        if (table->owners.ownerCount[i] == 0 || passedOver[i]) continue;
        uint32_t pid = table->owners.owners[table->owners.firstOwner[i]].pid;
        places[count++] = placeOf(sockets.items[i], pid == 0 ? 0xFFFFFFFFu : pid,
                                  static_cast<uint32_t>(i));
    }
    std::sort(places.get(), places.get() + count, comesBefore);
    for (size_t i = 0; i < count; ++i) table->order[i] = places[i].row;
    table->count = count;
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

// The first dump, then the holders of its sockets through /proc: every
// process's own table, the threads' own tables, the rings' registered
// files, each finding holders the one before could not see (a socket that
// a process's own table shows may be held through a thread's table or a
// ring as well, by a process not allowed beside one that is: every socket
// is sought in each). Then the sockets left without a holder are settled
// by a second dump, the holders of shared sockets timed, and each row's
// owners gathered and put in order.
bool readBlockTable(const PortBlocks& blocks, BlockTable* table, ReadFailure* failure) {
    if (!dumpBlockSockets(blocks, &table->sockets, failure)) return false;
    SoughtSockets sought;
    Holdings holdings;
    MallocArray<bool> released;
    if (!indexSoughtSockets(table->sockets, &sought) || !startHoldings(sought, &holdings) ||
        !(released = allocateZeroed<bool>(sought.count))) {
        failWithCode(failure, kNotEnoughMemory, "index the block sockets");
        return false;
    }
    OutOfSight outOfSight{false, false};
    if (!sought.anyToSeek) {
        // No process holds a socket without an inode, and the holders of
        // IPv6-only listeners matter only beside connections on their port:
        // /proc is not opened.
        std::fill(released.get(), released.get() + sought.count, true);
    } else {
        OwnedFd proc(openProc(failure));
        uint32_t shownSelf;
        if (!proc.valid() || !findThisProcess(proc.get(), &shownSelf, failure)) return false;
        outOfSight.someTables = procHidesOtherUsers(proc.get());
        outOfSight.otherNamespaces = procMissesOtherNamespaces(proc.get(), shownSelf);
        Walk walk;
        if (!walkProcesses(proc.get(), &holdings, &walk, failure)) return false;
        outOfSight.someTables = outOfSight.someTables || walk.sawHiddenTable;
        if (!searchThreadTables(proc.get(), shownSelf, walk, &holdings, failure) ||
            !searchRings(proc.get(), walk.rings, outOfSight.someTables, &holdings, failure)) {
            return false;
        }
        settleUnheldSockets(blocks, sought, holdings.holderCounts.get(), released.get());
        if (!timeSharedHolders(proc.get(), &holdings, failure)) return false;
    }
    if (!gatherOwners(table->sockets, sought, &holdings, released.get(), outOfSight,
                      &table->gathered)) {
        failWithCode(failure, kNotEnoughMemory, "gather the owners");
        return false;
    }
    table->owners = viewOf(table->gathered);
    if (!orderRows(table)) {
        failWithCode(failure, kNotEnoughMemory, "order the rows");
        return false;
    }
    return true;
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
        const SocketRecord& socket = table.sockets.items[row];
        BlockEndpoint endpoint{socket.localPort,
                               table.owners.owners + table.owners.firstOwner[row],
                               table.owners.ownerCount[row], stopsWildcardBind(socket)};
        *stopCode = visit(endpoint, context);
    }
    return read;
}
