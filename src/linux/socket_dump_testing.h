#ifndef PORTCHECK_LINUX_SOCKET_DUMP_TESTING_H
#define PORTCHECK_LINUX_SOCKET_DUMP_TESTING_H

// What the tests of the socket dump ask of it beyond dumpBlockSockets: the
// kernel asked in one way only, and answers that fail where the kernel
// itself would not.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "linux/socket_dump.h"

namespace linux_platform {

// How the kernel is asked: as dumpBlockSockets asks it (the filter in the
// kernel, with its fallbacks), without the filter (a request for each
// family: every socket comes back and the test is made here), or with the
// filter alone in the one request for both families, which must then be
// served (a refusal is the dump's failure), its answer taken as it is.
enum DumpMode { kAsTheAdapter, kFilterHere, kFilterInKernelOnly };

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

// The transport dumpBlockSockets uses: the kernel itself.
const DiagTransport& kernelTransport();

// dumpBlockSockets through transport, the kernel asked as mode says.
bool dumpBlockSocketsThrough(const DiagTransport& transport, DumpMode mode,
                             const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                             bool askSubflows = false);

}  // namespace linux_platform

#endif
