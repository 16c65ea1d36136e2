#ifndef PORTCHECK_LINUX_DIAG_DATAGRAM_H
#define PORTCHECK_LINUX_DIAG_DATAGRAM_H

// The reader of a sock_diag dump's answer: the netlink messages of one
// datagram, and which sockets among them hold an IPv4 port.

#include <cstddef>
#include <cstdint>

#include "linux/error_codes.h"
#include "linux/socket_list.h"
#include "platform.h"

namespace linux_platform {

// Outcome of one datagram of a dump.
enum DumpStep { kDumpMore, kDumpDone, kDumpFailed };

// Walks the netlink messages of one datagram of a dump with sequence number
// sequence (those of other sequences are ignored): visit sees the payload of
// each socket message (an inet_diag_msg and its attributes, in a message of
// type SOCK_DIAG_BY_FAMILY or TCPDIAG_GETSOCK, the request's) and answers
// false, with failure filled in, to end the walk. kDumpDone at the end of
// the dump; kDumpFailed, with failure, for the kernel's errno of an error
// message or of a dump that ended failing, or a malformed answer (a message
// cut short: kReadFailed, no errno).
typedef bool (*SocketMessageVisitor)(const unsigned char* payload, size_t length, void* context,
                                     ReadFailure* failure);
DumpStep walkDiagDatagram(const void* data, size_t length, uint32_t sequence,
                          ReadFailure* failure, SocketMessageVisitor visit, void* context);

// Appends the sockets that hold an IPv4 endpoint, and whose local port lies
// in blocks when blocks is given, from one datagram of a dump with sequence
// number sequence; messages of other sequences are ignored.
// IPv4 sockets are taken as they are. An IPv6 socket on ::ffff:a.b.c.d is
// taken as a.b.c.d. Any other IPv6 socket whose IPV6_V6ONLY is off, or not
// known to be on, holds its port against an IPv4 bind of 0.0.0.0 and is
// taken as 0.0.0.0: the kernel sends its V6ONLY attribute with listening and
// bound sockets only (on for every one bound to a specific IPv6 address, by
// the kernel's own rule), so a connection has none and is kV6OnlyUnknown.
// An IPv6-only listener is appended as kV6OnlyListener, which tells which
// connections it accepted (passOverIpv6OnlyRows); every other IPv6-only
// socket is left out. The remote
// address of an IPv6 socket is its mapped IPv4 address, else 0.0.0.0.
// On kDumpFailed, failure says why: the kernel's errno of an error message
// or of a dump that ended failing, memory the list could not get, or a
// malformed answer (kReadFailed, no errno): a message cut short, or a TCP
// socket's attributes, or those nested in its ULP attribute, that do not
// walk to their end, whichever of them the socket needs.
DumpStep parseDiagDatagram(const void* data, size_t length, uint32_t sequence,
                           const PortBlocks* blocks, SocketList* out, ReadFailure* failure);

// The same for one socket message (payload: an inet_diag_msg and its
// attributes), as walkDiagDatagram hands it to a visitor: false, with
// failure, for a message cut short or memory the list could not get.
bool keepDiagSocket(const unsigned char* payload, size_t length, const PortBlocks* blocks,
                    SocketList* out, ReadFailure* failure);

}  // namespace linux_platform

#endif
