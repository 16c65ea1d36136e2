#ifndef PORTCHECK_LINUX_DIAG_FILTER_H
#define PORTCHECK_LINUX_DIAG_FILTER_H

// The filter on the local port that a sock_diag dump request carries, so
// that the kernel answers with the sockets of the blocks only (the reader
// of its answer, diag_datagram.cc, tests each socket again with the core's
// portInBlocks).

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace linux_platform {

// The inet_diag bytecode that accepts a socket whose local port lies in one
// of the blocks (ports past 65535 left out), into out; returns its length,
// at most kMostFilterBytes. With no port in any block it accepts nothing.
constexpr size_t kMostFilterBytes = 3 * 16 + 2 * 4;
size_t blockFilter(const PortBlocks& blocks, unsigned char* out);

}  // namespace linux_platform

#endif
