#ifndef PORTCHECK_LINUX_SOCKET_DUMP_TESTING_H
#define PORTCHECK_LINUX_SOCKET_DUMP_TESTING_H

// What the tests of the socket dump ask of it beyond dumpBlockSockets: the
// kernel asked in one way only, and answers that fail where the kernel
// itself would not.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "linux/diag_exchange.h"
#include "linux/socket_dump.h"

namespace linux_platform {

// How the kernel is asked: as dumpBlockSockets asks it (the filter in the
// kernel, with its fallbacks), without the filter (a request for each
// family: every socket comes back and the test is made here), or with the
// filter alone in the one request for both families, which must then be
// served (a refusal is the dump's failure), its answer taken as it is.
enum DumpMode { kAsTheAdapter, kFilterHere, kFilterInKernelOnly };


// dumpBlockSockets through transport, the kernel asked as mode says.
bool dumpBlockSocketsThrough(const DiagTransport& transport, DumpMode mode,
                             const PortBlocks& blocks, SocketList* out, ReadFailure* failure,
                             bool askSubflows = false);

}  // namespace linux_platform

#endif
