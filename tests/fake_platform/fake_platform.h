#ifndef PORTCHECK_TESTS_FAKE_PLATFORM_H
#define PORTCHECK_TESTS_FAKE_PLATFORM_H

// A scripted stand-in for the platform adapter, linked into the core's
// tests in place of a real one. Each test sets up the endpoints in the
// blocks, the names of their owners and the answers of the bind probe, and
// reads back what the core asked.

#include <map>
#include <string>
#include <vector>

#include "platform.h"

// A holder of an endpoint; one built with a name is handed out named, the
// others leave the name to nameOwner, which answers from FakePlatform::names.
struct FakeOwner {
    uint32_t pid;
    uint64_t startTime;
    bool named;
    std::string name;

    FakeOwner(uint32_t pid, uint64_t startTime = 0)
        : pid(pid), startTime(startTime), named(false) {}
    FakeOwner(uint32_t pid, uint64_t startTime, const char* name)
        : pid(pid), startTime(startTime), named(true), name(name) {}
};

// stopsWildcardBind as the adapter would say it; true unless a case says
// otherwise, as for a listener.
struct FakeEndpoint {
    uint16_t port;
    std::vector<FakeOwner> owners;
    bool stopsWildcardBind = true;
};

struct FakePlatform {
    // The machine.
    std::vector<FakeEndpoint> endpoints;
    std::map<uint32_t, std::string> names;  // by pid; a pid not listed has no name
    std::map<uint16_t, ProbeAnswer> probeAnswers;  // a port not listed binds

    // Faults.
    // The walk fails with walkFailure after handing out every endpoint (as
    // on Windows when the IPv6 table fails after the IPv4 rows passed); an
    // endpoint refused before that ends the walk with its code instead.
    bool failWalk = false;
    PlatformFailure walkFailure{"GetTcpTable2", 31};
    bool failProbeStart = false;
    PlatformFailure probeFailure{"socket", 4};  // of a failed start or kProbeFailed

    // What the core did.
    std::vector<PortBlocks> walks;           // the blocks of each walk
    std::vector<uint16_t> endpointsVisited;  // port of every endpoint handed out
    std::vector<uint32_t> namesAsked;        // pid of every nameOwner call
    std::vector<uint16_t> portsProbed;
    int probeStarts = 0;  // those that succeeded
    int probeStops = 0;
};

// The platform every call in this test process talks to; reset per test.
FakePlatform& fakePlatform();
void resetFakePlatform();

#endif
