#ifndef PORTCHECK_LINUX_DIAG_EXCHANGE_H
#define PORTCHECK_LINUX_DIAG_EXCHANGE_H

// One sock_diag dump over netlink: its request (one family's, or the older
// request that the kernel serves as one walk of both families) sent through
// a transport, and its answer handed datagram by datagram to a reader until
// the kernel says it is done. What the dump's sockets are is the readers'
// business (diag_datagram.cc); which dumps a run makes, socket_dump.cc's.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "linux/diag_datagram.h"
#include "linux/error_codes.h"
#include "platform.h"

namespace linux_platform {

// The two calls through which a dump talks to the kernel over its
// sock_diag socket: the system's sendto and recvfrom (to and from the
// kernel), or a test's in their place. receive gives the datagram's whole
// length (more than length when it was cut short) and its sender's port
// id, or -1 with errno.
struct DiagTransport {
    ssize_t (*send)(int sock, const void* message, size_t length, void* context);
    ssize_t (*receive)(int sock, void* buffer, size_t length, uint32_t* sender, void* context);
    void* context;
};

// The transport of a real run: the kernel itself.
const DiagTransport& kernelTransport();

// The size of the buffer a dump reads its answer through.
constexpr size_t kDumpBufferSize = 64 * 1024;

// What a dump asks for.
struct DumpAsked {
    uint32_t protocol;         // IPPROTO_TCP or IPPROTO_MPTCP
    uint8_t extensions;        // idiag_ext bits
    const PortBlocks* filter;  // the port filter the kernel runs, or none
};

// Reads one datagram of a dump's answer.
typedef DumpStep (*DatagramReader)(const void* data, size_t length, uint32_t sequence,
                                   void* context, ReadFailure* failure);

// How a dump ended. kRefused: the kernel answered that it does not serve
// the request (EINVAL for a message type it does not know or a filter it
// will not run, EOPNOTSUPP when the handler of the older request is
// missing, ENOENT, EPROTONOSUPPORT or EAFNOSUPPORT when it has no handler
// for the protocol or family asked), at its start or part way.
enum DumpOutcome { kDumped, kRefused, kFailed };

// The one walk of both families (the older request, AF_UNSPEC) over a fresh
// sock_diag socket, read through buffer (kDumpBufferSize bytes) by read.
DumpOutcome dumpBothFamiliesInOneWalk(const DiagTransport& transport, const DumpAsked& asked,
                                      uint32_t sequence, void* buffer, DatagramReader read,
                                      void* context, ReadFailure* failure);

// Both families over one fresh socket, one dump after the other (a netlink
// socket runs one dump at a time), with sequence numbers sequence and the
// one after it. A kernel without IPv6 refuses the second dump, and has no
// IPv6 socket that could hold an IPv4 port: the IPv4 dump answers alone.
DumpOutcome dumpEachFamily(const DiagTransport& transport, const DumpAsked& asked,
                           uint32_t sequence, void* buffer, DatagramReader read, void* context,
                           ReadFailure* failure);

}  // namespace linux_platform

#endif
