#ifndef PORTCHECK_PLATFORM_H
#define PORTCHECK_PLATFORM_H

// What the check asks of the system it runs on, in its own terms: the
// endpoints that hold a port of the three blocks, each with the processes
// that hold it; an owner's executable file name; and whether a port can be
// bound right now. Each system has an adapter of its own (src/windows/,
// src/linux/), picked by the build; the core never asks which one it is
// linked with. An adapter keeps nothing from one call to the next, but for
// what startPortProbes sets up for the probes that follow it (Winsock on
// Windows), which stopPortProbes gives back.
//
// Neither the core nor an adapter uses the standard containers: the build
// has no exceptions, and without them a container aborts the program when
// memory runs short, where the check must answer 65535 with its failure line
// (CONTRIBUTING.md, House style).

#include <cstddef>
#include <cstdint>

#include "port_range.h"

// Room for an executable's file name and its NUL: a Windows name of 259
// UTF-16 units takes up to 777 bytes of UTF-8, a Linux name at most 255.
constexpr size_t kProcessNameSize = 778;

// A process that holds an endpoint. pid and startTime together tell it from
// a process that was given the same pid later, where the adapter reads start
// times; elsewhere startTime is one value for every endpoint of that pid in
// a run. On Windows every owner has startTime 0 and name nullptr: the core
// names it through nameOwner. On Linux every owner is handed out named, as
// the walk of /proc found it, through that process's own /proc folder
// ("" when it could not be named: ended, hidden, or out of sight); startTime
// is read where it orders the holders of a shared socket and for holders
// found through a thread's own table or an io_uring ring, and is all ones
// (kStartUnknown in src/linux/) for a socket's only holder found by the walk
// of the fd tables. A holder that surely exists but cannot be found or seen
// is handed out as pid 0 with name "" (<unknown>).
struct EndpointOwner {
    uint32_t pid;
    uint64_t startTime;
    const char* name;
};

// An endpoint whose local port lies in one of the blocks: its port, in host
// order, and every process that holds it, the earliest started first (at
// least one; an endpoint no process holds is never handed out).
// stopsWildcardBind: by the system's own rules for sharing a port, this
// endpoint alone keeps a server's bind of 0.0.0.0:port (the bind probe's)
// from working, so a failed probe of its port could be its own doing; an
// endpoint that cannot (on Windows one on a specific address, on Linux a
// non-listening one on a specific address) leaves its port to the probe.
struct BlockEndpoint {
    uint16_t port;
    const EndpointOwner* owners;
    uint32_t ownerCount;
    bool stopsWildcardBind;
};

// Why the system could not answer: the call that failed, as its failure
// line names it, and its error code; kOutOfMemory when no memory could be
// had for the answer.
constexpr uint32_t kOutOfMemory = 0xFFFFFFFFu;
struct PlatformFailure {
    const char* call;
    uint32_t code;
};

// Called for each endpoint; a non-zero answer ends the walk with it.
typedef uint16_t (*EndpointVisitor)(const BlockEndpoint& endpoint, void* context);

// Hands visit every TCP endpoint that holds an IPv4 port in one of blocks
// (an IPv4 socket, or an IPv6 one that takes IPv4 too), in the order of the
// system's tables, until visit answers non-zero. Returns true when the walk
// was made, with *stopCode the answer that ended it, or 0 when every
// endpoint passed; false, with *failure filled in and *stopCode 0, when the
// endpoints cannot be read. Everything it took is released before it
// returns.
bool visitBlockEndpoints(const PortBlocks& blocks, EndpointVisitor visit, void* context,
                         uint16_t* stopCode, PlatformFailure* failure);

// Fills name with the executable file name of owner, or makes it "" when
// the process cannot be named. The core asks it only of an owner handed out
// with name nullptr: the Windows adapter hands out every owner so and names
// it here. The Linux adapter names every owner in its walk and is never
// asked; its nameOwner answers "", so that an owner it ever handed out
// unnamed would be refused as <unknown>.
void nameOwner(const EndpointOwner& owner, char (&name)[kProcessNameSize]);

// What binding a port to the IPv4 wildcard address, as a typical server
// would (default options on Windows, SO_REUSEADDR on Linux), answers now.
// An answer that would not stop the service (on Linux, a port below the
// unprivileged start in an unprivileged run) is kPortBindable.
enum ProbeAnswer {
    kPortBindable,
    kPortInUse,     // held by a socket that no allowed endpoint explains
    kPortReserved,  // the system denies the port to programs (no socket's doing)
    kProbeFailed,   // the probe could not be made: *failure says why
};

// Before the first probe and after the last: false, with *failure filled
// in, when no probe can be made at all. stopPortProbes follows every
// startPortProbes that answered true.
bool startPortProbes(PlatformFailure* failure);
ProbeAnswer probePort(uint16_t port, PlatformFailure* failure);
void stopPortProbes();

#endif
