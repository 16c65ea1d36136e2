#include "fake_platform.h"

#include <cstdlib>
#include <cstring>

namespace {

FakePlatform platform;
int heapToken;

struct FakeSnapshot {
    size_t cursor;
};

BOOL handOut(FakeSnapshot* snapshot, PROCESSENTRY32* entry) {
    if (snapshot->cursor >= platform.processes.size()) return FALSE;
    const FakeProcess& process = platform.processes[snapshot->cursor];
    entry->th32ProcessID = process.pid;
    std::memset(entry->szExeFile, 0, sizeof entry->szExeFile);
    std::memcpy(entry->szExeFile, process.name.data(),
                std::min(process.name.size(), sizeof entry->szExeFile - 1));
    platform.entriesRead.push_back(process.pid);
    return TRUE;
}

FakeSnapshot* live(HANDLE handle) {
    return platform.liveHandles.count(handle) ? static_cast<FakeSnapshot*>(handle) : nullptr;
}

}  // namespace

FakePlatform& fakePlatform() {
    return platform;
}

void resetFakePlatform() {
    for (void* block : platform.liveBlocks) std::free(block);
    for (HANDLE handle : platform.liveHandles) delete static_cast<FakeSnapshot*>(handle);
    platform = FakePlatform();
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

HANDLE GetProcessHeap() {
    return &heapToken;
}

void* HeapAlloc(HANDLE heap, DWORD, size_t bytes) {
    ++platform.allocations;
    if (heap != &heapToken || platform.allocations == platform.failAllocationNumber) return nullptr;
    void* block = std::malloc(bytes ? bytes : 1);
    platform.liveBlocks.insert(block);
    return block;
}

BOOL HeapFree(HANDLE, DWORD, void* memory) {
    ++platform.releases;
    if (platform.liveBlocks.erase(memory) == 0) {
        ++platform.badReleases;
        return FALSE;
    }
    std::free(memory);
    return TRUE;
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

namespace {

// Either table, by the same script: the answer of each query, or the rows.
template <typename Table, typename Row>
ULONG answerQuery(const std::vector<Row>& rows, const std::vector<ULONG>& answers,
                  std::vector<ULONG>& sizes, std::vector<BOOL>& orders, Table* table,
                  ULONG* sizePointer, BOOL order) {
    size_t query = sizes.size();
    sizes.push_back(*sizePointer);
    orders.push_back(order);
    ULONG scripted = query < answers.size() ? answers[query] : 0;

    ULONG needed = static_cast<ULONG>(sizeof(DWORD) + rows.size() * sizeof(Row));
    if (scripted == ERROR_INSUFFICIENT_BUFFER || *sizePointer < needed) {
        *sizePointer = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (scripted != 0) return scripted;
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    if (!rows.empty()) std::memcpy(table->table, rows.data(), rows.size() * sizeof(Row));
    return NO_ERROR;
}

}  // namespace

ULONG GetTcpTable2(MIB_TCPTABLE2* tcpTable, ULONG* sizePointer, BOOL order) {
    return answerQuery(platform.rows, platform.queryAnswers, platform.querySizes,
                       platform.queryOrders, tcpTable, sizePointer, order);
}

ULONG GetTcp6Table2(MIB_TCP6TABLE2* tcpTable, ULONG* sizePointer, BOOL order) {
    return answerQuery(platform.rows6, platform.query6Answers, platform.query6Sizes,
                       platform.query6Orders, tcpTable, sizePointer, order);
}

HANDLE CreateToolhelp32Snapshot(DWORD, DWORD) {
    if (platform.failSnapshot) return INVALID_HANDLE_VALUE;
    ++platform.snapshotsTaken;
    HANDLE handle = new FakeSnapshot{0};
    platform.liveHandles.insert(handle);
    return handle;
}

BOOL Process32First(HANDLE handle, PROCESSENTRY32* entry) {
    FakeSnapshot* snapshot = live(handle);
    if (snapshot == nullptr || entry->dwSize != sizeof(PROCESSENTRY32) || platform.failFirstEntry) {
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
        ++platform.badCloses;
        return FALSE;
    }
    ++platform.handlesClosed;
    platform.liveHandles.erase(handle);
    delete snapshot;
    return TRUE;
}
