#ifndef PORTCHECK_LINUX_PARSERS_H
#define PORTCHECK_LINUX_PARSERS_H

// The pieces of the Linux layer that read text and messages made by the
// kernel, apart from the system calls that fetch them, so that tests and
// fuzzers can feed them any bytes.

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace linux_platform {

// What the kernel says of an IPv6 socket's IPV6_V6ONLY, as far as the
// record needs it.
enum Ipv6Standing : uint8_t {
    kIpv4Form,        // an IPv4 socket, or an IPv6 one on an IPv4-mapped address
    kDualStack,       // V6ONLY off: it holds its port against IPv4 wildcard binds
    kV6OnlyUnknown,   // no flag sent (connections): counted, unless a listener settles it
    kV6OnlyListener,  // an IPv6-only listener, kept only to settle the above
};

// One TCP socket that holds an IPv4 endpoint, as the kernel's socket dump
// reports it: an IPv4 socket, or an IPv6 socket on an IPv4-mapped address
// or whose IPV6_V6ONLY is off or not known to be on, with its addresses in
// IPv4 form. Addresses and ports stay in network byte order; inode 0 means
// no process holds it.
struct SocketRecord {
    DWORD state;  // MIB_TCP_STATE value
    DWORD localAddr;
    DWORD localPort;
    DWORD remoteAddr;
    DWORD remotePort;
    uint32_t inode;
    Ipv6Standing standing;
    uint32_t localAddr6[4];  // the IPv6 address of kV6OnlyUnknown and kV6OnlyListener
};

// A growable array of sockets; appendSocket is false when memory runs out.
struct SocketList {
    SocketRecord* records = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

bool appendSocket(SocketList* list, const SocketRecord& record);
void freeSockets(SocketList* list);

// Outcome of one datagram of a sock_diag dump.
enum DumpStep { kDumpMore, kDumpDone, kDumpFailed };

// Appends the sockets that hold an IPv4 endpoint from one datagram of a dump
// with sequence number sequence; messages of other sequences are ignored.
// IPv4 sockets are taken as they are. An IPv6 socket on ::ffff:a.b.c.d is
// taken as a.b.c.d. Any other IPv6 socket whose IPV6_V6ONLY is off, or not
// known to be on, holds its port against an IPv4 bind of 0.0.0.0 and is
// taken as 0.0.0.0: the kernel sends its V6ONLY attribute with listening and
// bound sockets only (on for every one bound to a specific IPv6 address, by
// the kernel's own rule), so a connection has none and is kV6OnlyUnknown.
// An IPv6-only listener is appended as kV6OnlyListener, for
// settleIpv6Sockets; every other IPv6-only socket is left out. The remote
// address of an IPv6 socket is its mapped IPv4 address, else 0.0.0.0.
// On kDumpFailed, failure holds the table error code: the kernel's errno of
// an error message or of a dump that ended failing (through tableErrorOf),
// ERROR_NOT_ENOUGH_MEMORY when the list cannot grow, ERROR_GEN_FAILURE for a
// malformed answer (a message or an attribute cut short).
DumpStep parseDiagDatagram(const void* data, size_t length, uint32_t sequence, SocketList* out,
                           ULONG* failure);

// Once the whole dump is in: a connection accepted from an IPv6-only
// listener is IPv6-only too (it takes the listener's flag), so every
// kV6OnlyUnknown socket on the port and address of such a listener, or on
// its port when the listener is on ::, is left out, and so are the
// listeners themselves. The other records keep their order.
void settleIpv6Sockets(SocketList* list);

// Kernel state number (TCP_ESTABLISHED = 1 ...) to its MIB_TCP_STATE value.
DWORD tableState(uint8_t kernelState);

// "socket:[12345]" gives true and its inode; anything else gives false.
bool parseSocketLink(const char* text, size_t length, uint32_t* inode);

// The start time of a process (field 22 of /proc/<pid>/stat, clock ticks
// since boot) from the text of that file; false when it does not read so.
// The name in parentheses may hold spaces and parentheses itself.
bool parseStartTime(const char* text, size_t length, uint64_t* start);

// One line of the registered-file list of an io_uring descriptor's
// /proc/<pid>/fdinfo ("   12: socket:[12345]", after "UserFiles:"): true
// and the socket's inode when the file is a socket.
bool parseRingFileLine(const char* line, size_t length, uint32_t* inode);

// The kernel appends " (deleted)" to the target of a /proc/<pid>/exe link
// whose path no longer leads to the file: removed, replaced by a rename over
// it, or its directory entry removed while another hard link remains. A file
// may also be named so.
constexpr char kDeletedMark[] = " (deleted)";
bool endsInDeletedMark(const char* target, size_t length);

// The file name of an executable as the process list shows it, from the
// target of its /proc/<pid>/exe link: the last path component, less one
// trailing " (deleted)" only when executableGone (the file has no link left
// in any directory), and with each control byte (0x01-0x1F, 0x7F) shown as
// '?', so that no name can pass for a line of output. Writes it
// NUL-terminated into name and returns its length; 0 (and an empty name)
// when it does not fit.
size_t exeFileName(const char* target, size_t length, bool executableGone, char* name,
                   size_t nameSize);

// The buffer size GetTcpTable2 asks for when rows rows exist now, with
// headroom for endpoints that open before the caller asks again.
ULONG tableSizeWithHeadroom(size_t rows);

// Sorts by local address and port, then remote address and port, each as a
// number in host order (0.0.0.0 first, 127.0.0.1 before 127.0.0.2).
void sortRows(MIB_TCPROW2* rows, size_t count);

// The owner reported for a socket that some process holds but that the walk
// of /proc/<pid>/fd could not attribute (another user's process when running
// unprivileged): above any Linux pid, and never 0, which means "no owner".
constexpr DWORD kUnknownOwnerPid = 0xFFFFFFFFu;

// The start time of an owner whose stat file could not be read: later than
// any, and never taken for a process's own.
constexpr uint64_t kStartUnknown = ~uint64_t{0};

}  // namespace linux_platform

#endif
