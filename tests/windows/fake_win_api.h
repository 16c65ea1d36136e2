#ifndef PORTCHECK_TESTS_FAKE_PLATFORM_H
#define PORTCHECK_TESTS_FAKE_PLATFORM_H

// A scripted stand-in for the platform calls of the port scan, linked into
// the unit tests in place of the real layer. Each test sets up the table and
// the process list, picks the steps that fail, and reads back what the scan
// took and gave back.

#include <set>
#include <string>
#include <vector>

#include "platform.h"

struct FakeProcess {
    DWORD pid;
    std::string name;
};

struct FakePlatform {
    // The machine.
    std::vector<MIB_TCPROW2> rows;
    std::vector<MIB_TCP6ROW2> rows6;
    std::vector<FakeProcess> processes;

    // Faults. Calls are counted from 1; 0 fails none.
    int failAllocationNumber = 0;
    // Answer of each table query by its number (1, 2); 0 there, or a query
    // beyond the list, answers as the table and the buffer size decide.
    std::vector<ULONG> queryAnswers;
    std::vector<ULONG> query6Answers;  // likewise for the IPv6 table
    bool failSnapshot = false;
    bool failFirstEntry = false;

    // What the scan did.
    int allocations = 0;
    int releases = 0;
    int badReleases = 0;  // pointers released that were never handed out
    std::set<void*> liveBlocks;
    std::vector<ULONG> querySizes;  // *sizePointer as each query was made
    std::vector<BOOL> queryOrders;
    std::vector<ULONG> query6Sizes;
    std::vector<BOOL> query6Orders;
    int snapshotsTaken = 0;
    int handlesClosed = 0;
    int badCloses = 0;
    std::set<HANDLE> liveHandles;
    std::vector<DWORD> entriesRead;  // pid of every process entry handed out
};

// The platform every call in this test process talks to; reset per test.
FakePlatform& fakePlatform();
void resetFakePlatform();

// A table row in network byte order, as the platform hands it out.
MIB_TCPROW2 fakeRow(uint16_t localPort, DWORD owningPid, uint16_t remotePort = 0,
                    DWORD state = 2 /* listening */);

// An IPv6 table row; localAddress is IPv6 text ("::", "::ffff:127.0.0.1").
MIB_TCP6ROW2 fakeRow6(const char* localAddress, uint16_t localPort, DWORD owningPid);

#endif
