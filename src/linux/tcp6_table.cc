#include "platform.h"

// The core counts every [::] and IPv4-mapped row of an IPv6 table as a
// holder of its IPv4 port, since Windows's table cannot tell a dual-stack
// socket from an IPv6-only one. Here that rule must not be applied: this
// layer's IPv4 table already holds every socket that takes IPv4 connections
// by the kernel's own V6ONLY flag (a dual-stack [::] socket as 0.0.0.0, an
// IPv4-mapped one as its IPv4 address), so a second table would add the
// IPv6-only sockets the kernel keeps apart and count the dual-stack ones
// twice. The core reads this layer as a system without IPv6.
ULONG GetTcp6Table2(MIB_TCP6TABLE2*, ULONG*, BOOL) {
    return ERROR_NOT_SUPPORTED;
}
