#ifndef PORTCHECK_TESTS_WINDOWS_FAKE_WIN_API_H
#define PORTCHECK_TESTS_WINDOWS_FAKE_WIN_API_H

// A scripted Windows: the calls of src/windows/win_api.h that the Windows
// adapter makes (both TCP tables, the process heap, Tool Help and the
// Winsock calls of the bind probe), linked into windows_adapter_tests in
// place of the system. Each test sets up the tables, the process list and
// the answers of the binds, picks the steps that fail, and reads back what
// the adapter took and gave back.
//
// No setsockopt, listen or connect is declared or defined here: a probe
// that set an option (SO_REUSEADDR above all) or listened would not link.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "win_api.h"

struct FakeProcess {
    DWORD pid;
    std::string name;
};

struct FakeWindows {
    // The machine.
    std::vector<MIB_TCPROW2> rows;
    std::vector<MIB_TCP6ROW2> rows6;
    std::vector<FakeProcess> processes;
    // Rows that arrive while the adapter reads a table, as on a busy
    // machine: at query n (counted from 1) the table holds all its rows but
    // the last rowsYetToArrive[n - 1]; at a query beyond the list, all.
    std::vector<size_t> rowsYetToArrive;
    std::vector<size_t> rows6YetToArrive;
    // A query that succeeds sets *sizePointer to the size the rows took, as
    // Wine does (4 bytes for an empty table); otherwise it leaves it alone.
    bool sizeReportedOnSuccess = false;

    // Faults. Calls are counted from 1; 0 fails none.
    int failAllocationNumber = 0;
    // Answer of each table query by its number (1, 2, ...); 0 there, or a
    // query beyond the list, answers as the table and the buffer size decide.
    std::vector<ULONG> queryAnswers;
    std::vector<ULONG> query6Answers;  // likewise for the IPv6 table
    bool failSnapshot = false;
    bool failFirstEntry = false;
    // Winsock: WSAStartup's answer (0 starts it); the error of every
    // WSASocketW (0: sockets are had); the error of a bind by port (a port
    // not listed binds).
    int startupAnswer = 0;
    int socketError = 0;
    std::map<uint16_t, int> bindErrors;

    // What the adapter did.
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
    int startups = 0;  // WSAStartup calls that answered 0
    int cleanups = 0;
    int socketsOpened = 0;
    int socketsClosed = 0;
    int badSocketCalls = 0;  // on a socket never opened or closed already,
                             // or made while Winsock was not started
    std::set<SOCKET> liveSockets;
    std::vector<uint16_t> portsBound;  // port of every bind, in order
    int badBinds = 0;  // binds of anything but a TCP socket to 0.0.0.0
};

// The Windows every call in this test process talks to; reset per test.
FakeWindows& fakeWindows();
void resetFakeWindows();

// A table row in network byte order, as the platform hands it out.
MIB_TCPROW2 fakeRow(uint16_t localPort, DWORD owningPid, uint16_t remotePort = 0,
                    DWORD state = 2 /* listening */);

// An IPv6 table row; localAddress is IPv6 text ("::", "::ffff:127.0.0.1").
MIB_TCP6ROW2 fakeRow6(const char* localAddress, uint16_t localPort, DWORD owningPid);

#endif
