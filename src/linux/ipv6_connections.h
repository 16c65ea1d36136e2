#ifndef PORTCHECK_LINUX_IPV6_CONNECTIONS_H
#define PORTCHECK_LINUX_IPV6_CONNECTIONS_H

// Which IPv6 rows of the dump are no endpoints of an IPv4 port: IPv6-only
// listeners, and the connections shown to have been accepted by one.

#include "linux/socket_list.h"
#include "linux/owner_gathering.h"

namespace linux_platform {

// Sets passedOver[i] for each row i that holds no IPv4 port: an IPv6-only
// listener (kV6OnlyListener), kept in the dump only for this; and a
// connection of unknown V6ONLY (kV6OnlyUnknown) that can be shown to have
// been accepted from an IPv6-only listener, whose flag it then took:
// - such a listener listens on its address (or on ::) and port;
// - no socket on that port has V6ONLY off (a dual-stack listener may have
//   accepted it, or a dual-stack socket bound there through SO_REUSEPORT
//   may be it);
// - it has holders, all found and named, and each of them holds such a
//   listener too, as a server and its workers hold the listener whose
//   connections they serve.
// A dual-stack client bound to the listener's port through SO_REUSEPORT
// and connected (only the listener's own user may do that) is held by a
// process that does not hold the listener, and counts. Any other row is
// left as it was; short of memory, every connection counts.
void passOverIpv6OnlyRows(const SocketList& rows, const SocketOwners& owners, bool* passedOver);

}  // namespace linux_platform

#endif
