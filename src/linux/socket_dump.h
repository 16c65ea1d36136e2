#ifndef PORTCHECK_LINUX_SOCKET_DUMP_H
#define PORTCHECK_LINUX_SOCKET_DUMP_H

// The netlink transport of the socket dump: one sock_diag request that the
// kernel serves as one walk of its TCP table for both AF_INET and AF_INET6,
// asking only for the sockets whose local port lies in the blocks (a
// request for each family where the kernel refuses that one), the answers
// read and parsed into one SocketList. What only tests ask of it is in
// socket_dump_testing.h.

#include <cstddef>
#include <cstdint>

#include "linux/error_codes.h"
#include "linux/owned.h"
#include "linux/socket_list.h"
#include "platform.h"

namespace linux_platform {

// Appends every TCP socket in any state (bound-but-idle included, where the
// kernel dumps those) that holds an IPv4 endpoint with its local port in
// blocks (see parseDiagDatagram) to out, the IPv4 sockets first, each
// family in the kernel's order. False with failure filled in when it fails.
//
// The kernel is asked once, with the inet_diag request that dumps both
// families in one walk (TCPDIAG_GETSOCK) and the port filter. Should it
// refuse that request (its answer is EINVAL, EOPNOTSUPP, ENOENT,
// EPROTONOSUPPORT or EAFNOSUPPORT, at the start of the dump or part way),
// the rows it gave are dropped and each family is asked for on a fresh
// socket with a SOCK_DIAG_BY_FAMILY request; one that refuses the AF_INET6
// one as not supported has no IPv6 sockets, and the IPv4 ones answer alone;
// one that refuses the filter there (EINVAL) is asked again, on a fresh
// socket, without it, and the test of the blocks is made here. Any other
// failure, or a refusal told by a failed system call rather than by the
// kernel's answer, fails. With askSubflows the kernel is asked for
// INET_DIAG_INFO, whose ULP attribute tells MPTCP subflows
// (SocketRecord::mptcpSubflow), where it gives that to this caller.
bool dumpBlockSockets(const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                      bool askSubflows = false);

// Appends the inodes of every MPTCP socket (the connection-level socket a
// program holds, not its subflows) of both families to inodes; inode 0, of
// one no process holds any more, is left out. False when the kernel has no
// sock_diag for MPTCP or the dump fails.
bool dumpMptcpInodes(GrowableArray<uint32_t>* inodes, ReadFailure* failure);

}  // namespace linux_platform

#endif
