#ifndef PORTCHECK_LINUX_SOCKET_DUMP_H
#define PORTCHECK_LINUX_SOCKET_DUMP_H

// The netlink transport of the socket dump: a sock_diag request for each of
// AF_INET and AF_INET6 that asks only for the sockets whose local port lies
// in the blocks, the answers read and parsed into one SocketList.

#include "linux/error_codes.h"
#include "linux/socket_list.h"
#include "platform.h"

namespace linux_platform {

// How the kernel is asked: with the port filter (and the same test made
// here on what it answers), without it (every socket comes back and the
// test is made here), or, for a test of the kernel's filter, with it alone.
enum DumpFilter { kFilterInKernel, kFilterHere, kFilterInKernelOnly };

// Appends every TCP socket in any state (bound-but-idle included, where the
// kernel dumps those) that holds an IPv4 endpoint with its local port in
// blocks (see parseDiagDatagram) to out, the IPv4 dump's first. False with
// failure filled in when it fails. A kernel that refuses the AF_INET6 dump as not supported
// has no IPv6 sockets, and the IPv4 ones answer alone; one that refuses the
// filter (EINVAL) is asked again without it. With askSubflows the kernel is
// asked for INET_DIAG_INFO, whose ULP attribute tells MPTCP subflows
// (SocketRecord::mptcpSubflow), where it gives that to this caller.
bool dumpBlockSockets(const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                      DumpFilter filter = kFilterInKernel, bool askSubflows = false);

// The inodes of every MPTCP socket (the connection-level socket a program
// holds, not its subflows) of both families, into a malloc'd array the
// caller frees; 0 for one no process holds any more. False when the kernel
// has no sock_diag for MPTCP or the dump fails.
bool dumpMptcpInodes(uint32_t** inodes, size_t* count, ReadFailure* failure);

}  // namespace linux_platform

#endif
