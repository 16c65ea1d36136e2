#include "fake_win_api.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

FakeWindows windows;
int heapToken;

struct FakeSnapshot {
    size_t cursor;
};

struct FakeSocket {
    int type;
    int protocol;
};

BOOL handOut(FakeSnapshot* snapshot, PROCESSENTRY32* entry) {
    if (snapshot->cursor >= windows.processes.size()) return FALSE;
    const FakeProcess& process = windows.processes[snapshot->cursor];
    entry->th32ProcessID = process.pid;
    std::memset(entry->szExeFile, 0, sizeof entry->szExeFile);
    std::memcpy(entry->szExeFile, process.name.data(),
                std::min(process.name.size(), sizeof entry->szExeFile - 1));
    windows.entriesRead.push_back(process.pid);
    return TRUE;
}

FakeSnapshot* live(HANDLE handle) {
    return windows.liveHandles.count(handle) ? static_cast<FakeSnapshot*>(handle) : nullptr;
}

int lastError = 0;

bool winsockStarted() {
    return windows.startups > windows.cleanups;
}

}  // namespace

FakeWindows& fakeWindows() {
    return windows;
}

void resetFakeWindows() {
    for (void* block : windows.liveBlocks) std::free(block);
    for (HANDLE handle : windows.liveHandles) delete static_cast<FakeSnapshot*>(handle);
    for (SOCKET socket : windows.liveSockets) delete reinterpret_cast<FakeSocket*>(socket);
    windows = FakeWindows();
    lastError = 0;
}

MIB_TCPROW2 fakeRow(uint16_t localPort, DWORD owningPid, uint16_t remotePort, DWORD state) {
    MIB_TCPROW2 row;
    std::memset(&row, 0, sizeof row);
    row.dwState = state;
    row.dwLocalAddr = htonl(0x7F000001);
    row.dwLocalPort = htons(localPort);
    row.dwRemotePort = htons(remotePort);
    row.dwOwningPid = owningPid;
    return row;
}

MIB_TCP6ROW2 fakeRow6(const char* localAddress, uint16_t localPort, DWORD owningPid) {
    MIB_TCP6ROW2 row;
    std::memset(&row, 0, sizeof row);
    inet_pton(AF_INET6, localAddress, row.LocalAddr.u.Byte);
    row.dwLocalPort = htons(localPort);
    row.State = MIB_TCP_STATE_LISTEN;
    row.dwOwningPid = owningPid;
    return row;
}

HANDLE GetProcessHeap() {
    return &heapToken;
}

void* HeapAlloc(HANDLE heap, DWORD, size_t bytes) {
    ++windows.allocations;
    if (heap != &heapToken || windows.allocations == windows.failAllocationNumber) return nullptr;
    void* block = std::malloc(bytes ? bytes : 1);
    windows.liveBlocks.insert(block);
    return block;
}

BOOL HeapFree(HANDLE, DWORD, void* memory) {
    ++windows.releases;
    if (windows.liveBlocks.erase(memory) == 0) {
        ++windows.badReleases;
        return FALSE;
    }
    std::free(memory);
    return TRUE;
}

namespace {

// Either table, by the same script: the answer of each query, or the rows
// the table holds at that query.
template <typename Table, typename Row>
ULONG answerQuery(const std::vector<Row>& rows, const std::vector<size_t>& yetToArrive,
                  const std::vector<ULONG>& answers, std::vector<ULONG>& sizes,
                  std::vector<BOOL>& orders, Table* table, ULONG* sizePointer, BOOL order) {
    size_t query = sizes.size();
    sizes.push_back(*sizePointer);
    orders.push_back(order);
    ULONG scripted = query < answers.size() ? answers[query] : 0;

    size_t count = rows.size();
    if (query < yetToArrive.size()) count -= std::min(count, yetToArrive[query]);
    ULONG needed = static_cast<ULONG>(sizeof(DWORD) + count * sizeof(Row));
    if (scripted == ERROR_INSUFFICIENT_BUFFER || *sizePointer < needed) {
        *sizePointer = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (scripted != 0) return scripted;
    if (windows.sizeReportedOnSuccess) *sizePointer = needed;
    table->dwNumEntries = static_cast<DWORD>(count);
    if (count != 0) std::memcpy(table->table, rows.data(), count * sizeof(Row));
    return NO_ERROR;
}

}  // namespace

ULONG GetTcpTable2(MIB_TCPTABLE2* tcpTable, ULONG* sizePointer, BOOL order) {
    return answerQuery(windows.rows, windows.rowsYetToArrive, windows.queryAnswers,
                       windows.querySizes, windows.queryOrders, tcpTable, sizePointer, order);
}

ULONG GetTcp6Table2(MIB_TCP6TABLE2* tcpTable, ULONG* sizePointer, BOOL order) {
    return answerQuery(windows.rows6, windows.rows6YetToArrive, windows.query6Answers,
                       windows.query6Sizes, windows.query6Orders, tcpTable, sizePointer, order);
}

HANDLE CreateToolhelp32Snapshot(DWORD, DWORD) {
    if (windows.failSnapshot) return INVALID_HANDLE_VALUE;
    ++windows.snapshotsTaken;
    HANDLE handle = new FakeSnapshot{0};
    windows.liveHandles.insert(handle);
    return handle;
}

BOOL Process32First(HANDLE handle, PROCESSENTRY32* entry) {
    FakeSnapshot* snapshot = live(handle);
    if (snapshot == nullptr || entry->dwSize != sizeof(PROCESSENTRY32) || windows.failFirstEntry) {
        return FALSE;
    }
    snapshot->cursor = 0;
    return handOut(snapshot, entry);
}

BOOL Process32Next(HANDLE handle, PROCESSENTRY32* entry) {
    FakeSnapshot* snapshot = live(handle);
    if (snapshot == nullptr) return FALSE;
    ++snapshot->cursor;
    return handOut(snapshot, entry);
}

BOOL CloseHandle(HANDLE handle) {
    FakeSnapshot* snapshot = live(handle);
    if (snapshot == nullptr) {
        ++windows.badCloses;
        return FALSE;
    }
    ++windows.handlesClosed;
    windows.liveHandles.erase(handle);
    delete snapshot;
    return TRUE;
}

int WSAStartup(WORD, WSADATA* data) {
    if (windows.startupAnswer != 0) return windows.startupAnswer;
    ++windows.startups;
    data->wVersion = MAKEWORD(2, 2);
    data->wHighVersion = MAKEWORD(2, 2);
    return 0;
}

int WSACleanup() {
    if (!winsockStarted()) {
        ++windows.badSocketCalls;
        lastError = WSANOTINITIALISED;
        return SOCKET_ERROR;
    }
    ++windows.cleanups;
    return 0;
}

SOCKET WSASocketW(int family, int type, int protocol, WSAPROTOCOL_INFOW*, GROUP, DWORD) {
    if (!winsockStarted()) {
        ++windows.badSocketCalls;
        lastError = WSANOTINITIALISED;
        return INVALID_SOCKET;
    }
    if (windows.socketError != 0) {
        lastError = windows.socketError;
        return INVALID_SOCKET;
    }
    if (family != AF_INET) {
        lastError = 10047;  // WSAEAFNOSUPPORT
        return INVALID_SOCKET;
    }
    ++windows.socketsOpened;
    auto socket = reinterpret_cast<SOCKET>(new FakeSocket{type, protocol});
    windows.liveSockets.insert(socket);
    return socket;
}

int bind(SOCKET socket, const sockaddr* name, int nameLength) {
    if (!winsockStarted() || windows.liveSockets.count(socket) == 0) {
        ++windows.badSocketCalls;
        lastError = 10038;  // WSAENOTSOCK
        return SOCKET_ERROR;
    }
    const auto* opened = reinterpret_cast<const FakeSocket*>(socket);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    if (nameLength == sizeof address) std::memcpy(&address, name, sizeof address);
    uint16_t port = ntohs(address.sin_port);
    windows.portsBound.push_back(port);
    if (opened->type != SOCK_STREAM || opened->protocol != IPPROTO_TCP ||
        nameLength != sizeof address || address.sin_family != AF_INET ||
        address.sin_addr.s_addr != htonl(INADDR_ANY)) {
        ++windows.badBinds;
    }
    auto scripted = windows.bindErrors.find(port);
    if (scripted != windows.bindErrors.end() && scripted->second != 0) {
        lastError = scripted->second;
        return SOCKET_ERROR;
    }
    return 0;
}

int closesocket(SOCKET socket) {
    if (windows.liveSockets.erase(socket) == 0) {
        ++windows.badSocketCalls;
        lastError = 10038;  // WSAENOTSOCK
        return SOCKET_ERROR;
    }
    // A new error would be of this call; the probe must have read the
    // bind's before.
    lastError = 0;
    ++windows.socketsClosed;
    delete reinterpret_cast<FakeSocket*>(socket);
    return 0;
}

int WSAGetLastError() {
    return lastError;
}
