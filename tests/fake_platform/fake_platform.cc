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

ULONG GetTcpTable2(MIB_TCPTABLE2* tcpTable, ULONG* sizePointer, BOOL order) {
    size_t query = platform.querySizes.size();
    platform.querySizes.push_back(*sizePointer);
    platform.queryOrders.push_back(order);
    ULONG scripted = query < platform.queryAnswers.size() ? platform.queryAnswers[query] : 0;

    ULONG needed = static_cast<ULONG>(sizeof(DWORD) + platform.rows.size() * sizeof(MIB_TCPROW2));
    if (scripted == ERROR_INSUFFICIENT_BUFFER || *sizePointer < needed) {
        *sizePointer = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (scripted != 0) return scripted;
    tcpTable->dwNumEntries = static_cast<DWORD>(platform.rows.size());
    if (!platform.rows.empty()) {
        std::memcpy(tcpTable->table, platform.rows.data(), platform.rows.size() * sizeof(MIB_TCPROW2));
    }
    return NO_ERROR;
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
