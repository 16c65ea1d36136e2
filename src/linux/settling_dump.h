#ifndef PORTCHECK_LINUX_SETTLING_DUMP_H
#define PORTCHECK_LINUX_SETTLING_DUMP_H

// A second dump of the blocks, and an MPTCP dump where it is needed, that
// tell the sockets closed since the first dump from those whose holder
// could not be found.

#include <cstdint>

#include "linux/sought_sockets.h"
#include "platform.h"

namespace linux_platform {

// Sets released[s] for each socket s that no holder was found for
// (holderCounts[s] 0) and that is closed now. Leaves released as it was
// when every socket has a holder, when a dump fails or memory runs short:
// then each unheld socket keeps an unknown holder.
void settleUnheldSockets(const PortBlocks& blocks, const SoughtSockets& sought,
                         const uint32_t* holderCounts, bool* released);

}  // namespace linux_platform

#endif
